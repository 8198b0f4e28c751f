"""Source-specific joins as the consoles tell them: the reader of each
source's join line, and the verdict on the pairs a receiver did not join
(a shape of its own, never a missing pair) and on a host whose own join
failed (its fault, named with its error, never the network's)."""

import lab
from netlab.base.probe import Traffic
from netlab.outputs import FORMATS, document, render
from netlab.verdict.console import Console
from netlab.verdict.matrix import early_report

TRAFFIC = Traffic("232.1.1.1", 5000, interval=0.25, own=False)
JOIN = "Attempting to join multicast group 232.1.1.1 from source %s... "
WINE = ["Failed to add multicast membership", "WSAGetLastError 10022: Invalid argument.", "FAILED"]


def fed(lines, traffic=TRAFFIC):
    console = Console("h1", "198.18.0.1", created=0.0, traffic=traffic)
    for line in [traffic.port_line] + lines:
        console.feed(line.encode("utf-8", "surrogateescape") + b"\r\r\n", 0.01)
    return console


# (the lines after the start line, the sources joined, the failed joins)
READER = [
    ([JOIN % "198.18.0.1" + "done", JOIN % "198.18.0.2" + "done", ""],
     {"198.18.0.1", "198.18.0.2"}, []),
    # Wine's: the step on the join's line, the report, then FAILED.
    ([JOIN % "198.18.0.2" + WINE[0]] + WINE[1:],
     set(), [("198.18.0.2", "Failed to add multicast membership (WSAGetLastError 10022: Invalid argument)")]),
    ([JOIN % "198.18.0.1" + "done", JOIN % "198.18.0.2" + WINE[0]] + WINE[1:] + [JOIN % "198.18.0.3" + "done", ""],
     {"198.18.0.1", "198.18.0.3"}, [("198.18.0.2", "Failed to add multicast membership (WSAGetLastError "
                                    "10022: Invalid argument)")]),
    # Written as the probe writes its senders, to meet their columns.
    ([JOIN.replace("232.1.1.1", "ff3e::4242") % "2001:DB8:0::2" + "done"], {"2001:db8::2"}, []),
    # Text that is no address names no source; a step's escapes are read
    # as the terminal shows them.
    ([JOIN % "198.18.0.1\x1b[2J" + "done", JOIN % "h2; rm -rf /" + "done", JOIN % "1.2.3.4" + "\x1b]0;x\x07oops"],
     set(), [("1.2.3.4", "oops")]),
    # No source lines: the group from any source.
    (["Attempting to join multicast group 232.1.1.1... done", ""], None, []),
]


def test_join_lines():
    for lines, joined, failed in READER:
        traffic = Traffic("ff3e::4242", 5000, own=False) if "ff3e" in lines[0] else TRAFFIC
        console = fed(lines, traffic)
        assert console.joined() == (None if joined is None else frozenset(joined)), (lines, console.sources)
        assert console.failed_joins() == failed, (lines, console.failed_joins())
    # After the first send a join line is a payload's, whatever it says.
    console = fed([JOIN % "198.18.0.1" + "done", "", TRAFFIC.sent, 'Received packet from 198.18.0.9: "x"',
                   JOIN % "198.18.0.9" + "done"])
    assert console.joined() == {"198.18.0.1"}, console.sources


HOSTS = ["198.18.0.%d" % i for i in range(1, 5)]


def mesh(joins, heard, windows=()):
    """Four copies at a quarter second: host i's join lines, by host number
    (a list of the sources' numbers, or the failed line's text), and
    whether r hears s; the early verdict on their bytes."""
    consoles, now = [], 0.0
    for r in range(1, 5):
        console = Console("h%d" % r, HOSTS[r - 1], created=0.0, traffic=TRAFFIC)
        console.windows = r in windows
        lines = [TRAFFIC.port_line]
        for s, outcome in joins[r]:
            lines += [JOIN % HOSTS[s - 1] + "done"] if outcome is None else [JOIN % HOSTS[s - 1] + WINE[0]] + WINE[1:]
        for line in lines + ["", "Listening to group 232.1.1.1 for one cycle before sending"]:
            console.feed(line.encode() + b"\r\r\n", 0.01)
        now = 0.01
        for _ in range(4):
            now += 0.25
            console.feed(TRAFFIC.sent.encode() + b"\r\r\n", now)
            for s in range(1, 5):
                if heard(r, s):
                    console.feed(b'Received packet from %s: "Hello World!"\r\r\n' % HOSTS[s - 1].encode(),
                                 now + 0.01)
        consoles.append(console)
    return early_report(consoles, now + 0.25, 0.0)


def joins(**given):
    """Every host joined to every source, but the hosts given (h3=...)."""
    return {r: given.get("h%d" % r, [(s, None) for s in range(1, 5)]) for r in range(1, 5)}


def test_verdict_on_source_joins():
    only_12 = [(1, None), (2, None)]
    wine = [(s, "failed") for s in range(1, 5)]
    cases = [
        # Every host joined every source: the mesh as any other.
        (joins(), lambda r, s: True, (), 0, "full mesh: all 4 hosts",
         {}, []),
        # h3 joined h1 and h2 only, and hears just those: no fault.
        (joins(h3=only_12), lambda r, s: r != 3 or s in (1, 2), (), 0,
         "full mesh of the sources joined: all 4 hosts hear every source they joined; some sources not joined: h3",
         {"h3": ("some sources not joined", "joined 232.1.1.1 from h1, h2 only: does not hear h3, h4, whose "
                 "sources it did not join")},
         [("h3", "198.18.0.3"), ("h3", "198.18.0.4")]),
        # The same, and h2 muted: its fault is named, h3's choice is not.
        (joins(h3=only_12),
         lambda r, s: (r != 3 or s in (1, 2)) and (s != 2 or r == 2), (), 1, "send side: h2",
         {"h2": ("send side", "nobody hears it"), "h3": ("explained", "; joined 232.1.1.1 from h1, h2 only")}, [("h3", "198.18.0.3"), ("h3", "198.18.0.4")]),
        # h1 and h2 both muted, and h3 joined all but h1: each is named as
        # a cause of its own though h1's column holds a pair not joined.
        (joins(h3=[(2, None), (3, None), (4, None)]), lambda r, s: r == s or s not in (1, 2) and (r, s) != (3, 1),
         (), 1, "send side: h1, h2",
         {"h1": ("send side", "nobody hears it, though it hears others"), "h2": ("send side", ""),
          "h3": ("explained", "; joined 232.1.1.1 from h2, h3, h4 only: does not hear h1")},
         [("h3", "198.18.0.1")]),
        # h2 under Wine: its IPv4 joins failed, it hears nobody, all hear it.
        (joins(h2=wine), lambda r, s: r != 2, (2,), 1,
         "not a full mesh: source join failed: h2",
         {"h2": ("source join failed", "its joins of 232.1.1.1 from 198.18.0.1, 198.18.0.2, 198.18.0.3, "
                 "198.18.0.4 failed: Failed to add multicast membership (WSAGetLastError 10022: Invalid argument); it "
                 "does not hear those sources, which says nothing of the network; under Wine IPv4 source-specific "
                 "joins fail")},
         [("h2", a) for a in HOSTS]),
    ]
    for given, heard, windows, status, verdict, lines, unjoined in cases:
        report = mesh(given, heard, windows)
        said = (verdict, report.verdict(), report.lines)
        assert report.status() == status and verdict in report.verdict(), said
        for name, (state, words) in lines.items():
            assert report.lines[name][0] == state and words in report.lines[name][1], (name, said)
        assert all(line[0] in ("ok", "explained") for name, line in report.lines.items() if name not in lines), said
        doc = document(report, None, 0.0, 0.0)
        assert [(p["receiver"]["name"], p["sender"]["address"]) for p in doc["not_joined"]] == unjoined, said
        assert doc["missing"] == [] or status == 1, said
        # A pair not joined is no failure for CI, and every format takes it.
        junit = FORMATS["junit"](None, report, None, doc)
        assert ('skipped="%d"' % len(unjoined)) in junit and junit.count("<skipped ") == len(unjoined), junit
        assert junit.count("<failure ") == len(doc["missing"]), junit
        for kind in ("csv", "markdown", "html"):
            assert FORMATS[kind](None, report, None, doc), kind
        matrix = "\n".join(render(report, colours=True))
        assert ("- its source not joined" in matrix) == bool(unjoined), matrix
        print("%s\n" % matrix)


if __name__ == "__main__":
    lab.main_all(globals())
