"""The script's lines, and the programs' output it shows, on its standard output and error.

A stream that can no longer be written (a pipe whose reader left, as `| head` does; a terminal that
was closed) is a hang-up, as a shell's job gets one: the stream is pointed at /dev/null, so that
nothing more (Python's own flush at the end included) fails on it, and the mode is told once
(on_hang_up), which hands its programs SIGHUP and ends with their status.
"""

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


def say(line):
    _write(sys.stdout, line + "\n")


def warn(line):
    _write(sys.stderr, line + "\n")


def show(data):
    """A program's output, as it came."""
    _write(sys.stdout, data)
