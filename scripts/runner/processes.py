"""The programs a run starts, each held by a pidfd from its start to its status.

A program is waited for and signalled through its pidfd alone, never by its number, which another
process may take once it has been reaped. Each program leads a session of its own, with no
controlling terminal: what it writes to the terminal is written whatever the terminal's foreground
is (`stty tostop` stops no write of it), and no signal of the terminal reaches it but through the
script. Only scripts/install-deps runs in the terminal's job (the front's process group), in its
foreground, where sudo can ask for a password. SIGINT, SIGTERM and SIGHUP to the script are handed
on at once to every program started as one of the mode's (the build too while it runs): to its
process group, and for install-deps to each of its processes in the terminal's job, as the
terminal's Ctrl-C reaches them; one that has not ended GRACE seconds later gets SIGKILL, with every
process of its session. Ctrl-Z (SIGTSTP) stops them before the script stops (SIGSTOP: the
terminal's stop signal does not stop a process of a session without a terminal), and SIGCONT goes
on to them. The servers the run keeps for them (its X server, its session bus) are ended after
them, with SIGTERM and then SIGKILL. Every program gets SIGTERM when the script's worker ends
without ending it (SIGKILL): its parent-death signal (a killed front leaves the worker to end the
run, see front.py). Once what the build needs is installed, or once a signal came, the script is a
subreaper: whatever a program left behind comes back to it, is reaped as soon as it ends, and is
ended before the script ends.
"""

import ctypes
import os
import select
import signal
import subprocess
import time

import folders
import front
import terminal

HANDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Held off while a status is taken, as the handlers signal programs by their groups.
_BLOCKED = HANDED + (signal.SIGTSTP, signal.SIGCONT, signal.SIGCHLD)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
# Seconds a program has, after the script's signal, before it gets SIGKILL.
GRACE = 10.0

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl
_libc.signal.argtypes = (ctypes.c_int, ctypes.c_void_p)


def _dies_with(parent):
    """Run in the child between fork and exec (after its change of user, which would clear it):
    SIGTERM once the script's thread that started it is gone. All programs are started from the
    main thread, which lives as long as the script. SIGTTOU, which the worker ignores, is the
    program's default again."""
    def arm():
        _libc.signal(int(signal.SIGTTOU), None)
        _prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        # The script may have ended before the signal was armed.
        if os.getppid() != parent:
            os._exit(128 + signal.SIGTERM)

    return arm


def signal_name(number):
    return signal.Signals(number).name


class Missing(Exception):
    """The program to start is not there (or not runnable): the path named."""


class Program:
    """A started program. Its status is the shell's: the exit code, or 128 + the signal."""

    def __init__(self, name, pid, pidfd, group, handed, popen=None, job=False):
        self.name = name
        self.popen = popen
        self.pid = pid
        self.pidfd = pidfd
        self.group = group  # leads a session of its own (and its process group)
        self.job = job  # runs in the terminal's job
        self.handed = handed  # gets the script's signals
        self.status = None
        self.killed = False
        self.signalled_at = None  # when the script's signal was first handed to it
        self.ended_first = False  # it had ended by itself when the script's signal came

    @property
    def running(self):
        return self.status is None

    def send(self, number):
        """The signal to the program's process group when it leads one (a session leader cannot
        leave it); in the terminal's job, to each of its processes there; else to it alone."""
        if self.status is not None:
            return
        if number in HANDED and self.signalled_at is None and not self.ended_first:
            try:
                # Ended, not reaped yet: the signal reaches nothing of it.
                self.ended_first = os.waitid(os.P_PIDFD, self.pidfd, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
            except OSError:
                pass
        if number in HANDED and self.signalled_at is None:
            self.signalled_at = time.monotonic()
        if self.group:
            try:
                # The leader's pid stays this program's until it is reaped (a zombie keeps its
                # pid), so no other group can have the number meanwhile.
                os.killpg(self.pid, number)
            except OSError:
                # Gone already: nothing to hand on there, and a handler must not raise.
                pass
            return
        members = _below(self.pid, self.pidfd, front.job) if self.job else []
        try:
            for fd in [self.pidfd] + members:
                try:
                    signal.pidfd_send_signal(fd, number)
                except OSError:
                    pass
        finally:
            for fd in members:
                os.close(fd)

    def kill(self):
        """SIGKILL to the program and to every process of its session (a build's compiles, each
        in a process group of its own, among them)."""
        self.killed = True
        self.send(signal.SIGKILL)
        if self.group and self.status is None:
            # Its session's number is the leader's, not reaped yet: every process found in it is
            # of this program.
            members = _in_session(self.pid)
            for fd in members:
                try:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                except OSError:
                    pass
                os.close(fd)


def _record(pid):
    """(parent, process group, session) of a process, None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), int(fields[2]), int(fields[3])
    except (OSError, ValueError, IndexError):
        return None


def _runs(pidfd):
    """Whether the process of the pidfd has not ended (a pidfd reads as ready once it has)."""
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    return not poller.poll(0)


def _children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as listing:
                found += [int(word) for word in listing.read().split()]
    except OSError:
        pass
    return found


def _below(pid, pidfd, group):
    """pidfds of what the process (held by pidfd) started in the process group, children of
    children included; the caller closes them. A child counts only when its parent still runs
    after the child's record was read: then its parent's number was its parent's, and no number
    another process took is one of them."""
    found = []
    level = [(pid, pidfd)]
    while level:
        below = []
        for parent, parent_fd in level:
            for child in _children(parent):
                try:
                    fd = os.pidfd_open(child)
                except OSError:
                    continue
                record = _record(child)
                if record is None or record[0] != parent or record[1] != group or not _runs(parent_fd):
                    os.close(fd)
                    continue
                found.append(fd)
                below.append((child, fd))
        level = below
    return found


def _in_session(session):
    """pidfds of the processes of the session, whose number its leader holds; the caller closes
    them. Each is checked again once its pidfd is taken, so that it is the process found."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        record = _record(pid)
        if record is None or record[2] != session:
            continue
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        record = _record(pid)
        if record is None or record[2] != session or not _runs(fd):
            os.close(fd)
            continue
        found.append(fd)
    return found


class Supervisor:
    """Starts, waits for and ends the run's programs; hands the script's signals to them."""

    def __init__(self, me="scripts/run"):
        self.me = me
        self.programs = []  # held: started and not reaped
        self.stopping = None  # the first signal the script got
        self.stopped_at = None  # when (time.monotonic())
        self._watched = {}  # fd -> callback(fd), read while any wait runs
        self._subreaping = False
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(self._wake_write, warn_on_full_buffer=False)
        for number in HANDED:
            signal.signal(number, self._on_signal)
        signal.signal(signal.SIGTSTP, self._on_stop)
        signal.signal(signal.SIGCONT, self._on_continue)
        # Only to wake a wait (the wake-up descriptor): orphans are reaped there.
        signal.signal(signal.SIGCHLD, lambda _n, _f: None)
        terminal.on_hang_up(self.hang_up)
        folders.stopped = lambda: None if self.stopping is None else 128 + self.stopping

    def subreap(self):
        """From now on what a program leaves behind comes back to this script. Not while
        scripts/install-deps runs, until a signal ends it: a daemon a package's install starts
        is no program of the run, but what an install stopped by the script leaves is."""
        _prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self._subreaping = True

    def _on_signal(self, number, _frame):
        if not self._subreaping:
            # Before the signal goes on: what it ends leaves its children to the script.
            self.subreap()
        if self.stopping is None:
            self.stopping = number
            self.stopped_at = time.monotonic()
        for program in list(self.programs):
            if program.handed:
                program.send(number)

    def hang_up(self):
        """The script's output is gone: as SIGHUP."""
        self._on_signal(signal.SIGHUP, None)

    def _on_stop(self, _number, _frame):
        # As a shell's job: the programs stop, then the script (SIGTSTP's own stop, which the
        # shell reports as such); a stop the kernel drops (an orphaned group) leaves none stopped.
        # A program in a session of its own leads an orphaned group, whose SIGTSTP the kernel
        # drops: SIGSTOP stops it.
        for program in list(self.programs):
            if program.handed:
                program.send(signal.SIGSTOP if program.group else signal.SIGTSTP)
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        try:
            os.kill(os.getpid(), signal.SIGTSTP)
        finally:
            signal.signal(signal.SIGTSTP, self._on_stop)
        self._on_continue(signal.SIGCONT, None)

    def _on_continue(self, _number, _frame):
        for program in list(self.programs):
            if program.handed:
                program.send(signal.SIGCONT)

    # Starting.

    def start(self, argv, name=None, handed=True, job=False, **popen):
        """Starts argv in a session of its own, or (job) in the terminal's job, stdin /dev/null
        unless given. Raises Missing for a program that is not there."""
        # After a signal nothing more starts: the run ends by it.
        if self.stopping is not None:
            raise folders.Stopped(128 + self.stopping)
        popen.setdefault("stdin", subprocess.DEVNULL)
        # Without the front its job's group may be gone (its last process ended): a session then.
        job = job and (front.front is None or os.getppid() == front.front)
        place = {"process_group": front.job} if job else {"start_new_session": True}
        try:
            child = subprocess.Popen(argv, preexec_fn=_dies_with(os.getpid()), **place, **popen)
        except OSError as error:
            raise Missing(error.filename or argv[0]) from None
        # Taken before anything can reap it: Popen waits only when asked to.
        program = Program(name or os.path.basename(argv[0]), child.pid, os.pidfd_open(child.pid), not job, handed,
                          child, job)
        self.programs.append(program)
        # A signal that came while it started goes on to it now.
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
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _BLOCKED)
        try:
            if program.status is not None:
                return True
            try:
                info = os.waitid(os.P_PIDFD, program.pidfd, os.WEXITED | os.WNOHANG)
            except ChildProcessError:
                # Reaped by another, its status lost: gone all the same (and its number may be
                # another process's by now).
                status = 128 + signal.SIGKILL
            else:
                if info is None or info.si_pid == 0:
                    return False
                status = info.si_status if info.si_code == os.CLD_EXITED else 128 + info.si_status
            program.status = status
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
            # Only their errors: a reader that left is a hang-up, as a write that failed is.
            streams = [fd for fd in terminal.watched() if fd not in held and fd not in self._watched]
            for fd in streams:
                poller.register(fd, 0)
            ready = poller.poll(None if left is None else max(0, int(left * 1000)))
            for fd, _events in ready:
                if fd in streams:
                    terminal.left(fd)
                elif fd == self._wake_read:
                    try:
                        while os.read(fd, 64):
                            pass
                    except BlockingIOError:
                        pass
                    if self._subreaping:
                        self._adopt()
                elif fd in held:
                    self._reap(held[fd])
                elif fd in self._watched:
                    self._watched[fd](fd)

    def sleep(self, seconds):
        """A pause that a signal ends early."""
        self.wait(timeout=seconds)

    def finish(self, program):
        """Waits for the program's end, whatever signals come; its status. One handed the
        script's signal gets SIGKILL GRACE seconds after it was handed it, and a line says so."""
        while program.status is None:
            if self.stopping is not None and program.handed and not program.killed:
                if program.signalled_at is None:
                    program.send(self.stopping)
                # The grace runs from when the program was signalled, not from the signal.
                left = program.signalled_at + GRACE - time.monotonic()
                if left <= 0:
                    terminal.warn("%s: %s (pid %d) did not end within %g s of %s: ending it with SIGKILL"
                                  % (self.me, program.name, program.pid, GRACE, signal_name(self.stopping)))
                    program.kill()
                    continue
                self.wait([program], timeout=left, stop_on_signal=False)
            else:
                # A signal that comes meanwhile starts the grace.
                self.wait([program], stop_on_signal=self.stopping is None and program.handed)
        return program.status

    def run(self, argv, **start):
        """Runs argv to its end; its status. Missing when it is not there."""
        return self.finish(self.start(argv, **start))

    def capture(self, argv, timeout=None, **start):
        """Runs argv with its output read here: (status, output bytes); status None when it was
        ended at the time-out. Missing when it is not there."""
        chunks = []
        status = self._through(argv, chunks.append, timeout, **start)
        return status, b"".join(chunks)

    def relay(self, argv, **start):
        """Runs argv to its end, its status; where the script's output is no terminal, what argv
        writes there comes through the script, so that a reader that left (| head) hangs it up
        rather than failing its write (the build says "execution of make failed")."""
        if os.isatty(1):
            return self.run(argv, **start)
        return self._through(argv, terminal.show, None, **start)

    def _through(self, argv, take_data, timeout, **start):
        """Runs argv with its output read here and handed to take_data: its status, None when it
        was ended at the time-out."""
        read, write = os.pipe2(os.O_CLOEXEC)
        os.set_blocking(read, False)

        def take(fd):
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                return
            if data:
                take_data(data)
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
        return status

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
            program.kill()
        for program in programs:
            self.finish(program)

    def _wait_all(self, programs, seconds):
        deadline = time.monotonic() + seconds
        while any(p.status is None for p in programs) and time.monotonic() < deadline:
            self.wait([p for p in programs if p.status is None], timeout=deadline - time.monotonic(),
                      stop_on_signal=False)

    def _adopt(self):
        """What the programs left behind, come back to the script as their subreaper, held from now
        on: reaped at once when it has ended (a pidfd can be had for a zombie), else when it ends
        (its pidfd is waited on with the others)."""
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _BLOCKED)
        try:
            for program in self._strays():
                self._reap(program)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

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
            self._strays()
            left = list(self.programs)
            if not left:
                return
            self.end(left)
