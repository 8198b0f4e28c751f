"""The lab: mcprobe on many hosts at once, and the network's answer.

A folder per layer, lowest first (netlab/README.md has the table of what
each may import):

    base      text, errors and exit statuses, the probe's lines, files
    verdict   consoles, the count rule, matrix, shapes, timeline, soak
    sim       simulated hosts, scenes, faults, Wine hosts
    reach     real hosts: ssh, dialects, copy, engines, gathered consoles
    outputs   the verdict's formats, the page, colour
    screen    the tmux window, headless terminals, control line, run loop

and on top the command line (cli), the judge and the run over an engine
(fleet).
"""

from netlab.base import VERSION

__all__ = ["VERSION"]
