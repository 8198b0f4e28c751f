"""The lab's exit statuses, named in one place, are the ones mcprobe-lab(1)
lists for scripts and CI to gate on, each once, and the signal's rule is the
one it states."""

import os
import re

import lab
from netlab.base import errors

PAGE = os.path.join(lab.SOURCE, "man", "mcprobe-lab.1")


def listed():
    """The numbers of the page's list that follows "The status:"."""
    with open(PAGE) as f:
        text = f.read()
    start = text.index("The status:\n.Bl")
    block = text[start:text.index("\n.El", start)]
    return [int(n) for n in re.findall(r"^\.It (\d+)$", block, re.M)]


def test_page_lists_the_named_statuses():
    named = [errors.FULL_MESH, errors.FAULT, errors.NO_VERDICT, errors.LAB_FAILED]
    assert listed() == sorted(named) and len(set(named)) == len(named), (listed(), named)
    with open(PAGE) as f:
        assert "exits %d + the signal's\nnumber" % errors.SIGNALLED in f.read()


if __name__ == "__main__":
    lab.main_all(globals())
