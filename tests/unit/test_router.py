"""The lab's router with a static route for the group: the nft script that
makes it one, for each family and with a scope boundary; and the shapes of
two segments that hear only themselves, made up as the probes print, where
what is known of the router and the traffic names the cause."""

import contextlib
import io

import lab
from made_up import simulate
from netlab import cli
from netlab.base.probe import Traffic
from netlab.sim.scenes import router_rules
from netlab.verdict.matrix import Report
from netlab.verdict.shapes import Path

N = 6
ADDRESSES = ["198.18.0.%d" % (i + 1) for i in range(N)]
SEGMENTS = [ADDRESSES[:3], ADDRESSES[3:]]


def chains(script):
    """Each chain's statements, by the chain's name."""
    found, name = {}, None
    for line in script.splitlines():
        words = line.split()
        if words[:1] == ["chain"]:
            name = words[1]
            found[name] = []
        elif name and line.startswith("  "):
            found[name].append(line.strip())
    return found


def test_rules_for_each_family():
    for traffic, boundaries, rule, hop, other in (
            (Traffic(), [], 'ip daddr 234.5.6.7 ip ttl %d ip ttl set %d dup to "%s"', "ip ttl", "ip6"),
            (Traffic("ff15::4242", ttl=7), ["ff05::/16", "239.0.0.0/8"],
             'ip6 daddr ff15::4242 ip6 hoplimit %d ip6 hoplimit set %d dup to "%s"', "ip6 hoplimit", "ip ttl")):
        script = router_rules(traffic, boundaries)
        found = chains(script)
        assert sorted(found) == ["from_eth0", "from_eth1"], script[:300]
        for into, out in (("eth0", "eth1"), ("eth1", "eth0")):
            statements = found["from_" + into]
            assert statements[0] == 'type filter hook ingress device "%s" priority 0;' % into, statements[0]
            # The boundaries first: a group inside one reaches no copy.
            assert statements[1:1 + len(boundaries)] == [
                "%s daddr %s accept" % ("ip6" if ":" in b else "ip", b) for b in boundaries], statements[:4]
            copies = statements[1 + len(boundaries):]
            # Each TTL the router can send on, one less; TTL 1 stays.
            assert copies == [rule % (ttl, ttl - 1, out) for ttl in range(2, 256)], copies[:2]
            assert not any(hop + " 1 " in s for s in copies) and not any(other in s for s in copies)
        # nft 1.0.6 takes a chain with one statement a line, and a hook's
        # line ended by its semicolon.
        assert all(line.count("{") <= 1 and not line.rstrip().endswith("{ }") for line in script.splitlines())


def test_a_links_own_group_stays():
    for group in ("224.0.0.251", "ff02::fb", "ff12::4242", "ff01::1"):
        assert not [s for s in chains(router_rules(Traffic(group)))["from_eth0"] if "dup" in s], group
    for group in ("224.0.1.1", "ff05::1", "ff15::4242", "ff0e::1"):
        assert chains(router_rules(Traffic(group)))["from_eth0"][1].endswith('set 1 dup to "eth1"'), group


def test_shapes_behind_the_router():
    halves = lambda r, s: (r < 3) == (s < 3)
    other_split = lambda r, s: (r < 2) == (s < 2)
    cases = [
        # (what, who hears whom, the path, every host's state, words of h1's
        # line)
        ("router off", halves, Path(router="off", segments=SEGMENTS), "router off",
         "hears only its own segment (h1, h2, h3), and is heard only there|does not forward the group: its static route for 234.5.6.7 is "
         "gone (router on gives it back)"),
        ("TTL 1 across the router", halves, Path(ttl=1, router="forwarding", segments=SEGMENTS),
         "TTL ends at the router", "the traffic's TTL 1 ends at the router|raise --ttl"),
        ("TTL 1, no router known", halves, Path("239.1.2.3", ttl=1), "TTL ends at the router",
         "TTL 1 ends at the first router between them"),
        ("inside a boundary", halves, Path("239.1.2.3", router="forwarding", boundaries=["239.0.0.0/8"],
                                           segments=SEGMENTS),
         "scope boundary", "keeps 239.1.2.3 inside its segment: 239.0.0.0/8 is a scope boundary"),
        ("a link's own group", halves, Path("224.0.0.251", router="forwarding", segments=SEGMENTS),
         "scope boundary", "the link-local scope (224.0.0.0/24) is a scope boundary"),
        ("inside an IPv6 scope", halves, Path("ff05::4242", router="forwarding", boundaries=["ff05::/16"],
                                              segments=SEGMENTS), "scope boundary", "ff05::/16 is a scope boundary"),
        # The router forwards, the TTL crosses and the group is outside
        # every boundary: it is something else.
        ("outside the boundary", halves, Path(router="forwarding", boundaries=["239.0.0.0/8"], segments=SEGMENTS),
         "partition", "a router between the groups without multicast routing"),
        ("an IPv6 group outside the scope", halves, Path("ff15::4242", router="forwarding",
                                                         boundaries=["ff05::/16"], segments=SEGMENTS),
         "partition", "hears only its group of 3"),
        ("the probe's TTL 7, no router known", halves, Path(), "partition", "hears only its group of 3"),
        # Groups that are not the segments: not the router's doing.
        ("router off, other groups", other_split, Path(router="off", segments=SEGMENTS), "partition",
         "hears only its group of"),
    ]
    for what, hears, path, state, words in cases:
        consoles, now = simulate(N, 14.0, hears, seed=len(what))
        report = Report(consoles, now, cycles=3, needed=3, path=path)
        assert [report.lines[c.name][0] for c in consoles] == [state] * N, (what, report.lines)
        line = report.lines["h1"][1]
        assert all(w in line for w in words.split("|")), (what, line)
        assert report.status() == 1, what
        if state != "partition":
            assert "; %s: h1, h2, h3, h4, h5, h6" % state in report.verdict(most=None), (what, report.verdict())


def test_segments_of_any_size():
    # The lab's default of three hosts has a segment of one, which is no
    # group of a partition: it is no isolated host either.
    for sizes in ((2, 1), (1, 1), (1, 3)):
        n = sum(sizes)
        segments = [ADDRESSES[:sizes[0]], ADDRESSES[sizes[0]:n]]
        consoles, now = simulate(n, 14.0, lambda r, s: (r < sizes[0]) == (s < sizes[0]), seed=n)
        report = Report(consoles, now, cycles=3, needed=3, path=Path(router="off", segments=segments))
        assert [report.lines[c.name][0] for c in consoles] == ["router off"] * n, (sizes, report.lines)
        assert report.lines["h%d" % n][1].startswith("hears only its own segment (%s)" % ", ".join(
            "h%d" % i for i in range(sizes[0] + 1, n + 1))), report.lines
        if sizes[0] == 1:
            continue
        # A host cut off its own segment as well: its own line, not the
        # router's.
        consoles, now = simulate(n, 14.0, lambda r, s: r == s or ((r < sizes[0]) == (s < sizes[0]) and 0 not in (r, s)),
                                 seed=n)
        report = Report(consoles, now, cycles=3, needed=3, path=Path(router="off", segments=segments))
        assert report.lines["h1"][0] != "router off", (sizes, report.lines)


def test_full_mesh_behind_a_forwarding_router():
    consoles, now = simulate(N, 14.0, lambda r, s: True, seed=1)
    for path in (Path(router="forwarding", segments=SEGMENTS), Path(ttl=1, router="forwarding", segments=SEGMENTS)):
        report = Report(consoles, now, cycles=3, needed=3, path=path)
        assert report.status() == 0 and report.verdict() == "full mesh: all 6 hosts hear each other", path


# (the lab's options, what it says of them, or where they are taken the
# boundaries as the router keeps them)
OPTIONS = [
    (["--segments", "2", "--router", "static"], []),
    (["--segments", "2", "--router", "static", "--scope-boundary", "239.1.0.0/8", "--scope-boundary", "ff05::/16"],
     ["239.0.0.0/8", "ff05::/16"]),
    (["--router", "static"], "--router static goes with --segments 2"),
    (["--segments", "2", "--tunnel", "vxlan", "--router", "static"], "--router static goes with --segments 2, and "
     "no --tunnel"),
    (["--segments", "2", "--router", "pim"], "invalid choice: 'pim'"),
    (["--segments", "2", "--scope-boundary", "239.0.0.0/8"], "--scope-boundary goes with --router static"),
    (["--segments", "2", "--router", "static", "--scope-boundary", "10.0.0.0/8"], "10.0.0.0/8 holds no multicast group"),
    (["--segments", "2", "--router", "static", "--scope-boundary", "239.0.0.0/33"], "not a prefix: '239.0.0.0/33'"),
    (["--ssh", "a", "b", "--segments", "2", "--router", "static"], "are for simulated hosts"),
]


def test_options():
    for argv, words in OPTIONS:
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            try:
                args = cli.arguments(argv)
            except SystemExit as e:
                assert isinstance(words, str) and e.code != 0 and words in said.getvalue(), (argv, said.getvalue())
                continue
        assert (args.router, args.scope_boundary) == ("static", words), (argv, "taken")


if __name__ == "__main__":
    lab.main_all(globals())
