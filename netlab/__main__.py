"""python3 -m netlab, or this file run by path (as the lab's own panes
run it): the lab's command line."""

import os
import sys

if not __package__:
    # Run by path, the script's own folder comes first on the path, where
    # the lab's modules would hide the standard library's of their names
    # (copy): the folder above takes its place.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.dont_write_bytecode = True

from netlab import cli  # noqa: E402

cli.main()
