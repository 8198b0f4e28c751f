"""Colour for the matrix's cells: heard, lossy, not heard and no data each
their own, so that an X and a + never look alike at a glance. Only on a
terminal, and never where NO_COLOR asks for none (no-color.org)."""

import os

from netlab.verdict.count import HEARD, LOSSY, NOT_HEARD, NOT_JOINED, NO_DATA

# A pair not joined is no fault: shown dim, as one with no data.
CODES = {HEARD: "32", LOSSY: "33", NOT_HEARD: "1;31", NO_DATA: "90", NOT_JOINED: "2"}


def allowed():
    """Whether the user lets colour be used at all."""
    return not os.environ.get("NO_COLOR") and os.environ.get("TERM") != "dumb"


def wanted(stream):
    """Whether text for this stream gets colour: a terminal, and allowed."""
    try:
        return allowed() and stream.isatty()
    except (AttributeError, ValueError):
        return False


def paint(text, state):
    return "\x1b[%sm%s\x1b[0m" % (CODES[state], text) if text else text
