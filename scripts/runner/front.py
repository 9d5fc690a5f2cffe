"""The script as its caller knows it: the process a shell started (its pid, its job) stays a small
front, and the script's work runs in a child of it, the worker.

The front hands every signal it gets on to the worker and ends with the worker's status; when the
worker stops (Ctrl-Z), the front stops after it, so that the shell sees its job stop, and SIGCONT
goes on to the worker. Killed itself (SIGKILL, or any signal it does not hand on), the front is
gone at once and the worker ends the run as on SIGTERM, its parent-death signal: its programs
first, then the servers they use, then what the run made for itself.

Where the mode's program takes the worker's place (quarn-ipc of probe and client), the worker tells
the front so first; the front then says in one line how that program ended, where a signal it
handed on (or one sent to the program itself) ended it.

The worker leads a process group of its own, so that a signal to the front's group (a terminal's
Ctrl-C, kill %1) reaches it once, through the front, and kill -9 %1 leaves it to end the run. It
ignores SIGTTOU, so that its lines are written while its group is not the terminal's foreground
(with `stty tostop` a background group's write would stop it); the programs it starts get
SIGTTOU's default back.
"""

import ctypes
import os
import signal

_PR_SET_PDEATHSIG = 1
_HANDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGTSTP, signal.SIGCONT)
_WAITED = set(_HANDED) | {signal.SIGCHLD}

# The process group of the terminal's job: the front's, where a program that must be in the
# terminal's foreground (scripts/install-deps, for sudo) runs. The worker's own before a split.
job = os.getpgrp()
# The front's pid in the worker (None without a split).
front = None
# The worker's end of the pipe on which it tells the front of a program that takes its place.
_tell = None


def split():
    """Forks the worker, which returns; the front waits for it and never returns."""
    global job, front, _tell
    signal.pthread_sigmask(signal.SIG_BLOCK, _WAITED)
    # Taken before the fork: the front may move the worker into its own group before it looks.
    group, parent = os.getpgrp(), os.getpid()
    told, tell = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
    worker = os.fork()
    if worker == 0:
        os.close(told)
        job, front, _tell = group, parent, tell
        os.setpgid(0, 0)
        rearm()
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        # Until the mode holds its programs, Ctrl-C ends the script as it ends a shell's command;
        # a signal that came meanwhile is taken now, as the script's.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _WAITED)
        return
    os.close(tell)
    try:
        # Set from both sides (as a shell does), so it holds before any signal goes on.
        os.setpgid(worker, worker)
    except OSError:
        pass
    _serve(worker, told)


def hand_over(me, program):
    """Tells the front that program (its line's name me) takes the worker's place; the pipe
    closes with the exec."""
    if _tell is not None:
        os.write(_tell, ("%s\0%s" % (me, program)).encode())


def rearm():
    """The worker's parent-death signal: SIGTERM once the front is gone (a change of user clears
    it, so a worker that becomes another user arms it again)."""
    if front is None:
        return
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
    # The front may have gone before the signal was armed.
    if os.getppid() != front:
        os.kill(os.getpid(), signal.SIGTERM)


def _serve(worker, told):
    # The worker is this process's own child, not reaped until its status is taken here: its pid
    # names it until then.
    handed = None
    while True:
        number = signal.sigwaitinfo(_WAITED).si_signo
        if number != signal.SIGCHLD:
            if handed is None and number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                handed = number
            os.kill(worker, number)
            continue
        while True:
            try:
                pid, status = os.waitpid(worker, os.WNOHANG | os.WUNTRACED)
            except ChildProcessError:
                os._exit(1)
            if pid == 0:
                break
            if os.WIFSTOPPED(status):
                _stop()
                # Resumed (or not stopped at all, where the kernel drops the stop of an orphaned
                # group): the worker goes on too.
                os.kill(worker, signal.SIGCONT)
            elif os.WIFSIGNALED(status):
                _say_end(told, handed or os.WTERMSIG(status), 128 + os.WTERMSIG(status))
                _end_by(os.WTERMSIG(status))
            else:
                if handed is not None:
                    _say_end(told, handed, os.WEXITSTATUS(status))
                os._exit(os.WEXITSTATUS(status))


def _say_end(told, number, status):
    """The line of a program that took the worker's place, once a signal came: as the modes say
    theirs, on the standard output, else the standard error."""
    try:
        said = os.read(told, 4096).decode(errors="replace")
    except OSError:
        return
    if "\0" not in said:
        return
    me, program = said.split("\0", 1)
    line = ("%s: %s ended with status %d on %s\n" % (me, program, status, signal.Signals(number).name)).encode()
    for fd in (1, 2):
        try:
            os.write(fd, line)
            return
        except OSError:
            pass


def _stop():
    """Stops this process as SIGTSTP does, which the shell reports as such."""
    os.kill(os.getpid(), signal.SIGTSTP)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTSTP})
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTSTP})


def _end_by(number):
    """Ends this process by the signal that ended the worker, as the shell would see it end."""
    if number != signal.SIGKILL:
        signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
    os.kill(os.getpid(), number)
    os._exit(128 + number)
