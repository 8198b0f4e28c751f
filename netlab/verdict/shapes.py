"""The shapes a host's row and column make: what is wrong, and where to
look."""

import ipaddress
import itertools
import operator
import re
import socket

from netlab.base.probe import ERROR
from netlab.base.text import names, plural
from netlab.verdict import causes
from netlab.verdict.count import HEARD, LOSSY, NOT_HEARD, NOT_JOINED, NO_DATA

# The shapes of segments that hear only themselves, where the router
# between them, or the traffic's TTL, says why.
ROUTER_OFF, TTL_ENDS, BOUNDARY = "router off", "TTL ends at the router", "scope boundary"
ROUTED = (ROUTER_OFF, TTL_ENDS, BOUNDARY)
# A host that joined the group from some sources only, by choice; and one
# whose own source-specific join failed.
NOT_JOINED_SHAPE, JOIN_FAILED = "some sources not joined", "source join failed"
# The codes Wine gives for an IPv4 source-specific join.
ERROR_10022_OR_42 = re.compile(r"WSAGetLastError 100(22|42)\b")
# A pair in one of these states passed, or was never asked to.
PASSED = (HEARD, NOT_JOINED)
# A host with one of these shapes explains the missing pairs of its column,
# or of its row.
SENDER_SHAPES = ("no data", "starting", "sends fail", "isolated", "send side", "partition", "settling") + ROUTED
RECEIVER_SHAPES = ("no data", "starting", "own firewall", "isolated", "receive side", "partition", "settling",
                   "flooded", "queue full", JOIN_FAILED) + ROUTED


class Path:
    """What is known of the way between the hosts beyond the matrix: the
    group the probes send to and their TTL; and where the lab built the
    router between two segments, whether it forwards the group
    ("forwarding") or not ("off"), the scope boundaries it keeps, and each
    segment's host addresses."""

    def __init__(self, group="234.5.6.7", ttl=7, router=None, boundaries=(), segments=()):
        self.group, self.ttl, self.router = group, ttl, router
        self.boundaries = list(boundaries)
        self.segments = [sorted(segment) for segment in segments]

    def __eq__(self, other):
        return isinstance(other, Path) and vars(self) == vars(other)

    def boundary(self):
        """The first boundary the group is inside, or None; a link's own
        groups are inside the link's scope wherever a router is."""
        group = ipaddress.ip_address(self.group)
        if link_scoped(self.group):
            return "the link-local scope (%s)" % ("224.0.0.0/24" if group.version == 4 else "ff02::/16")
        for prefix in self.boundaries:
            network = ipaddress.ip_network(prefix, strict=False)
            if network.version == group.version and group in network:
                return prefix
        return None


def link_scoped(group):
    """Whether a group is a link's own, which no router forwards:
    224.0.0.0/24, or an IPv6 group of interface- or link-local scope
    (ff01::, ff02::, with any flags)."""
    address = ipaddress.ip_address(group)
    if address.version == 4:
        return address in ipaddress.ip_network("224.0.0.0/24")
    return address.packed[1] & 0x0f <= 2


def describe_all(report, before=None):
    """Each host's state and line: first the shapes that a row or column
    makes as a whole, then the single pairs that no shape explains.
    before: the report shown last, whose lines stand where they can (see
    Described)."""
    kept = before.described if before is not None and comparable(report, before) else None
    live = Live(report)
    changed = taken_over(report, before, live) if kept else None
    if changed is None:
        kept = None
    rows, dirty = changed or (set(), set())
    keys = {c.name: line_key(report, c) for c in report.consoles}
    fresh = [c for c in report.consoles if not kept or report.dead[c.name] or c.name in dirty
             or keys[c.name] != kept.keys[c.name]]
    own = dict(kept.own) if kept else {}
    for c in fresh:
        own[c.name] = (("settling", "settling: %s; its cells show what it showed before" % report.settling[c.name])
                       if c.name in report.settling else shape_of(report, c, live))
    if kept and kinds(own) != kinds(kept.own):
        # A host's shape changed: every line may name it.
        return describe_all(report)
    shapes = dict(own)
    found = kept.causes if kept and not rows else find_causes(report, live, shapes)
    for name, kind in found.items():
        state, line = CAUSES[kind]
        console = next(c for c in live.hosts if c.name == name)
        line %= console.traffic.words
        shapes[name] = state, line + forged_note(report, console) + notes_of(console)
    judged = Judged(report, shapes)
    if kept and (found != kept.causes or judged.names() != kept.judged):
        return describe_all(report)
    lines = dict(kept.lines) if kept else {}
    for c in fresh if kept else report.consoles:
        lines[c.name] = shapes[c.name] or pairs_line(report, c, shapes, judged, live)
    lines.update((name, shapes[name]) for name in found)
    report.described = Described(keys, own, found, live, judged, lines)
    return {c.name: lines[c.name] for c in report.consoles}


class Described:
    """What describe_all worked out, for the report after it. Where the
    hosts are those of the report before and nothing hides a pair, a
    host's line changes only with its own console (its notes, its sends),
    its row or its column, or with the hosts' shapes, the causes found and
    the hosts whose pairs a line may name; the lines of the others stand."""

    def __init__(self, keys, own, causes, live, judged, lines):
        self.keys = keys
        self.own = own
        self.causes = causes
        self.short = live.short
        self.judged = judged.names()
        self.lines = lines


def line_key(report, console):
    """What a host's line reads of its console beyond its row and column."""
    _, cycles = report.windows[console.name]
    return notes_of(console), console.address, console.error, any(not c.sent for c in cycles)


def kinds(shapes):
    return {name: shape and shape[0] for name, shape in shapes.items()}


def hidden_anywhere(report):
    return bool(report.settling or any(report.flooded.values()) or any(report.full.values())
                or any(report.forgers.values()))


def comparable(report, before):
    """Whether the report's hosts and columns are those of the report
    before, each giving data or not as it did, with nothing that hides a
    pair and no host greeting from another link in either."""
    if getattr(before, "described", None) is None or report.live != before.live or before.away:
        return False
    if report.path != before.path or report.path.segments:
        # Behind the lab's router a host's shape is a matter of every row.
        return False
    if len(report.consoles) != len(before.consoles) or report.addresses != before.addresses:
        return False
    if any(a is not b or bool(report.dead[a.name]) != bool(before.dead[a.name])
           for a, b in zip(report.consoles, before.consoles)):
        return False
    return not hidden_anywhere(report) and not hidden_anywhere(before)


def taken_over(report, before, live):
    """What the report takes of the report before: the rows that changed
    and the hosts whose row or column did, or None where the lines all
    depend on them (a host isolated, a partition, a host greeting from
    another link)."""
    kept = before.described
    rows = {c.name for c in report.consoles if report.rows[c.name] is not before.rows[c.name]}
    if not rows:
        live.short = kept.short
        report.away, report.groups = before.away, before.groups
        report._columns = dict(before._columns)
        return rows, set()
    if "isolated" in kinds(kept.own).values():
        # Whether every host is isolated is a matter of every row.
        return None
    columns = set()
    for name in rows:
        old, new = before.rows[name], report.rows[name]
        columns.update(address for address, state in new.items() if old.get(address) != state)
    dirty = rows | {c.name for c in report.consoles if c.address in columns}
    report._columns = {address: cells for address, cells in before._columns.items() if address not in columns}
    if kept.short is not None:
        # A row that did not change hears all as it did.
        short = {c.name for c in kept.short}
        live.short = [c for c in live.hosts if (not live.hears_all(c) if c.name in rows else c.name in short)]
    report.away = away(report, live.hosts)
    if report.away:
        return None
    report.groups = partition(report, live.hosts) or {}
    if report.groups or before.groups:
        return None
    return rows, dirty


# What a host that is one of several causes shows.
CAUSES = {
    causes.DEAF: ("receive side", "hears nobody else, though others hear it: the group does not reach it (its "
                  "firewall's input, or a snooping switch that no longer forwards the group to it: its %(membership)s "
                  "filtered, tcpdump -ni IF %(capture)s)"),
    causes.MUTE: ("send side", "nobody hears it, though it hears others: its greetings do not get out (the route for "
                  "%(groups)s, its firewall's output, the switch)"),
    causes.CUT: ("isolated", "isolated: hears nobody else and nobody hears it (its link, or the switch port)"),
}


def find_causes(report, live, shapes):
    """Where the hosts' own shapes leave missing pairs, the fewest causes
    that account for them, by host name: a host whose row or column is
    missing as a whole gets the line of its cause, so that no other host is
    blamed for the pairs it makes."""
    if not report.pair_states()[NOT_HEARD]:
        return {}
    hosts = [c for c in live.hosts if c.address]
    given = {name for name, shape in shapes.items() if shape}
    return causes.explain(report, hosts, given)


def having(hosts, cells, state):
    """The hosts, in order, whose cell (cells follow the hosts) is state."""
    return list(itertools.compress(hosts, map(operator.eq, cells, itertools.repeat(state))))


def cells_of(row, hosts):
    """A receiver's cells for the hosts as senders, in their order."""
    return list(map(row.get, [c.address for c in hosts], itertools.repeat(NO_DATA)))


class Live:
    """The hosts that give data, with their names and addresses."""

    def __init__(self, report):
        self.report = report
        self.hosts = [c for c in report.consoles if not report.dead[c.name]]
        self.names = [c.name for c in self.hosts]
        self.addresses = [c.address for c in self.hosts if c.address]
        self.clear = {}
        self.short = None

    def hears_all(self, console):
        row = self.report.row(console)
        cells = list(map(row.get, self.addresses))
        return cells.count(HEARD) + cells.count(NOT_JOINED) == len(self.addresses)

    def heard_all_round(self, console):
        """Whether the host hears every host that gives data and each of
        them hears it: the line of most hosts, worked out at once. Its
        column is read only in the rows that miss someone: a row that hears
        every host hears this one."""
        if console.name not in self.clear:
            if self.short is None:
                self.short = [c for c in self.hosts if not self.hears_all(c)]
            rows = self.report.rows
            self.clear[console.name] = bool(console.address) and console.address in self.report.live_addresses \
                and self.hears_all(console) and all(rows[c.name].get(console.address) in PASSED for c in self.short)
        return self.clear[console.name]


class Judged:
    """The hosts whose pairs a host's line may name, worked out once for
    all the lines: as senders, those whose shape explains none of their
    column; as receivers, those whose shape explains none of their row."""

    def __init__(self, report, shapes):
        kind = {name: (shape or ("",))[0] for name, shape in shapes.items()}

        def deaf(host):
            # A host whose sends fail may be blocked both ways.
            return kind[host.name] == "sends fail" and not any(
                report.get(host, c) == HEARD for c in report.consoles if c is not host)
        self.kind = kind
        self.senders = [c for c in report.consoles if kind[c.name] not in SENDER_SHAPES]
        self.receivers = [c for c in report.consoles if kind[c.name] not in RECEIVER_SHAPES and not deaf(c)]
        self.receiver_names = [c.name for c in self.receivers]
        self.shaped = [c for c in report.consoles if kind[c.name]]

    def names(self):
        return [c.name for c in self.senders], self.receiver_names


def shape_of(report, console, live):
    why = report.dead[console.name]
    notes = notes_of(console)
    if why and why.startswith("waiting"):
        # Not an outage before its own time is up.
        return "starting", console.starting(report.now) + notes
    if why:
        return "no data", "no data: " + why + notes
    begin, cycles = report.windows[console.name]
    if report.flooded.get(console.name):
        senders = [a for a, _ in console.foreign.most_common(3)]
        return "flooded", ("flooded: its drains show up to %d other datagrams a cycle, from %s, so greetings are lost "
                           "in the flood and its pairs cannot be judged until it ends (who sends them: tcpdump -ni "
                           "IF udp port %d)" % (report.flooded[console.name], names(senders), console.traffic.port))
    if report.full.get(console.name):
        here = rmem_max() if console.local else ""
        return "queue full", ("the receive queue is full: each drain holds about %d greetings, and the rest are "
                              "dropped; raise net.core.rmem_max (sysctl -w net.core.rmem_max=4194304%s) and start "
                              "its probe again" % (report.full[console.name], here) + notes)
    if console.address is None:
        notes += "; its own address was not learned, so no column is its own"
    if console.failed_joins():
        return JOIN_FAILED, join_failed(console) + notes
    if any(not c.sent for c in cycles):
        deaf = not any(report.get(console, c) == HEARD for c in report.consoles if c is not console)
        return "sends fail", ("its sends fail: %s%s%s" % (console.error or "Packet failed to be sent",
                                                         send_hint(console), "; and it hears nobody" if deaf else "")
                              + notes)
    hosts = live.hosts
    blind = blind_to(report, console, hosts)
    notes = forged_note(report, console) + notes
    if not blind and live.heard_all_round(console):
        return no_shape(report, console, hosts)
    others = [c for c in hosts if c is not console and c.name not in blind]
    # Its row and its column: what it hears of each, and what each hears of it.
    row, column = report.row(console), report.column(console.address)
    unknown = []
    if NO_DATA in map(row.get, live.addresses, itertools.repeat(NO_DATA)) or (
            console.address and NO_DATA in map(column.__getitem__, live.names)):
        unknown = [c.name for c in hosts if c.name not in blind and (
            (c.address and row.get(c.address, NO_DATA) == NO_DATA) or (console.address and column[c.name] == NO_DATA))]
    if unknown and report.live:
        return "settling", "settling: too early to judge its pairs with %s since the last change" % names(unknown) \
            + notes
    if unknown:
        return "starting", "too early to judge its pairs with %s" % names(unknown) + notes
    # A pair whose source its receiver did not join says nothing of the
    # network: the senders it joined, and the receivers that joined it.
    senders = [c for c in others if row.get(c.address) != NOT_JOINED]
    receivers = [c for c in others if column[c.name] != NOT_JOINED] if console.address else others
    heard = cells_of(row, senders)
    said = list(map(column.__getitem__, [c.name for c in receivers])) if console.address else []
    hears = having(senders, heard, HEARD)
    heard_by = having(receivers, said, HEARD) if console.address else []
    # A lossy pair still passes some greetings: not a shape of "nobody".
    reached = hears or having(senders, heard, LOSSY)
    reaches = heard_by or (having(receivers, said, LOSSY) if console.address else [])
    elsewhere = other_address(report, console, hosts)
    if elsewhere and not reaches:
        addresses, group = elsewhere
        where = addresses[0] if len(addresses) == 1 else "%s or %s (addresses of no host, which only %s hear)" % (
            ", ".join(addresses[:-1]), addresses[-1], names(c.name for c in group))
        return ("isolated" if not reached else "send side"), (
            "greets from %s, not from its own %s, and nobody hears it: its group traffic leaves by another link "
            "(ip route get %s: a route for %s or a default route there); pin its name to %s in "
            "/etc/hosts and start it again" % (where, console.address, console.traffic.group,
                                               console.traffic.words["groups"], console.address) + notes)
    # Hosts whose traffic leaves by another link have lines of their own.
    gone = {name for name in report.away if name != console.name}
    hosts = [c for c in hosts if c.name not in gone]
    others = [c for c in others if c.name not in gone]
    senders = [c for c in senders if c.name not in gone]
    receivers = [c for c in receivers if c.name not in gone]
    hears = [c for c in hears if c.name not in gone]
    heard_by = [c for c in heard_by if c.name not in gone]
    if report.get(console, console) == NOT_HEARD and not hears:
        return "own firewall", ("hears not even itself: its own firewall drops the group; allow UDP port %d "
                                "in (nft list ruleset)" % console.traffic.port + notes)
    if not others:
        return None
    segment = segment_apart(report, console, hosts)
    if segment and routed(report.path, segment):
        state, why = routed(report.path, segment)
        return state, ("hears only its own segment (%s), and is heard only there: %s"
                       % (names(c.name for c in segment), why) + notes)
    if not senders and not receivers:
        return None
    if not reached and not reaches and all_isolated(report, hosts):
        return "isolated", ("isolated, as is every host: each hears only itself, so the network drops the group (a "
                            "snooping switch whose querier went away, a switch or cloud network that drops "
                            "multicast); if unicast ping works, multicast is blocked in the network, if not, it "
                            "is a link or VLAN problem" + notes)
    if not reached and not reaches:
        return "isolated", "isolated: hears nobody else and nobody hears it (its link, or the switch port)" + notes
    if not reached and senders and receivers and len(heard_by) == len(receivers):
        return "receive side", ("hears nobody else, but all hear it: the group does not reach it (its firewall's "
                                "input, or a snooping switch that no longer forwards the group to it: its "
                                "%(membership)s filtered, tcpdump -ni IF %(capture)s)" % console.traffic.words + notes)
    if not reaches and receivers and len(hears) == len(senders):
        return "send side", ("nobody hears it, though it hears all: its greetings do not get out (the route "
                             "for %s, its firewall's output, the switch)" % console.traffic.words["groups"] + notes)
    group = partition_group(report, console, hosts)
    if group and routed(report.path, group):
        state, why = routed(report.path, group)
        return state, ("hears only its group of %d (%s), and only they hear it: %s"
                       % (len(group), names(c.name for c in group), why) + notes)
    if group:
        return "partition", ("hears only its group of %d (%s), and only they hear it: a router between the "
                             "groups without multicast routing, or a VPN" % (len(group), names(c.name for c in group))
                             + notes)
    return None


def segment_apart(report, console, hosts):
    """The hosts of the console's segment, where the lab's segments each
    hear all of themselves and nothing of the other, however few hosts
    each has; otherwise None. Worked out once a report."""
    if len(report.path.segments) < 2:
        return None
    if report.apart is None:
        report.apart = segments_apart(report, hosts)
    return report.apart.get(console.name)


def segments_apart(report, hosts):
    segment = {address: n for n, addresses in enumerate(report.path.segments) for address in addresses}
    if len(hosts) < 2 or any(c.address not in segment for c in hosts):
        return {}
    for receiver in hosts:
        row = report.row(receiver)
        if any(row.get(c.address) != (HEARD if segment[c.address] == segment[receiver.address] else NOT_HEARD)
               for c in hosts):
            return {}
    if len({segment[c.address] for c in hosts}) < 2:
        return {}
    return {c.name: [h for h in hosts if segment[h.address] == segment[c.address]] for c in hosts}


def routed(path, group):
    """Where a group of hosts that hear only each other is a segment behind
    a router, or the TTL cannot pass one: the shape and why, else None."""
    if path.segments and sorted(c.address for c in group) not in path.segments:
        return None
    if path.router == "off":
        return ROUTER_OFF, ("the router between the segments does not forward the group: its static route for %s "
                            "is gone (router on gives it back)" % path.group)
    if path.ttl <= 1:
        return TTL_ENDS, ("the traffic's %s %d ends at the %s: it is not forwarded past its own segment; raise --ttl"
                          % ("hop limit" if ":" in path.group else "TTL", path.ttl,
                             "router" if path.router else "first router between them"))
    if path.router and path.boundary():
        return BOUNDARY, ("the router keeps %s inside its segment: %s is a scope boundary there; pick a group "
                          "outside it, or lift the boundary on the router" % (path.group, path.boundary()))
    return None


def no_shape(report, console, hosts):
    """The shape of a host that hears all and that all hear: none. What
    the report works out once, from the first host that asks, is asked for
    as shape_of would have."""
    other_address(report, console, hosts)
    gone = {name for name in report.away if name != console.name}
    if report.groups is None and [c for c in hosts if c is not console and c.name not in gone]:
        partition_group(report, console, [c for c in hosts if c.name not in gone])
    return None


def blind_to(report, console, hosts):
    """The hosts whose pairs with this one cannot be judged: forged lines
    hid them, on its console or on theirs, a flood or a full queue fills
    its drains or theirs, or they settle after a change."""
    mine = report.forgers.get(console.name)
    if report.flooded.get(console.name) or report.full.get(console.name):
        return {c.name for c in hosts}
    if not (report.settling or any(report.flooded.values()) or any(report.full.values())
            or any(report.forgers.values())):
        # Nothing hides any pair: the common case, worked out at once.
        return set()
    row, column = report.row(console), report.column(console.address)

    def hidden(c):
        if c.name in report.settling or report.flooded.get(c.name) or report.full.get(c.name):
            return True
        if mine and row.get(c.address, NO_DATA) == NO_DATA:
            return True
        return bool(c is not console and report.forgers.get(c.name) and console.address
                    and column.get(c.name, NO_DATA) == NO_DATA)
    return {c.name for c in hosts if hidden(c)}


def forged_note(report, console):
    senders = [s for s in report.forgers.get(console.name) or () if s]
    if not report.forgers.get(console.name):
        return ""
    proven = [s for s in report.proven.get(console.name) or () if s]
    if proven:
        return ("; forged lines in its console from %s: a datagram to UDP port %d printed lines of its own, so "
                "the drains that hold them are no evidence" % (names(proven), console.traffic.port))
    probes = [s for s in senders if s in console.strangers]
    if probes:
        return ("; another probe greets from %s: what its drains show after that greeting is unconfirmed"
                % names(probes))
    return ("; foreign datagrams in its console from %s: what its drains show after them is unconfirmed"
            % names(senders))


def pairs_line(report, console, shapes, judged, live):
    """The pairs of a host that no shape explains."""
    notes = forged_note(report, console) + notes_of(console)
    if console.address is None:
        notes += "; its own address was not learned, so no column is its own"
    others = [c for c in report.consoles if c is not console]
    row = report.row(console)
    clear = live.heard_all_round(console)
    # Most hosts, at a thousand of them, hear all round: their column is
    # read only where it may tell something.
    column = {} if clear and not report.forgers.get(console.name) else report.column(console.address)
    missing_from = missing_to = lossy_from = []
    if not clear:
        heard = cells_of(row, judged.senders)
        said = list(map(column.__getitem__, judged.receiver_names)) if console.address else []
        missing_from = [c.name for c in having(judged.senders, heard, NOT_HEARD) if c is not console]
        missing_to = [c.name for c in having(judged.receivers, said, NOT_HEARD) if c is not console]
        lossy_from = [c.name for c in having(judged.senders, heard, LOSSY) if c is not console]
    parts = []
    if report.get(console, console) == NOT_HEARD:
        parts.append("does not hear itself")
    if missing_from:
        parts.append("does not hear " + names(missing_from))
    if missing_to:
        parts.append("is not heard by " + names(missing_to))
    if lossy_from:
        parts.append("loses greetings from " + names(lossy_from))
    unjoined = [c.name for c in report.consoles if c.address and row.get(c.address) == NOT_JOINED]
    if parts:
        state = "lossy" if parts == ["loses greetings from " + names(lossy_from)] else "missing pairs"
        return state, "; ".join(parts) + unjoined_note(report, console, unjoined, "; ") + notes
    if report.forgers.get(console.name) and (NO_DATA in row.values() or console.address and NO_DATA in column.values()):
        # Foreign lines left a pair of it without a clean drain.
        return ("forged lines" if report.proven.get(console.name) else "unconfirmed"), notes[2:]
    blind = blind_to(report, console, report.consoles)
    if blind:
        explained = [c.name for c in others if judged.kind[c.name] or c.name in blind]
    else:
        explained = [c.name for c in judged.shaped if c is not console]
    if explained:
        # Its own pairs with those hosts are missing all the same: not ok,
        # though another host's line says why. The hosts that give no data
        # have no cells but "no data".
        flagged = False
        if not clear:
            heard = cells_of(row, others)
            said = list(map(column.__getitem__, [c.name for c in others])) if console.address else []
            flagged = any(state in heard or state in said for state in (NOT_HEARD, LOSSY))
        return "explained" if flagged else "ok", "hears and is heard by all but %s, which %s" % (
            names(explained), "has a line of its own" if len(explained) == 1 else "have lines of their own") \
            + unjoined_note(report, console, unjoined, "; ") + notes
    if unjoined:
        return NOT_JOINED_SHAPE, unjoined_note(report, console, unjoined) + notes
    return "ok", "hears all %d, heard by all %d" % (len(others) + 1, len(others) + 1) + notes


# The headline's name for every host isolated at once: the network drops
# the group.
ALL_ISOLATED = "every host hears only itself"
OTHER_LINK = "greets from another link"


def headline(report, console):
    """The name of a host's shape in the headline, as the README's table
    ("When nothing arrives") has a row for it: isolated and send side split
    by their causes, which the table treats apart."""
    state = report.lines[console.name][0]
    hosts = [c for c in report.consoles if not report.dead[c.name]]
    if state in ("isolated", "send side") and other_address(report, console, hosts):
        return OTHER_LINK
    if state == "isolated" and all_isolated(report, hosts):
        return ALL_ISOLATED
    return state


def other_address(report, console, hosts):
    """The addresses a host greets from where that is not its own, and the
    hosts that greet so with it: the senders that match no host which only
    this host and its fellows hear, one for each, while none hears its own
    address. Worked out once a report."""
    if report.away is None:
        report.away = away(report, hosts)
    return report.away.get(console.name)


def away(report, hosts):
    found = {}
    foreign = [c for c in report.columns if c.console is None]
    for console in hosts:
        if not console.address or report.get(console, console) != NOT_HEARD:
            continue
        mine = [c for c in foreign if report.get(console, c) == HEARD]
        if not mine:
            continue
        group = [h for h in hosts if any(report.get(h, c) == HEARD for c in mine)]
        theirs = [c for c in foreign if any(report.get(h, c) == HEARD for h in group)]
        if len(theirs) == len(group) and all(h.address and report.get(h, h) == NOT_HEARD for h in group):
            found[console.name] = (sorted((c.address for c in theirs), key=socket.inet_aton), group)
    return found


def all_isolated(report, hosts):
    return len(hosts) > 1 and not any(report.get(r, s) == HEARD for r in hosts for s in hosts if r is not s)


def partition_group(report, console, hosts):
    """The host's group, where the hosts fall into two or more groups of two
    or more that hear only each other; otherwise None. The groups are worked
    out once a report."""
    if report.groups is None:
        report.groups = partition(report, hosts) or {}
    mine = report.groups.get(console.name)
    if not mine or len(mine) < 2:
        return None
    return [c for c in hosts if c.name in mine]


def partition(report, hosts):
    if any(not c.address for c in hosts):
        return None
    names, addresses = [c.name for c in hosts], [c.address for c in hosts]
    for host in hosts:
        row = report.row(host)
        hears = list(map(row.get, addresses)).count(HEARD)
        heard = list(map(report.column(host.address).__getitem__, names)).count(HEARD)
        # Groups hear only each other, and each itself; a host that hears
        # all and that all hear is of every host's group: one group.
        if row.get(host.address) != HEARD or hears != heard or hears == len(hosts):
            return None
    rows = report.rows
    heard = {c.name: {s.name for s in hosts if rows[c.name].get(s.address) == HEARD} for c in hosts}
    groups = {c.name: frozenset(s for s in heard[c.name] if c.name in heard[s]) | {c.name} for c in hosts}
    if len({g for g in groups.values() if len(g) > 1}) < 2:
        return None
    for host in hosts:
        mine = groups[host.name]
        if heard[host.name] != mine or any(groups[name] != mine for name in mine):
            return None
    return groups


def join_failed(console):
    """The line of a host whose own source-specific joins failed."""
    failed = console.failed_joins()
    group = console.traffic.group
    if len(failed) == 1:
        line = "its (%s, %s) join failed: %s" % (failed[0][0], group, failed[0][1] or "no reason given")
    else:
        line = "its joins of %s from %s failed: %s" % (group, names([s for s, _ in failed], 4),
                                                      failed[0][1] or "no reason given")
    line += "; it does not hear those sources, which says nothing of the network"
    if console.windows and ":" not in group and any(ERROR_10022_OR_42.search(why) for _, why in failed):
        line += ("; under Wine IPv4 source-specific joins fail (Wine hands Windows' ip_mreq_source to Linux "
                 "unchanged, which reads its source as the interface), while real Windows takes them")
    return line


def unjoined_note(report, console, unjoined, lead=""):
    """What a host's line says of the sources it did not join: by choice,
    the pairs are no fault."""
    if not unjoined:
        return ""
    joined = console.joined()
    chosen = [c.name for c in report.consoles if c.address in joined]
    return "%sjoined %s from %s only: does not hear %s, whose sources it did not join" % (
        lead, console.traffic.group, names(chosen) if chosen else "no host", names(unjoined))


def rmem_max():
    """This machine's cap on a socket's queue, which its simulated hosts
    share, where it can be read."""
    try:
        with open("/proc/sys/net/core/rmem_max") as f:
            return "; it is %d" % int(f.read())
    except (OSError, ValueError):
        return ""


def send_hint(console):
    code = ERROR.match(console.error).group(1) if console.error and ERROR.match(console.error) else None
    return {"10013": ": its firewall's output drops the group (nft list ruleset)",
            "10051": ": no route for the group (ip route get %s)" % console.traffic.group,
            "10065": ": no route for the group (ip route get %s)" % console.traffic.group,
            "10049": ": its interface is gone"}.get(code, "")


def notes_of(console):
    notes = ""
    if console.join not in (None, "done"):
        notes += "; its join failed: %s%s" % (console.join, " (%s)" % console.join_error if console.join_error else "")
    if console.foreign:
        notes += "; also got %s (not greetings) from %s" % (
            plural(console.foreign.total(), "other datagram"), names(console.foreign))
    return notes
