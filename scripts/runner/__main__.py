"""scripts/run's program: `scripts/run --help` says what it does; modes.py is where to start."""

import os
import sys

import modes

# The clone this program lies in, as the shell entry named it (links kept, as `cd` keeps them).
clone = os.path.normpath(os.path.join(os.path.abspath(os.path.dirname(__file__)), "..", ".."))
sys.exit(modes.main(sys.argv[1:], clone))
