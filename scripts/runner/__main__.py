"""scripts/run's program: `scripts/run --help` says what it does; modes.py is where to start."""

import os
import signal
import sys

# Until the mode holds its programs, Ctrl-C ends the script as it ends a shell's command.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import modes  # noqa: E402

# The clone this program lies in, as the shell entry named it (links kept, as `cd` keeps them).
clone = os.path.normpath(os.path.join(os.path.abspath(os.path.dirname(__file__)), "..", ".."))
sys.exit(modes.main(sys.argv[1:], clone))
