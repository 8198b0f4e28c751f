"""The lab's errors, one tree, and the statuses it ends with.

Every failure the lab raises to say why it stops is a LabError: the user's
mistake, a name refused, a tmux call that hung, a step that failed. A
signal that ends the lab is no error and stays apart: it goes through the
same clean-up as quitting, and the status says which signal it was."""


class LabError(Exception):
    """A step of the lab that failed, or a wait that ran out; the text says
    which and why."""


class Mistake(LabError):
    """A line that is not a command written right; its text says why."""


class Refused(LabError):
    """The lab cannot run under this name; the text says why."""


class Hung(LabError):
    """A tmux call that did not end in time."""


class Signalled(BaseException):
    """A signal that ends the lab, through the same clean-up as quitting."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# How a run ended, for scripts and CI to gate on. mcprobe-lab(1) and the
# README give the same table.
FULL_MESH = 0
FAULT = 1
NO_VERDICT = 2
LAB_FAILED = 3
# Ended by a signal: this plus its number, as a shell reports it.
SIGNALLED = 128
