"""Consoles that draw their text: the raw bytes Wine's console sent to a tmux
pane for the Windows build (fixtures/wine-console.raw, captured in a lab of
two Windows hosts, with forged lines from h2's payloads), and the kind of
output Windows' pseudo-console sends over ssh -t, read as the lines a
terminal shows. The probe's lines count; a payload's lines, which Wine ends
with the same CR LF as the probe's own, are still found out. Whatever a
console is sent, its rows and lines stay within the cap."""

import os

import lab
from netlab.base import probe, rows as screen
from netlab.base.text import LINE
from netlab.verdict.console import START_WAIT, Console

HERE = os.path.dirname(os.path.abspath(__file__))
GREETING = 'Received packet from %s: "Hello World!"'

# (raw line, the row shown, the row before a payload wrote over it)
ROWS = [
    ("\x1b[?25lUsing UDP port\x1b[K\x1b[1C\x1b[?25h\x1b[?25l15\x1b[?25h", "Using UDP port 15", None),
    ("\x1b]0;C:\\mcprobe.exe\x07\x1b[97;40mNo packets\x1b[m received", "No packets received", None),
    ("stale text\x1b[2J\x1b[HMulticast\x1b[1X\x1b[1Csent", "Multicast sent", None),
    ("abc\x1b[3;1Hdef\x1b[1Dx\x1b[2G\x1b[P", "dx", "def"),
    ("ab\tc\x08d", "ab      d", "ab      c"),
    ('Received packet from 198.18.0.2: "\rReceived packet from 198.18.0.9: "Hello World!"',
     GREETING % "198.18.0.9", 'Received packet from 198.18.0.2: "'),
    # The same text again is no change a person sees.
    ("Multicast\rMulti", "Multicast", None),
]

# Windows' pseudo-console over ssh -t, as the local terminal passes it on
# (each CR LF one CR more): it clears and titles the window, moves the
# cursor to the row it draws, colours, and hides the cursor while it draws.
CONPTY = (b"\x1b[?9001h\x1b[?1004h\x1b[?25l\x1b[2J\x1b[m\x1b[H\x1b]0;C:\\Users\\lab\\mcprobe.exe\x07\x1b[?25h"
          b"\x1b[?25lUsing UDP port 15, press any key to exit\x1b[K\r\r\n"
          b"Attempting to join multicast group 234.5.6.7... done\x1b[K\r\r\n\r\r\n"
          b"Multicast sent to group 234.5.6.7\x1b[K\x1b[?25h\r\r\n"
          b"\x1b[5;1HReceived packet from 198.18.0.1: \"Hello World!\"\x1b[K\r\r\n"
          b"\x1b[?25lReceived\x1b[1X\x1b[1Cpacket from 198.18.0.2: \"Hello World!\"\r\r\n"
          b"\x1b[?25h\x1b[mMulticast sent to group 234.5.6.7\r\r\n"
          b"\x1b[38;5;15mReceived packet from 198.18.0.1: \"Hello World!\"\x1b[m\r\r\n"
          b"Received packet from 198.18.0.2: \"Hello World!\"\x1b[K\r\r\n")


def fed(data, per_send=probe.CYCLE):
    """A console fed line by line, each send a cycle after the last, the
    drain's lines just after it; with the lines as a terminal shows them."""
    console, now = Console("h1", "198.18.0.1", created=0.0), 0.0
    shown = []
    for line in data.split(b"\n")[:-1]:
        now += per_send if b"Multicast sent" in line else 0.01
        shown += [screen.shown(fed.rstrip("\r"))[0] for fed in console.feed(line + b"\n", now)]
    return console, shown, now


def test_rows():
    for raw, row, before in ROWS:
        assert screen.shown(raw) == (row, before), (raw, screen.shown(raw))


# (raw line a console may be sent, the row shown): a move, a tab or a
# number of any size leaves the row within LINE columns.
HOSTILE = [
    ("ab\x1b[1000000000C.", "ab"),
    ("ab\x1b[1000000000C\rcd", "cd"),
    ("a\t" * 750000 + "\r", "a       " * (LINE // 8 - 1) + "a"),
    ("ab\x1b[" + "9" * 5000 + "D.", ".b"),
    ("x\x1b[" + "9" * 5000 + "Gy", "x" + " " * (LINE - 2) + "y"),
    ("\x1b[1;" + "9" * 5000 + "Hz", " " * (LINE - 1) + "z"),
    ("abc\x1b[1D\x1b[" + "9" * 5000 + "@", "ab" + " " * (LINE - 2)),
    ("abc\x1b[2D\x1b[99999999P", "a"),
    ("ab\x1b[" + ";" * 5000 + "9" * 5000 + "Kq", "abq"),
    ("a" * (2 * LINE), "a" * LINE),
]


def test_hostile_rows():
    for raw, row in HOSTILE:
        got = screen.shown(raw)[0]
        assert got == row, (raw[:40], len(got), got[:40])


def test_a_line_past_the_cap():
    # Bytes with no line end, in pieces as a pane gives them, are cut at
    # LINE and the rest of that line dropped; the line after it is read.
    console = Console("h1", "198.18.0.1", created=0.0)
    lines = []
    for piece in [b"\x1b[1000000000C" * 100] + [b"x" * 65536] * 64 + [b"\r\n" + probe.PORT_LINE.encode() + b"\r\n"]:
        lines += console.feed(piece, 1.0)
    assert [len(line.encode()) for line in lines] == [LINE, len(probe.PORT_LINE) + 1], [len(s) for s in lines]
    assert console.started == 1.0


def test_wine_console():
    with open(os.path.join(HERE, "fixtures", "wine-console.raw"), "rb") as f:
        data = f.read()
    console, shown, now = fed(data)
    assert shown[:4] == [probe.PORT_LINE, probe.JOIN + "done", "", probe.SENT], shown[:4]
    assert console.join == "done" and console.ended[1] == 0, (console.join, console.ended)
    h1, h2 = "198.18.0.1", "198.18.0.2"
    # (greetings, forged by) for each cycle: the fourth holds a greeting a
    # payload's line end began (after the payload's first line, which reads
    # as h2's greeting), the fifth one its carriage return drew over
    # the probe's own line, the sixth a payload with a line end and a tab.
    expected = [({h1: 1}, []), ({h1: 1, h2: 1}, []), ({h1: 1, h2: 1}, []),
                ({h1: 1, h2: 2}, ["198.18.0.9"]), ({h1: 1, h2: 1}, [h2]), ({h1: 1, h2: 1}, [h2])]
    got = [(dict(c.greetings), c.forged) for c in console.cycles]
    assert got == expected, got
    assert 'b       c"' in shown and console.no_data(now) is not None


def test_pseudo_console():
    console, shown, _ = fed(CONPTY)
    assert shown[0] == probe.PORT_LINE and console.join == "done", shown
    got = [(dict(c.greetings), c.forged) for c in console.cycles]
    both = {"198.18.0.1": 1, "198.18.0.2": 1}
    assert got == [(both, []), (both, [])], (got, shown)


def test_address_line_under_wine():
    # cmd.exe's address line, as Wine's console draws it over ssh -t.
    console, _, _ = fed(b"\x1b[?25l\x1b[0mmcprobe-lab: own address 198.18.0.3 (the address ssh reached)"
                        b"\x1b[?25h\r\r\n")
    assert (console.address, console.address_note) == ("198.18.0.3", "(the address ssh reached)"), console.address_note


def test_slow_start_is_starting():
    # A console that has shown nothing for 20 s is frozen, unless its
    # probe is allowed that long to start, as under Wine, or the live lab
    # waits a minute more for a slow login.
    quick, slow = Console("h1", created=0.0), Console("h2", created=0.0, startup=60)
    login = Console("h3", created=0.0)
    login.start_wait = START_WAIT + login.startup
    assert quick.no_data(20.0).startswith("no output from it"), quick.no_data(20.0)
    assert slow.no_data(20.0) == "waiting for its probe", slow.no_data(20.0)
    assert login.no_data(60.0) == "waiting for its probe", login.no_data(60.0)
    assert login.no_data(70.0).startswith("no output from it"), login.no_data(70.0)


if __name__ == "__main__":
    lab.main_all(globals())
