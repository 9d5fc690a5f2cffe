"""The programs a run starts, each held by a pidfd from its start to its status.

A program is waited for and signalled through its pidfd alone, never by its number, which another
process may take once it has been reaped. SIGINT, SIGTERM and SIGHUP to the script are handed on at
once to every program started as one of the mode's (the build too while it runs); the servers the
run keeps for them (its X server, its session bus) are ended after them, with SIGTERM and then
SIGKILL. Once what the build needs is installed the script is a subreaper, so that whatever a
program left behind comes back to it and is ended before the script ends.
"""

import ctypes
import os
import select
import signal
import subprocess
import time

HANDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_PR_SET_CHILD_SUBREAPER = 36


def signal_name(number):
    return signal.Signals(number).name


class Missing(Exception):
    """The program to start is not there (or not runnable): the path named."""


class Program:
    """A started program. Its status is the shell's: the exit code, or 128 + the signal."""

    def __init__(self, name, pid, pidfd, group, handed, popen=None):
        self.name = name
        self.popen = popen
        self.pid = pid
        self.pidfd = pidfd
        self.group = group  # leads a process group of its own
        self.handed = handed  # gets the script's signals
        self.status = None

    @property
    def running(self):
        return self.status is None

    def send(self, number):
        """The signal to the program, and to its group when it leads one."""
        if self.status is not None:
            return
        try:
            if self.group:
                # The group's number is the leader's pid, which stays this program's until it is
                # reaped (a zombie keeps its pid): until then no other group can have it.
                os.killpg(self.pid, number)
            else:
                signal.pidfd_send_signal(self.pidfd, number)
        except OSError:
            # Gone already, or (a group a program made with others' programs in it) not ours to
            # signal: nothing to hand on there, and a handler must not raise.
            pass


class Supervisor:
    """Starts, waits for and ends the run's programs; hands the script's signals to them."""

    def __init__(self):
        self.programs = []  # held: started and not reaped
        self.stopping = None  # the first signal the script got
        self._watched = {}  # fd -> callback(fd), read while any wait runs
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(self._wake_write, warn_on_full_buffer=False)
        for number in HANDED:
            signal.signal(number, self._on_signal)

    def subreap(self):
        """From now on what a program leaves behind comes back to this script. Not while
        scripts/install-deps runs: a daemon a package's install starts is no program of the run."""
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def _on_signal(self, number, _frame):
        if self.stopping is None:
            self.stopping = number
        for program in list(self.programs):
            if program.handed:
                program.send(number)

    # Starting.

    def start(self, argv, name=None, handed=True, session=False, own_group=True, **popen):
        """Starts argv: in a process group of its own (or a session, which no terminal's signal
        reaches), stdin /dev/null unless given. Raises Missing for a program that is not there."""
        popen.setdefault("stdin", subprocess.DEVNULL)
        try:
            child = subprocess.Popen(argv, start_new_session=session, process_group=0 if own_group and not session else None,
                                     **popen)
        except OSError as error:
            raise Missing(error.filename or argv[0]) from None
        # Taken before anything can reap it: Popen waits only when asked to.
        program = Program(name or os.path.basename(argv[0]), child.pid, os.pidfd_open(child.pid),
                          own_group or session,
                          handed, child)
        self.programs.append(program)
        if self.stopping is not None and handed:
            program.send(self.stopping)
        return program

    def watch(self, fd, callback):
        """callback(fd) whenever fd is readable during a wait, until it is unwatched."""
        self._watched[fd] = callback

    def unwatch(self, fd):
        self._watched.pop(fd, None)

    def watching(self, fd):
        return fd in self._watched

    # Waiting.

    def _reap(self, program):
        # The signals wait while the status is taken: a handler that ran between the reap and the
        # mark would signal a group whose number is free again.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, HANDED)
        try:
            if program.status is not None:
                return True
            info = os.waitid(os.P_PIDFD, program.pidfd, os.WEXITED | os.WNOHANG)
            if info is None or info.si_pid == 0:
                return False
            if info.si_code == os.CLD_EXITED:
                program.status = info.si_status
            else:
                program.status = 128 + info.si_status
            # Popen must never wait for the number itself.
            if program.popen is not None:
                program.popen.returncode = program.status
            os.close(program.pidfd)
            program.pidfd = -1
            self.programs.remove(program)
            return True
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def wait(self, programs=(), until=None, timeout=None, tick=0.1, stop_on_signal=True):
        """Waits until one of programs has ended, until() holds (asked every tick), a signal came
        (when stop_on_signal), or timeout seconds have passed. Every held program that ends
        meanwhile is reaped, and watched descriptors are read."""
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            if any(p.status is not None for p in programs):
                return
            if until is not None and until():
                return
            if stop_on_signal and self.stopping is not None:
                return
            left = None if end is None else end - time.monotonic()
            if left is not None and left <= 0:
                return
            if until is not None:
                left = tick if left is None else min(left, tick)
            poller = select.poll()
            poller.register(self._wake_read, select.POLLIN)
            held = {p.pidfd: p for p in self.programs}
            for fd in held:
                poller.register(fd, select.POLLIN)
            for fd in self._watched:
                poller.register(fd, select.POLLIN)
            ready = poller.poll(None if left is None else max(0, int(left * 1000)))
            for fd, _events in ready:
                if fd == self._wake_read:
                    try:
                        while os.read(fd, 64):
                            pass
                    except BlockingIOError:
                        pass
                elif fd in held:
                    self._reap(held[fd])
                elif fd in self._watched:
                    self._watched[fd](fd)

    def sleep(self, seconds):
        """A pause that a signal ends early."""
        self.wait(timeout=seconds)

    def finish(self, program):
        """Waits for the program's end, whatever signals come; its status."""
        while program.status is None:
            self.wait([program], stop_on_signal=False)
        return program.status

    def run(self, argv, **start):
        """Runs argv to its end; its status. Missing when it is not there."""
        return self.finish(self.start(argv, **start))

    def capture(self, argv, timeout=None, **start):
        """Runs argv with its output read here: (status, output bytes); status None when it was
        ended at the time-out. Missing when it is not there."""
        read, write = os.pipe2(os.O_CLOEXEC)
        os.set_blocking(read, False)
        chunks = []

        def take(fd):
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return
            if data:
                chunks.append(data)
            else:
                self.unwatch(fd)

        try:
            program = self.start(argv, stdout=write, **start)
        finally:
            os.close(write)
        self.watch(read, take)
        try:
            if timeout is not None:
                self.wait([program], timeout=timeout, stop_on_signal=False)
                if program.running:
                    self.end([program])
                    status = None
                else:
                    status = program.status
            else:
                status = self.finish(program)
            # The rest of its output; a child it left may hold the pipe open, so bounded.
            self.wait(until=lambda: not self.watching(read), timeout=5, stop_on_signal=False)
        finally:
            self.unwatch(read)
            os.close(read)
        return status, b"".join(chunks)

    # Ending.

    def end(self, programs, grace=5.0):
        """Ends the programs: SIGTERM again each second while any runs (one sent while a program
        was still starting was seen to be lost), SIGKILL after grace seconds, then reaps them."""
        programs = [p for p in programs if p.status is None]
        if self.stopping is not None:
            # Those handed the script's signal end by it first, each as it ends on that signal.
            self._wait_all([p for p in programs if p.handed], grace)
            programs = [p for p in programs if p.status is None]
        deadline = time.monotonic() + grace
        while programs:
            for program in programs:
                program.send(signal.SIGTERM)
            left = deadline - time.monotonic()
            if left <= 0:
                break
            turn = time.monotonic() + min(1.0, left)
            while programs and time.monotonic() < turn:
                self.wait(programs, timeout=turn - time.monotonic(), stop_on_signal=False)
                programs = [p for p in programs if p.status is None]
        for program in programs:
            program.send(signal.SIGKILL)
        for program in programs:
            self.finish(program)

    def _wait_all(self, programs, seconds):
        deadline = time.monotonic() + seconds
        while any(p.status is None for p in programs) and time.monotonic() < deadline:
            self.wait([p for p in programs if p.status is None], timeout=deadline - time.monotonic(),
                      stop_on_signal=False)

    def _strays(self):
        """The script's children that it holds no pidfd for: what its programs left behind, come
        back to it as their subreaper."""
        pids = []
        # Every thread's: an orphan comes back to one thread of the subreaper, not always the first.
        try:
            for task in os.listdir("/proc/self/task"):
                with open("/proc/self/task/%s/children" % task) as listing:
                    pids += [int(word) for word in listing.read().split()]
        except OSError:
            pass
        held = {p.pid for p in self.programs}
        strays = []
        for pid in pids:
            if pid in held:
                continue
            # A child of ours keeps its number until it is reaped, which only this process does.
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                continue
            program = Program("pid %d" % pid, pid, fd, False, False)
            self.programs.append(program)
            strays.append(program)
        return strays

    def end_all(self):
        """Ends every program still held, and whatever they left, until none is left."""
        for _ in range(10):
            left = list(self.programs) + self._strays()
            if not left:
                return
            self.end(left)
