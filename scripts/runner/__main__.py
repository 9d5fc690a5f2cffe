"""scripts/run's program: `scripts/run --help` says what it does; modes.py is where to start."""

import os
import sys

import front

# The caller's process stays the front; from here on this is the worker.
front.split()

import modes  # noqa: E402

# The clone this program lies in, as the shell entry named it (links kept, as `cd` keeps them).
clone = os.path.normpath(os.path.join(os.path.abspath(os.path.dirname(__file__)), "..", ".."))
try:
    status = modes.main(sys.argv[1:], clone)
except Exception as error:  # noqa: BLE001 - the last resort: one line, never a traceback
    import terminal

    terminal.warn("scripts/run: %s (%s); a fault of scripts/run itself: please report it with the command that "
                  "gave it" % (error, type(error).__name__))
    status = 1
sys.exit(status)
