"""The script's lines, and the programs' output it shows, on its standard output and error.

A stream that can no longer be written (a pipe whose reader left, as `| head` does; a terminal that
was closed) is a hang-up, as a shell's job gets one: the stream is pointed at /dev/null, so that
nothing more (Python's own flush at the end included) fails on it, and the mode is told once
(on_hang_up), which hands its programs SIGHUP and ends with their status. A pipe's reader that
leaves is seen as it leaves (watched()), though nothing is written. The script's own lines then go
to the standard error, where it is still there.
"""

import stat

import os
import sys

_hung_up = []  # the callback, once given
_gone = set()  # the descriptors pointed at /dev/null


def on_hang_up(callback):
    _hung_up[:] = [callback]


def _lost(stream):
    fd = stream.fileno()
    if fd in _gone:
        return
    _gone.add(fd)
    null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
    os.dup2(null, fd)
    os.close(null)
    for callback in _hung_up:
        callback()


def _write(stream, data):
    try:
        if isinstance(data, bytes):
            stream.buffer.write(data)
        else:
            stream.write(data)
        stream.flush()
    except OSError:
        # EPIPE, EIO (a closed terminal), or any other: the stream is gone either way.
        _lost(stream)
        try:
            stream.flush()
        except OSError:
            pass


def watched():
    """The descriptors of the script's output streams that are pipes or sockets still written:
    polled for their reader's leaving (POLLERR, POLLHUP)."""
    found = []
    for fd in (1, 2):
        try:
            mode = os.fstat(fd).st_mode
        except OSError:
            continue
        if fd not in _gone and (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
            found.append(fd)
    return found


def left(fd):
    """The reader of the stream at fd has left."""
    _lost(sys.stdout if fd == 1 else sys.stderr)


def say(line):
    _write(sys.stdout if sys.stdout.fileno() not in _gone else sys.stderr, line + "\n")


def warn(line):
    _write(sys.stderr, line + "\n")


def show(data):
    """A program's output, as it came."""
    _write(sys.stdout, data)
