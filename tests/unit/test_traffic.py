"""The run's traffic: the lines a console is read by, made from the group,
port and payload, and the reader on mcgroup-probe's consoles, IPv6 senders
among them, at its own cycle. The command line's options for it, each with
its bad values; and the address each simulated host's copy sends from.
"""

import contextlib
import io
import ipaddress

import lab
from netlab import cli, outputs
from netlab.base import probe
from netlab.base.probe import Traffic
from netlab.sim import network
from netlab.verdict.console import Console
from netlab.verdict.matrix import early_report

# (the traffic, its start line, its join line's start, its send line, the
# greeting's payload as its console shows it)
LINES = [
    (probe.PROBE, "Using UDP port 15, press any key to exit", "Attempting to join multicast group 234.5.6.7... ",
     "Multicast sent to group 234.5.6.7", 'Hello World!"'),
    (Traffic("239.1.2.3", 5000, own=False), "Using UDP port 5000, press any key to exit",
     "Attempting to join multicast group 239.1.2.3... ", "Multicast sent to group 239.1.2.3", 'Hello World!"'),
    (Traffic("ff15::4242", 65535, payload="tick", own=False), "Using UDP port 65535, press any key to exit",
     "Attempting to join multicast group ff15::4242... ", "Multicast sent to group ff15::4242", 'tick"'),
    # Escaped as mcgroup-probe shows them: no payload prints a line of its own.
    (Traffic("239.1.2.3", payload="a\r\nb\tc\x1b[2J\x7f\x85 é", own=False), None, None, None,
     'a\\r\\nb\\x09c\\x1b[2J\\x7f\\xc2\\x85 é"'),
]


def test_lines():
    for traffic, port_line, join, sent, greeting in LINES:
        assert traffic.greeting == greeting, (traffic, traffic.greeting)
        if port_line:
            assert (traffic.port_line, traffic.join, traffic.sent) == (port_line, join, sent), traffic
    assert probe.PROBE.own and not Traffic("234.5.6.7", 5000).own and Traffic().own


def console_of(traffic, senders, cycles, interval, start=b"Attempting to join multicast group %s... done"):
    """A console fed a copy's lines: its start and join, one cycle of
    listening, then cycles with a greeting from each sender."""
    console = Console("h1", senders[0], created=0.0, traffic=traffic)
    group = traffic.group.encode()
    now = 0.01
    console.feed(traffic.port_line.encode() + b"\r\r\n", now)
    console.feed(start % group + b"\r\r\n", now)
    console.feed(b"Listening to group %s for one cycle before sending\r\r\n" % group, now)
    for _ in range(cycles):
        now += interval
        console.feed(b"Multicast sent to group %s\r\r\n" % group, now)
        for sender in senders:
            console.feed(b'Received packet from %s: "%s\r\r\n' % (sender.encode(), traffic.greeting.encode()),
                         now + interval / 31)
    return console, now


def test_reader_on_a_copy_of_another_group():
    # IPv4 and IPv6 senders, at the slowest and a fast cycle: each drain
    # holds every greeting, and the last is complete once a third of the
    # cycle has gone quiet, as the copy's waits are scaled to it.
    for group, senders, interval in [("239.1.2.3", ["198.18.0.1", "198.18.0.2"], 0.25),
                                     ("ff15::4242", ["2001:db8::1", "2001:db8::a:2"], 0.25),
                                     ("239.1.2.3", ["198.18.0.1", "198.18.0.2"], 3.1)]:
        traffic = Traffic(group, 5000, interval=interval, own=False)
        console, now = console_of(traffic, senders, 4, interval)
        assert console.join == "done" and len(console.cycles) == 4, (group, console.cycles)
        assert [dict(c.greetings) for c in console.cycles] == [{s: 1 for s in senders}] * 4, group
        assert not console.foreign and not any(c.forged for c in console.cycles), group
        last = now + interval / 31
        assert len(console.complete_cycles(last + interval / 3.1 * 0.9)) == 3, group
        assert len(console.complete_cycles(last + interval / 3.1 * 1.1)) == 4, group
        assert console.no_data(last + 2 * interval) is None, group
        assert console.no_data(last + 2 * interval + 0.6) is not None, group


def test_reader_takes_only_its_own_traffic():
    traffic = Traffic("239.1.2.3", 5000, interval=0.25, own=False)
    # mcprobe's console is not read as the copy's, nor the copy's as mcprobe's.
    for reader, lines in [(probe.PROBE, traffic), (traffic, probe.PROBE)]:
        console = Console("h1", "198.18.0.1", created=0.0, traffic=reader)
        for line in (lines.port_line, lines.join + "done", lines.sent):
            console.feed(line.encode() + b"\r\r\n", 1.0)
        assert console.started is None and not console.cycles, reader
    # Another payload in the group is a foreign datagram, never a greeting.
    other = Traffic("239.1.2.3", 5000, interval=0.25, payload="quote feed", own=False)
    console, _ = console_of(other, ["198.18.0.1"], 2, 0.25)
    console.feed(b'Received packet from 198.18.0.9: "Hello World!"\r\r\n', 0.6)
    assert dict(console.foreign) == {"198.18.0.9": 1} and "198.18.0.9" not in console.cycles[-1].greetings


def test_quick_verdict_on_a_fast_mesh():
    # Four copies at a quarter second, each heard by all: the verdict
    # without K is a full mesh on the consoles' bytes alone, after the
    # three drains it asks of each host; a sender missing from the judged
    # drains is not heard. IPv6 senders as well, the longest wider than
    # any dotted address: the matrix's cells stay in their columns.
    for group, senders in [("239.1.2.3", ["198.18.0.%d" % i for i in range(1, 5)]),
                           ("ff15::4242", ["2001:db8::1", "2001:db8:1::12", "2001:db8:1000::254", "fe80::4"])]:
        traffic = Traffic(group, 5000, interval=0.25, own=False)
        for heard, status in [(lambda own, s: True, 0), (lambda own, s: s != senders[1] or own == s, 1)]:
            consoles = []
            for index, own in enumerate(senders):
                console, now = console_of(traffic, [s for s in senders if heard(own, s)], 4, 0.25)
                console.name, console.address = "h%d" % (index + 1), own
                consoles.append(console)
            report = early_report(consoles, now + 0.25, 0.0)
            assert report.status() == status and not report.pending(), (status, report.status())
            rows = [line for line in outputs.render(report, None) if line.startswith("  ") and " hears " in line]
            assert [row.split()[2] for row in rows] == senders, rows
            cells = {len(row) - len(row[row.index(address) + len(address):].lstrip())
                     for row, address in zip(rows, senders)}
            assert len(cells) == 1 and len({row.index(" hears ") for row in rows}) == 1, rows


# (the options, the traffic's (group, port, ttl, interval, payload), or the
# refusal's words)
OPTIONS = [
    ([], ("234.5.6.7", 15, 7, 3.1, "Hello World!")),
    (["--group", "239.1.2.3", "--port", "5000", "--ttl", "1", "--interval", "0.25", "--payload", "q"],
     ("239.1.2.3", 5000, 1, 0.25, "q")),
    (["--group=232.1.1.1", "--interval", "0.1"], ("232.1.1.1", 15, 7, 0.1, "Hello World!")),
    (["--port", "5000"], "--port goes with --group"),
    (["--interval", "1"], "--interval goes with --group"),
    (["--source-specific"], "--source-specific goes with --group"),
    (["--group", "239.1.2"], "G is a multicast group"),
    (["--group", "198.18.0.1"], "198.18.0.1 is no multicast group"),
    (["--group", "239.1.2.3", "--port", "0"], "P is from 1 to 65535"),
    (["--group", "239.1.2.3", "--port", "65536"], "P is from 1 to 65535"),
    (["--group", "239.1.2.3", "--ttl", "-1"], "N is from 0 to 255"),
    (["--group", "239.1.2.3", "--interval", "0.09"], "S is a cycle from 0.1 to 3600 seconds"),
    (["--group", "239.1.2.3", "--interval", "0.2501"], "in steps of 0.001"),
    (["--group", "239.1.2.3", "--interval", "nan"], "S is a cycle"),
    (["--group", "239.1.2.3", "--payload", "x" * 100], "TEXT is 1 to 99 bytes"),
    (["--group", "239.1.2.3", "--payload", ""], "TEXT is 1 to 99 bytes"),
    (["--group", "232.1.1.1", "--only-sources", "2=1"], "--only-sources goes with --source-specific"),
    (["--only-sources", "2=1"], "--only-sources goes with --group"),
    (["--group", "232.1.1.1", "--source-specific", "--only-sources", "4=1"], "N a host from 1 to 3"),
    (["--group", "232.1.1.1", "--source-specific", "--only-sources", "2"], "N=LIST"),
    (["--group", "232.1.1.1", "--source-specific", "--only-sources", "2=1", "--only-sources", "2=3"],
     "given once"),
    (["--group", "232.1.1.1", "--source-specific", "--only-sources", "2=1-5"], "--only-sources: 1-5 is not among"),
    (["--group", "FF15::4242", "--ttl", "1"], ("ff15::4242", 15, 1, 3.1, "Hello World!")),
    # A link's own group crosses no router, but one link in two sites.
    (["--group", "ff02::4242", "--segments", "2"], "ff02::4242 is a link's own group"),
    (["--group", "224.0.0.200", "--segments", "2", "--router", "static"], "224.0.0.200 is a link's own group"),
    (["--group", "ff02::4242", "--segments", "2", "--tunnel", "vxlan"], ("ff02::4242", 15, 7, 3.1, "Hello World!")),
    (["--group", "ff15::4242", "--ssh", "a"], ("ff15::4242", 15, 7, 3.1, "Hello World!")),
    (["--group", "239.1.2.3", "--ssh", "a", "--copy"], "--copy brings mcprobe only"),
    (["--group", "232.1.1.1", "--ssh", "a", "--source-specific", "--only-sources", "1=1"],
     "--only-sources goes with simulated hosts"),
    (["--busy-ok"], "--busy-ok goes with --group"),
]


# (a lab host's IPv4 address and number, the group, the address its copy
# sends from)
SENDERS = [
    ("198.18.0.12", 12, "239.1.2.3", "198.18.0.12"),
    ("198.18.0.12", 12, "ff15::4242", "2001:db8::12"),
    ("198.18.1.250", 250, "ff3e::8000:1", "2001:db8:1::250"),
    ("198.18.255.4", 4, "ff05::4242", "2001:db8:255::4"),
    # The second links' addresses stay apart from the segments'.
    ("198.19.0.7", 7, "ff15::4242", "2001:db8:1000::7"),
    ("198.19.100.7", 7, "ff15::4242", "2001:db8:1100::7"),
    ("198.18.100.7", 7, "ff15::4242", "2001:db8:100::7"),
    # A link's own scope, flags or none, sends from the link-local address.
    ("198.18.1.3", 3, "ff02::4242", "fe80::3"),
    ("198.18.1.3", 3, "ff12::4242", "fe80::3"),
    ("198.18.1.3", 3, "ff01::1", "fe80::3"),
]


def test_sender_addresses():
    for address, index, group, expected in SENDERS:
        assert network.sender_address(address, index, group) == expected, (address, group)
        # The matrix and the reader take them as the copies print them.
        assert str(ipaddress.ip_address(expected)) == expected and probe.ADDRESS.match(expected), expected
    for wrong in ("10.0.0.1", "198.20.0.1"):
        try:
            network.address6(wrong)
        except ValueError:
            continue
        raise AssertionError(wrong)


def refusal(call):
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        try:
            call()
        except SystemExit as e:
            return e.code, err.getvalue()
    return None, err.getvalue()


def test_options():
    for argv, expected in OPTIONS:
        if isinstance(expected, tuple):
            t = cli.arguments(argv).traffic
            assert (t.group, t.port, t.ttl, t.interval, t.payload) == expected, (argv, t)
            assert t.own == (argv == []), argv
            continue
        status, said = refusal(lambda: cli.arguments(argv))
        assert status == 3 and expected in said and said.count("\n") == 1, (argv, status, said)


class Host:
    def __init__(self, index):
        self.index, self.address = index, "198.18.0.%d" % index

    def address_for(self, group):
        return network.sender_address(self.address, self.index, group)


def test_source_options():
    # Every host joins every host's address as a source, its own too; one
    # given --only-sources joins those alone.
    hosts = [Host(i) for i in range(1, 4)]
    args = cli.arguments(["--group", "232.1.1.1", "--source-specific", "--only-sources", "3=1,3"])
    made = [cli.traffic_options(h, args.traffic, hosts, args) for h in hosts]
    sources = [[made[i][j + 1] for j, word in enumerate(made[i]) if word == "--source"] for i in range(3)]
    assert sources == [["198.18.0.1", "198.18.0.2", "198.18.0.3"]] * 2 + [["198.18.0.1", "198.18.0.3"]], made
    assert made[0][:len(args.traffic.options())] == args.traffic.options()
    # An IPv6 group's sources are the hosts' IPv6 addresses.
    six = cli.arguments(["--group", "ff35::1", "--source-specific"])
    made = cli.traffic_options(hosts[1], six.traffic, hosts, six)
    assert [made[j + 1] for j, word in enumerate(made) if word == "--source"] == [
        "2001:db8::1", "2001:db8::2", "2001:db8::3"], made
    plain = cli.arguments(["--group", "232.1.1.1"])
    assert cli.traffic_options(hosts[0], plain.traffic, hosts, plain) == plain.traffic.options()


def test_judge_options():
    parser = cli.judge_parser()
    args = parser.parse_args(["--group", "ff15::4242", "--port", "5000", "--interval", "0.5", "logs"])
    t = cli.traffic_of(parser, args)
    assert (t.group, t.port, t.interval, t.own) == ("ff15::4242", 5000, 0.5, False)
    args = parser.parse_args(["logs"])
    assert cli.traffic_of(parser, args) is probe.PROBE
    status, said = refusal(lambda: cli.traffic_of(parser, parser.parse_args(["--port", "5000", "logs"])))
    assert status == 3 and "--port goes with --group" in said, said


if __name__ == "__main__":
    lab.main_all(globals())
