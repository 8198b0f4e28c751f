"""The control line's grammar: each mistake a line can hold, in the words
the lab says it with, for the hosts there are and the network there is
(the lab's own network, a snooping switch, or none: real hosts); lines
written right, with the hosts and the word they give; and every row of the
grammar carried out by a method of its name, every undo that heal calls
a fault's."""

import types

import lab
from netlab.base.errors import Mistake
from netlab.screen import control
from netlab.sim import faults, scenes


class Network(types.SimpleNamespace):
    """What the grammar asks of the lab's network: the parts it has."""
    offers = scenes.Scene.offers


PLAIN = Network(switch="plain", router=None)
SNOOPING = Network(switch="snooping", router=None)
# Two segments behind the router with its static route.
ROUTED = Network(switch="plain", router="static")
# Real hosts, over a transport, have no network of the lab's.
REAL = None

# (line, hosts, network, the words of the mistake)
MISTAKES = [
    ("mutte 2", 4, PLAIN, "no command 'mutte': help lists them"),
    ("Help", 4, PLAIN, "no command 'Help': help lists them"),
    ("x" * 60, 4, PLAIN, "no command '%s': help lists them" % ("x" * 40)),
    ("mute 9", 4, PLAIN, "no host 9: the hosts are 1\u20134"),
    ("mute 99", 4, PLAIN, "no host 99: the hosts are 1\u20134"),
    ("show 0", 4, PLAIN, "no host 0: the hosts are 1\u20134"),
    ("block h2", 4, PLAIN, "no host h2: the hosts are 1\u20134"),
    ("mute " + "9" * 20, 4, PLAIN, "no host 999999999999: the hosts are 1\u20134"),
    # A superscript two is a digit, but no number.
    ("cut \u00b2", 4, PLAIN, "no host \u00b2: the hosts are 1\u20134"),
    ("end 2", 1, REAL, "no host 2: the only host is 1"),
    ("drop 2", 4, PLAIN, "drop takes 2 host numbers: drop N M"),
    ("cut 2 3", 4, PLAIN, "cut takes a host number: cut N"),
    ("restart", 4, REAL, "restart takes a host number: restart N"),
    ("help me", 4, PLAIN, "help takes nothing: help"),
    ("drop-multicast maybe", 4, PLAIN, "drop-multicast takes on or off: drop-multicast on|off"),
    ("querier", 4, SNOOPING, "querier takes on or off: querier on|off"),
    ("querier off", 4, PLAIN, "querier needs --switch snooping"),
    ("deaf 2", 4, PLAIN, "deaf needs --switch snooping"),
    ("deaf 2", 4, ROUTED, "deaf needs --switch snooping"),
    ("router off", 4, PLAIN, "router needs --segments 2 --router static"),
    ("router off", 4, SNOOPING, "router needs --segments 2 --router static"),
    ("router", 4, ROUTED, "router takes on or off: router on|off"),
    ("router 2", 4, ROUTED, "router takes on or off: router on|off"),
    ("router off", 4, REAL, "router works on simulated hosts only"),
    ("cut 1", 3, REAL, "cut works on simulated hosts only"),
    ("querier off", 3, REAL, "querier works on simulated hosts only"),
]

# (line, hosts, network, the verb, its on/off word, the host indexes from 0)
WRITTEN_RIGHT = [
    ("  mute   2 ", 4, PLAIN, "mute", None, [1]),
    ("drop 3 1", 4, PLAIN, "drop", None, [2, 0]),
    ("querier off", 4, SNOOPING, "querier", "off", []),
    ("drop-multicast on", 2, SNOOPING, "drop-multicast", "on", []),
    ("router off", 4, ROUTED, "router", "off", []),
    ("router on", 4, ROUTED, "router", "on", []),
    ("restart 1", 1, REAL, "restart", None, [0]),
    ("help", 1, REAL, "help", None, []),
]


def test_mistakes():
    for line, hosts, network, words in MISTAKES:
        try:
            control.parse(line, hosts, network)
        except Mistake as e:
            assert str(e) == words, (line, str(e))
        else:
            raise AssertionError("%r parses" % line)


def test_written_right():
    assert control.parse("", 4, PLAIN) is None and control.parse(" \t", 4, REAL) is None
    for line, hosts, network, verb, argument, indexes in WRITTEN_RIGHT:
        parsed = control.parse(line, hosts, network)
        assert (parsed.command.verb, parsed.argument, parsed.indexes) == (verb, argument, indexes), line
        assert parsed.fault == (verb in faults.BY_VERB), line


def test_every_row_carried_out():
    for row in control.LAB:
        assert callable(getattr(control.Control, row.method(), None)), row.verb
    for row in faults.FAULTS:
        assert callable(getattr(faults.Faults, row.method(), None)), row.verb
    undos = {name for name in vars(faults.Faults) if name.startswith("undo_")}
    assert undos <= {row.method("undo") for row in faults.FAULTS}, undos



def test_answers_fit_the_pane():
    # The control pane is a few rows high and as wide as the window: help
    # and the hint come in rows broken between words, help a screenful at
    # a time with a row left for the prompt, its text going on under its
    # text rather than under the usage.
    for lines, width, height in ((control.listing(SNOOPING), 60, 5), (control.listing(REAL), 33, 3),
                                 ([control.brief(SNOOPING) + "; help says what each does"], 40, 0)):
        pieces = control.screenfuls(lines, width, height)
        shown = [row for piece in pieces for row in piece]
        assert all(len(row) <= width for row in shown), shown
        assert " ".join(shown).split() == " ".join(lines).split(), shown
        if height:
            assert all(len(piece) <= height - 1 for piece in pieces) and len(pieces) > 1, pieces
        else:
            assert len(pieces) == 1, pieces
    rows = control.pane_rows(control.listing(PLAIN)[0], 50)
    column = rows[0].index("draws")
    assert len(rows) > 1 and all(row[:column].isspace() and row[column] != " " for row in rows[1:]), rows

if __name__ == "__main__":
    lab.main_all(globals())
