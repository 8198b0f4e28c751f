"""Who hears whom: each host's console, read line by line as it arrives,
and the matrix, the per-host shapes, the timeline and the verdict made from
all of them.

Only the probe's own fixed lines, the lab's own markers and, before the
probe starts, the messages of ssh and the remote shell are read. A greeting
is exactly `Received packet from A: "Hello World!"`; any other payload is a
foreign datagram and never counts as one.

The count rule. A receiver's cycle begins with its send line and drains its
socket about 100 ms later; the drain shows what arrived since the drain
before. Cycles drift across each other, so K drains may hold K-1 to K+1
greetings from one sender. The rule therefore counts, for each pair, the
sender's own send lines that fall well inside the receiver's window (more
than SLACK seconds from either edge) and asks for at least that many of its
greetings in the window's drains: a healthy pair is never flagged, however
the phases lie, and a sender that went quiet or started late is "no data"
rather than "not heard". A receiver may miss its first whole cycle while a
snooping switch learns it: a pair heard in full from then on is heard. All
times are the lab's own clock, taken as each line arrives.
"""

import bisect
import collections
import json
import re
import time

HEARD, LOSSY, NOT_HEARD, NO_DATA = "heard", "lossy", "not heard", "no data"
CELL = {HEARD: "+", LOSSY: "~", NOT_HEARD: "X", NO_DATA: "?"}

CYCLE = 3.1
# A send this close to either edge of a window may land on either side.
SLACK = 0.5
# The probe prints nothing between its drain and its next send, three
# one-second waits later; a drain followed by this much quiet is complete.
QUIET = 1.0
# A running console that shows nothing for longer than about two cycles.
FROZEN = 2 * CYCLE + 0.5
LIVE_CYCLES = 4

# The lab's own lines start with an escape that the probe never prints: it
# shows every control byte of a payload as text, so a datagram cannot forge
# them.
MARK = "\x1b[0m"
MARK_ADDRESS = MARK + "mcprobe-lab: own address "
MARK_ENDED = MARK + "mcprobe-lab: ended, status "

PORT_LINE = "Using UDP port 15, press any key to exit"
JOIN = "Attempting to join multicast group 234.5.6.7... "
SENT = "Multicast sent to group 234.5.6.7"
SEND_FAILED = "Packet failed to be sent"
NOTHING = "No packets received"
DRAIN_FAILURES = ("ioctlsocket failed", "Packet arrived, but failed to be received")
START_FAILURES = ("Failed to start winsock", "Failed to create socket", "Failed to bind socket")
RECEIVED = re.compile(r'Received packet from (\d{1,3}(?:\.\d{1,3}){3}): "(.*)$')
ERROR = re.compile(r"WSAGetLastError (\d+)(.*)$")
ADDRESS = re.compile(r"\d{1,3}(?:\.\d{1,3}){3}$")
GREETING = 'Hello World!"'


class Cycle:
    """One cycle of a host's probe: its send, then its drain."""

    def __init__(self, start, sent):
        self.start = start
        self.sent = sent
        self.drain = None
        self.last = start
        self.greetings = collections.Counter()


class Console:
    """What one host's console has shown, parsed as it arrives."""

    def __init__(self, name, address=None, created=None):
        self.name = name
        self.address = address
        self.address_note = None
        self.created = time.monotonic() if created is None else created
        self.partial = b""
        self.tail = collections.deque(maxlen=8)
        self.messages = collections.deque(maxlen=4)
        self.last_seen = None
        self.started = None
        self.join = None
        self.join_error = None
        self.start_failure = None
        self.error = None
        self.context = None
        self.cycles = []
        self.sends = []
        # Old cycles go; the interval of the first one kept begins where
        # the last one dropped drained.
        self.keep = 64
        self.base = None
        self.foreign = collections.Counter()
        # The greeting last counted, with its cycle, until the next line
        # shows that its payload ended there.
        self.open_greeting = None
        self.ended = None
        self.reason = None
        self.failure = None

    def feed(self, data, now):
        """Takes bytes as they came; gives the whole lines among them."""
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        if len(self.partial) > 4096:
            lines.append(self.partial)
            self.partial = b""
        text = [line.decode("utf-8", "replace").rstrip("\r") for line in lines]
        for line in text:
            self.take(line, now)
        return text

    def take(self, line, now):
        self.last_seen = now
        if line.strip():
            self.tail.append(line)
        if line.startswith(MARK):
            self.take_mark(line[len(MARK):], now)
        elif self.ended is not None:
            return
        elif self.started is None:
            self.take_before_start(line, now)
        else:
            self.take_running(line, now)

    def take_mark(self, line, now):
        if line.startswith("mcprobe-lab: own address ") and self.started is None:
            found = line.split()[3:]
            if found and ADDRESS.match(found[0]):
                self.address = found[0]
                self.address_note = " ".join(found[1:]) or None
            else:
                self.address_note = "could not be learned"
        elif line.startswith("mcprobe-lab: ended, status "):
            status, _, reason = line[len("mcprobe-lab: ended, status "):].partition(": ")
            self.ended = (now, int(status) if status.isdigit() else None)
            self.reason = reason.strip() or None

    def take_before_start(self, line, now):
        if line == PORT_LINE:
            self.started = now
        elif line in START_FAILURES:
            self.start_failure = line
            self.context = "start"
        elif ERROR.match(line) and self.context == "start":
            self.take_error(line, now)
        elif line.strip():
            self.messages.append(line.strip())

    def take_error(self, line, now):
        code, rest = ERROR.match(line).groups()
        text = "WSAGetLastError " + code + (rest if rest.startswith(": ") else "")
        if self.context == "start":
            self.error = text
        elif self.context == "join":
            self.join_error = text
        elif self.context == "send":
            self.error = text
        self.context = None
        if rest and not rest.startswith(": "):
            # Without a text of its own the report leaves the line open.
            self.take(rest, now)

    def take_running(self, line, now):
        # A payload with a line end in it can make its first line look like
        # a greeting; the probe itself follows a greeting with none but
        # these lines.
        opened, self.open_greeting = self.open_greeting, None
        if opened and not (RECEIVED.match(line) or line in (SENT, SEND_FAILED) + DRAIN_FAILURES):
            self.take_back(*opened)
        if line.startswith(JOIN):
            rest = line[len(JOIN):]
            self.join = "done" if rest == "done" else rest or None
            self.context = "join" if rest.startswith("Failed") else None
        elif line == "FAILED" and self.join not in (None, "done"):
            self.join = self.join + " FAILED"
        elif line == SENT or line == SEND_FAILED:
            self.cycles.append(Cycle(now, line == SENT))
            self.sends.append(now)
            if len(self.cycles) > self.keep:
                dropped = self.cycles.pop(0)
                self.base = dropped.drain or dropped.start
                del self.sends[:len(self.sends) - 2 * self.keep]
            self.context = None if line == SENT else "send"
            if line == SENT:
                self.error = None
        elif ERROR.match(line):
            self.take_error(line, now)
        elif self.cycles:
            self.take_drain(line, now)

    def take_drain(self, line, now):
        cycle = self.cycles[-1]
        found = RECEIVED.match(line)
        if found:
            if found.group(2) == GREETING:
                cycle.greetings[found.group(1)] += 1
                self.open_greeting = (cycle, found.group(1))
            else:
                self.foreign[found.group(1)] += 1
        elif line != NOTHING and line not in DRAIN_FAILURES:
            return
        if cycle.drain is None:
            cycle.drain = now
        cycle.last = now

    def take_back(self, cycle, address):
        """A greeting that was the first line of a longer payload: a
        foreign datagram after all."""
        cycle.greetings[address] -= 1
        if not cycle.greetings[address]:
            del cycle.greetings[address]
        self.foreign[address] += 1

    # What the console says about the host as a whole.

    def complete_cycles(self, now):
        """The cycles whose drain is over: a later cycle began, or the
        drain was followed by quiet."""
        done = self.cycles[:-1]
        if self.cycles:
            last = self.cycles[-1]
            if last.drain is not None and now - last.last >= QUIET:
                done = self.cycles
        return done

    def silent_for(self, now):
        return now - (self.last_seen if self.last_seen is not None else self.created)

    def no_data(self, now):
        """Why the host gives no data, or None while it does."""
        if self.failure:
            return self.failure
        if self.ended is not None:
            return self.ended_reason()
        if self.started is None:
            return "no output from it for %d s" % self.silent_for(now) if self.silent_for(now) > FROZEN \
                else "waiting for its probe"
        if self.silent_for(now) > FROZEN:
            return "nothing from it for %d s: the host, or the path to it, went away" % self.silent_for(now)
        return None

    def ended_reason(self):
        status = self.ended[1]
        if self.start_failure:
            return start_failure_reason(self.start_failure, self.error)
        said = "; ".join(self.messages)
        # A shell that finds no such command ends with 127, whatever it
        # says: bash says "No such file or directory" for a path.
        if "not found" in said or (status == 127 and self.started is None):
            return "the probe was not found (%s): install it, give --command its path, or let --copy bring one" % said
        if status == 126 and self.started is None:
            return "the probe could not be run (%s): it, or a folder above it, is closed to this user" % said
        if self.started is None:
            why = self.reason or said or "no message"
            return "its session ended before the probe started (status %s): %s" % (status, hint(why))
        if self.reason and status != 0:
            return "its session ended (status %s): %s" % (status, hint(self.reason))
        return "its probe ended (status %s)" % status


HINTS = (("Host key verification failed", "a host not met before? --accept-new-host-keys takes its key"),
         ("Permission denied", "the lab logs in without asking: load the key into ssh-agent, or set IdentityFile"),
         ("Could not resolve hostname", "check the name, or give its address"),
         ("during banner exchange", "something takes the connection but never answers as sshd: a hung or "
          "overloaded sshd, or another program on the port"),
         ("timed out", "the host is down, or a firewall drops ssh"),
         ("not responding", "the host, or the path to it, went away"),
         ("Connection refused", "no sshd listens there"),
         ("No route to host", "the host is down, or not on this network"))


def hint(message):
    """ssh's message, with what to do about it where that is known."""
    for words, advice in HINTS:
        if words in message:
            return message + " (" + advice + ")"
    return message


def start_failure_reason(step, error):
    text = "%s%s" % (step, " (%s)" % error if error else "")
    code = ERROR.match(error).group(1) if error else None
    if code == "10013":
        return (text + ": port 15 needs root: use --command \"sudo mcprobe\", or give the binary "
                "the capability (setcap cap_net_bind_service=+ep PATH)")
    if code == "10048":
        return (text + ": port 15 is taken, perhaps by an earlier probe that still runs there; "
                "end it with: pkill -x mcprobe")
    return "the probe failed to start: " + text


class Column:
    """A sender: one of the hosts, or an address that matches none."""

    def __init__(self, address, console=None):
        self.address = address
        self.console = console

    @property
    def label(self):
        return self.console.name if self.console else self.address


def expected(sends, start, end):
    """The sends that fall well inside (start, end]."""
    return max(0, bisect.bisect_right(sends, end - SLACK) - bisect.bisect_right(sends, start + SLACK))


def judged(console, count, since):
    """How many of the last `count` cycles are judged. After a change made
    while the probe ran, the drain that straddles it may hold greetings from
    before it, so only the cycles after that drain are judged; the drain
    still counts among the `count`, so that the verdict comes `count`
    drains after the change."""
    if console.started is not None and since > console.started:
        return count - 1
    return count


def window(console, count, since, now):
    """The receiver's judged cycles among its last `count` complete ones,
    all with drain intervals that begin at or after `since`, and when that
    interval begins."""
    cycles = console.complete_cycles(now)
    starts = [console.base or console.started] + [c.drain or c.start for c in cycles[:-1]]
    eligible = [(begin, c) for begin, c in zip(starts, cycles) if begin >= since]
    count = judged(console, count, since)
    chosen = eligible[-count:] if count > 0 else []
    if not chosen:
        return None, []
    return chosen[0][0], [c for _, c in chosen]


def learned_late(receiver, begin, cycles, address):
    """A switch that snoops IGMP may learn a member that has just joined
    only at its next query (under IGMPv2 only one of the hosts that start
    together answers it), so a receiver may miss a sender's greetings for
    its first whole cycle. Where the window holds the receiver's start and
    the sender's first greeting came within that cycle, gives when the
    interval that held it began and how many greetings came from then on;
    otherwise None."""
    if receiver is None or receiver.base is not None or begin != receiver.started or len(cycles) < 3:
        return None
    starts = [begin] + [c.drain or c.start for c in cycles[:-1]]
    for index, start in enumerate(starts):
        if start > receiver.started + CYCLE + SLACK:
            return None
        if cycles[index].greetings.get(address):
            return start, sum(c.greetings.get(address, 0) for c in cycles[index:])
    return None


def cell(begin, cycles, counts, column, dead, receiver=None):
    """The count rule for one pair, given the greetings of the receiver's
    window by sender. A pair heard in full from some point in the
    receiver's first whole cycle on is heard; a sender never heard, or lost
    later, is still flagged."""
    if not cycles or dead:
        return NO_DATA
    heard = counts.get(column.address, 0)
    if column.console is None:
        if heard >= max(1, len(cycles) - 1):
            return HEARD
        return NOT_HEARD if heard == 0 else LOSSY
    end = cycles[-1].drain or cycles[-1].start
    due = expected(column.console.sends, begin, end)
    if heard >= max(due, 1):
        return HEARD
    late = learned_late(receiver, begin, cycles, column.address)
    if late and late[1] >= max(expected(column.console.sends, late[0], end), 1):
        return HEARD
    if due == 0:
        return NO_DATA
    return NOT_HEARD if heard == 0 else LOSSY


class Report:
    """The matrix and what it says, at one moment."""

    def __init__(self, consoles, now, cycles=LIVE_CYCLES, since=float("-inf"), needed=1):
        self.consoles = consoles
        self.now = now
        self.cycles = cycles
        self.dead = {}
        self.windows = {}
        counts = {}
        for console in consoles:
            begin, chosen = window(console, cycles, since, now)
            self.windows[console.name] = (begin, chosen)
            counts[console.name] = collections.Counter()
            for cycle in chosen:
                counts[console.name].update(cycle.greetings)
            why = console.no_data(now)
            short = judged(console, needed, since) - len(chosen)
            if not why and short > 0:
                why = ("it showed %d of %d cycles in time" % (needed - short, needed) if needed > 1
                       else "waiting for its first cycle")
            self.dead[console.name] = why
        by_address = {c.address for c in consoles if c.address}
        self.columns = [Column(c.address, c) for c in consoles if c.address]
        others = collections.OrderedDict()
        for console in consoles:
            for address in counts[console.name]:
                if address not in by_address:
                    others.setdefault(address, None)
        self.columns += [Column(address) for address in others]
        self.cells = {}
        self.groups = None
        for console in consoles:
            begin, chosen = self.windows[console.name]
            row_dead = self.dead[console.name] is not None
            for column in self.columns:
                sender_dead = column.console is not None and self.dead[column.console.name] is not None
                self.cells[console.name, column.address] = cell(begin, chosen, counts[console.name], column,
                                                                row_dead or sender_dead, console)
        self.lines = describe_all(self)

    def get(self, receiver, sender):
        """The cell of a receiving host and a sender: a column, or a host."""
        return self.cells.get((receiver.name, sender.address), NO_DATA)

    def host_columns(self):
        return [column for column in self.columns if column.console is not None]

    def hears(self, console, states=(HEARD,)):
        return [column for column in self.columns if self.get(console, column) in states]

    def heard_by(self, column, states=(HEARD,)):
        return [c for c in self.consoles if self.cells.get((c.name, column.address)) in states]

    def status(self):
        if any(self.dead.values()):
            return 2
        pairs = [self.get(r, s) for r in self.consoles for s in self.host_columns()]
        if any(state == NO_DATA for state in pairs):
            return 2
        return 1 if any(state != HEARD for state in pairs) else 0

    def verdict(self):
        hosts = len(self.consoles)
        status = self.status()
        if status == 0:
            return "full mesh: all %d hosts hear each other" % hosts
        missing = [(r, s) for r in self.consoles for s in self.host_columns() if self.get(r, s) == NOT_HEARD]
        lossy = [(r, s) for r in self.consoles for s in self.host_columns() if self.get(r, s) == LOSSY]
        parts = []
        dead = [c.name for c in self.consoles if self.lines[c.name][0] == "no data"]
        if dead:
            parts.append("no data from %s" % names(dead))
        if missing or lossy:
            parts.append("%d of %d pairs missing, %d lossy" % (len(missing), hosts * len(self.host_columns()),
                                                                len(lossy)))
        shapes = collections.OrderedDict()
        for console in self.consoles:
            state = self.lines[console.name][0]
            if state not in ("ok", "no data"):
                shapes.setdefault(state, []).append(console.name)
        parts += ["%s: %s" % (state, names(who)) for state, who in shapes.items()]
        return "not a full mesh: " + "; ".join(parts) if parts else "no verdict"


def names(items, most=6):
    items = list(items)
    shown = ", ".join(items[:most])
    return shown + (" and %d more" % (len(items) - most) if len(items) > most else "")


# A host with one of these shapes explains the missing pairs of its column,
# or of its row.
SENDER_SHAPES = ("no data", "sends fail", "isolated", "send side", "partition")
RECEIVER_SHAPES = ("no data", "own firewall", "isolated", "receive side", "partition")


def describe_all(report):
    """Each host's state and line: first the shapes that a row or column
    makes as a whole, then the single pairs that no shape explains."""
    shapes = {c.name: shape_of(report, c) for c in report.consoles}
    return {c.name: shapes[c.name] or pairs_line(report, c, shapes) for c in report.consoles}


def shape_of(report, console):
    why = report.dead[console.name]
    notes = notes_of(console)
    if why:
        return "no data", "no data: " + why + notes
    begin, cycles = report.windows[console.name]
    if console.address is None:
        notes += "; its own address was not learned, so no column is its own"
    if any(not c.sent for c in cycles):
        deaf = not any(report.get(console, c) == HEARD for c in report.consoles if c is not console)
        return "sends fail", ("its sends fail: %s%s%s" % (console.error or "Packet failed to be sent",
                                                         send_hint(console), "; and it hears nobody" if deaf else "")
                              + notes)
    hosts = [c for c in report.consoles if not report.dead[c.name]]
    others = [c for c in hosts if c is not console]
    unknown = [c.name for c in hosts if (c.address and report.get(console, c) == NO_DATA)
               or (console.address and report.get(c, console) == NO_DATA)]
    if unknown:
        return "no data", "too early to judge its pairs with %s" % names(unknown) + notes
    hears = [c for c in others if report.get(console, c) == HEARD]
    heard_by = [c for c in others if console.address and report.get(c, console) == HEARD]
    elsewhere = other_address(report, console, hosts)
    if elsewhere and not heard_by:
        return ("isolated" if not hears else "send side"), (
            "greets from %s, not from its own %s, and nobody hears it: its group traffic leaves by another link "
            "(ip route get 234.5.6.7: a route for 224.0.0.0/4 or a default route there); pin its name to %s in "
            "/etc/hosts and start it again" % (elsewhere, console.address, console.address) + notes)
    if report.get(console, console) == NOT_HEARD and not hears:
        return "own firewall", ("hears not even itself: its own firewall drops the group; allow UDP port 15 "
                                "in (nft list ruleset)" + notes)
    if not others:
        return None
    if not hears and not heard_by and all_isolated(report, hosts):
        return "isolated", ("isolated, as is every host: each hears only itself, so the network drops the group (a "
                            "snooping switch whose querier went away, a switch or cloud network that drops "
                            "multicast); if unicast ping works, multicast is blocked in the network, if not, it "
                            "is a link or VLAN problem" + notes)
    if not hears and not heard_by:
        return "isolated", "isolated: hears nobody else and nobody hears it (its link, or the switch port)" + notes
    if not hears and len(heard_by) == len(others):
        return "receive side", ("hears nobody else, but all hear it: the group does not reach it (its firewall's "
                                "input, or a snooping switch that no longer forwards the group to it: its IGMP "
                                "filtered, tcpdump -ni IF igmp)" + notes)
    if not heard_by and len(hears) == len(others):
        return "send side", ("nobody hears it, though it hears all: its greetings do not get out (the route "
                             "for 224.0.0.0/4, its firewall's output, the switch)" + notes)
    group = partition_group(report, console, hosts)
    if group:
        return "partition", ("hears only its group of %d (%s), and only they hear it: a router between the "
                             "groups without multicast routing, or a VPN" % (len(group), names(c.name for c in group))
                             + notes)
    return None


def pairs_line(report, console, shapes):
    """The pairs of a host that no shape explains."""
    notes = notes_of(console)
    if console.address is None:
        notes += "; its own address was not learned, so no column is its own"
    others = [c for c in report.consoles if c is not console]

    def shape(host):
        return (shapes[host.name] or ("",))[0]

    def deaf(host):
        # A host whose sends fail may be blocked both ways.
        return shape(host) == "sends fail" and not any(
            report.get(host, c) == HEARD for c in report.consoles if c is not host)
    senders = [c for c in others if shape(c) not in SENDER_SHAPES]
    receivers = [c for c in others if shape(c) not in RECEIVER_SHAPES and not deaf(c)]
    missing_from = [c.name for c in senders if report.get(console, c) == NOT_HEARD]
    missing_to = [c.name for c in receivers if console.address and report.get(c, console) == NOT_HEARD]
    lossy_from = [c.name for c in senders if report.get(console, c) == LOSSY]
    parts = []
    if report.get(console, console) == NOT_HEARD:
        parts.append("does not hear itself")
    if missing_from:
        parts.append("does not hear " + names(missing_from))
    if missing_to:
        parts.append("is not heard by " + names(missing_to))
    if lossy_from:
        parts.append("loses greetings from " + names(lossy_from))
    if parts:
        state = "lossy" if parts == ["loses greetings from " + names(lossy_from)] else "missing pairs"
        return state, "; ".join(parts) + notes
    explained = [c.name for c in others if shape(c)]
    if explained:
        return "ok", "hears and is heard by all but %s, which %s" % (
            names(explained), "has a line of its own" if len(explained) == 1 else "have lines of their own") + notes
    return "ok", "hears all %d, heard by all %d" % (len(others) + 1, len(others) + 1) + notes


def other_address(report, console, hosts):
    """The address a host greets from where that is not its own: the one
    sender that matches no host which it alone hears, while it does not
    hear its own address."""
    if not console.address or report.get(console, console) != NOT_HEARD:
        return None
    mine = [c.address for c in report.columns if c.console is None and report.get(console, c) == HEARD
            and not any(report.get(o, c) == HEARD for o in hosts if o is not console)]
    return mine[0] if len(mine) == 1 else None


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
    heard = {c.name: {s.name for s in hosts if report.cells.get((c.name, s.address)) == HEARD} for c in hosts}
    groups = {c.name: frozenset(s for s in heard[c.name] if c.name in heard[s]) | {c.name} for c in hosts}
    if len({g for g in groups.values() if len(g) > 1}) < 2:
        return None
    for host in hosts:
        mine = groups[host.name]
        if heard[host.name] != mine or any(groups[name] != mine for name in mine):
            return None
    return groups


def send_hint(console):
    code = ERROR.match(console.error).group(1) if console.error and ERROR.match(console.error) else None
    return {"10013": ": its firewall's output drops the group (nft list ruleset)",
            "10051": ": no route for the group (ip route get 234.5.6.7)",
            "10065": ": no route for the group (ip route get 234.5.6.7)",
            "10049": ": its interface is gone"}.get(code, "")


def notes_of(console):
    notes = ""
    if console.join not in (None, "done"):
        notes += "; its join failed: %s%s" % (console.join, " (%s)" % console.join_error if console.join_error else "")
    if console.foreign:
        notes += "; also got %d other datagrams (not greetings) from %s" % (
            sum(console.foreign.values()), names(console.foreign))
    return notes


class Timeline:
    """The changes of the matrix, with wall-clock time and time since the
    start, so that a change keeps its time after the lines have gone by."""

    def __init__(self, started_wall, started, keep=200):
        self.started_wall = started_wall
        self.started = started
        self.entries = collections.deque(maxlen=keep)
        self.cells = {}
        self.dead = {}
        self.full = None

    def add(self, now, text):
        since = now - self.started
        wall = time.strftime("%H:%M:%S", time.localtime(self.started_wall + since))
        entry = {"time": wall, "since": round(since, 1), "text": text}
        self.entries.append(entry)
        return entry

    def update(self, report):
        """Notes what changed since the last report; gives the new entries."""
        new = []
        for console in report.consoles:
            why = report.dead[console.name]
            before = self.dead.get(console.name)
            # The same reason with a new count of seconds is no change.
            kind = re.sub(r"\d+", "", why) if why else None
            if why and not why.startswith("waiting") and before != kind:
                new.append(self.add(report.now, "%s: no data: %s" % (console.name, why)))
                self.dead[console.name] = kind
            elif not why and before:
                new.append(self.add(report.now, "%s gives data again" % console.name))
                self.dead[console.name] = None
        new += self.cell_changes(report)
        full = report.status() == 0
        if full and not self.full:
            new.append(self.add(report.now, report.verdict()))
        self.full = full
        return new

    def cell_changes(self, report):
        """The cells that changed, said per receiver or per sender,
        whichever takes fewer lines."""
        changes = []
        for console in report.consoles:
            for column in report.columns:
                state = report.get(console, column)
                key = (console.name, column.address)
                before = self.cells.get(key)
                if state == NO_DATA or state == before:
                    continue
                self.cells[key] = state
                if state == NOT_HEARD:
                    kind = "stopped hearing" if before else "does not hear"
                elif state == LOSSY:
                    kind = "loses greetings from"
                elif before is None:
                    continue
                else:
                    kind = "hears again"
                changes.append((kind, console.name, column.label))
        by_receiver, by_sender = collections.OrderedDict(), collections.OrderedDict()
        for kind, receiver, sender in changes:
            by_receiver.setdefault((kind, receiver), []).append(sender)
            by_sender.setdefault((kind, sender), []).append(receiver)
        if len(by_sender) < len(by_receiver):
            plural = {"does not hear": "do not hear", "loses greetings from": "lose greetings from",
                      "hears again": "hear again"}
            texts = ["%s %s %s" % (names(who), plural.get(kind, kind), sender)
                     if len(who) > 1 else "%s %s %s" % (who[0], kind, sender)
                     for (kind, sender), who in by_sender.items()]
        else:
            texts = ["%s %s %s" % (receiver, kind, names(who)) for (kind, receiver), who in by_receiver.items()]
        return [self.add(report.now, text) for text in texts]

    def line(self, entry):
        since = int(entry["since"])
        return "%s (+%d:%02d) %s" % (entry["time"], since // 60, since % 60, entry["text"])


def document(report, timeline, started_wall, elapsed):
    """The verdict as one JSON document."""
    hosts = []
    for console in report.consoles:
        state, line = report.lines[console.name]
        hosts.append({
            "name": console.name,
            "address": console.address,
            "state": state,
            "hears": [c.address for c in report.hears(console)],
            "heard_by": [c.name for c in report.heard_by(console)] if console.address else [],
            "lossy_from": [c.address for c in report.hears(console, (LOSSY,))],
            "line": line,
        })
    pairs = [(r, s) for r in report.consoles for s in report.host_columns()]
    return {
        "verdict": report.verdict(),
        "status": report.status(),
        "cycles": report.cycles,
        "started": time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(started_wall)),
        "elapsed": round(elapsed, 1),
        "hosts": hosts,
        "missing": [[r.name, s.address] for r, s in pairs if report.get(r, s) == NOT_HEARD],
        "lossy": [[r.name, s.address] for r, s in pairs if report.get(r, s) == LOSSY],
        "others": [{"address": c.address, "heard_by": [r.name for r in report.heard_by(c)]}
                   for c in report.columns if c.console is None],
        "timeline": list(timeline.entries) if timeline else [],
    }


def dumps(doc):
    return json.dumps(doc, indent=1, ensure_ascii=True)


# Drawing the matrix as text.

def printable(text, width=None):
    """Text from outside (host names, ssh's messages) with every control
    character shown as '?', so that it cannot act on the terminal."""
    text = "".join(ch if ch.isprintable() else "?" for ch in text)
    if width is not None and len(text) > width:
        text = text[:width - 1] + "~"
    return text


def render(report, timeline=None, width=160, height=None, title="mcprobe lab"):
    """The matrix, the per-host lines and the timeline, as lines of text
    that fit width (and height, where one is given: the matrix first, then
    the host lines, then the newest changes)."""
    out = header(report, title, width) + matrix_lines(report, width, height)
    hosts = host_lines(report, width, height)
    changes = ["  " + printable(timeline.line(e), width - 2) for e in timeline.entries] if timeline else []
    if height:
        room = max(0, height - len(out))
        # The host lines first, then the newest change at least.
        hosts = fit(hosts, room - 2 if changes else room)
        changes = changes[-max(0, room - len(hosts) - 1):] if room - len(hosts) > 1 else []
    out += hosts
    if changes:
        out.append("changes:")
        out += changes
    return out[:height] if height else out


def fit(lines, room):
    if len(lines) <= room:
        return lines
    if room <= 0:
        return []
    return lines[:room - 1] + ["... and %d more hosts" % (len(lines) - room + 1)]


def matrix_lines(report, width, height):
    """A row per receiver and a column per sender. Where that does not fit,
    rows that read the same are drawn once, and only the columns that are not
    heard all through are drawn."""
    consoles, columns = report.consoles, report.columns
    hosts = len(report.host_columns())
    label = min(16, max([len(printable(c.name)) for c in consoles] + [4]))
    left = 4 + label + 1 + 15 + 1
    totals = len(" hears %d of %d  heard by %d of %d" % ((hosts,) * 2 + (len(consoles),) * 2))
    rows = [(c, [c]) for c in consoles]
    shown, spacing, note = columns, 2, None
    if left + len(columns) * 2 + totals > width:
        spacing = 1
    if left + len(columns) + totals > width or (height and len(consoles) + 8 > height):
        groups = collections.OrderedDict()
        for console in consoles:
            key = tuple(report.get(console, column) for column in columns)
            groups.setdefault(key, []).append(console)
        rows = [(members[0], members) for members in groups.values()]
        shown = [column for column in columns
                 if any(report.get(c, column) != HEARD for c in consoles)]
        if len(shown) < len(columns):
            note = "the %d columns not drawn are heard by every row" % (len(columns) - len(shown))
        spacing = 2 if left + len(shown) * 2 + totals <= width else 1
    room = max(0, (width - left - totals) // spacing)
    if len(shown) > room:
        note = "%d more columns than fit: widen the window" % (len(shown) - room)
        shown = shown[:room]
    index = {c.address: i + 1 for i, c in enumerate(report.host_columns())}
    extra = {c.address: chr(ord("a") + i % 26) for i, c in enumerate(c for c in columns if c.console is None)}
    heads = [str(index[c.address]) if c.console else extra[c.address] for c in shown]
    depth = max([len(h) for h in heads] + [1])
    out = [" " * left + "".join(h.rjust(depth)[level].ljust(spacing) for h in heads) for level in range(depth)]
    numbers = {c.name: i + 1 for i, c in enumerate(consoles)}
    for console, members in rows:
        cells = "".join(CELL[report.get(console, column)].ljust(spacing) for column in shown)
        heard_by = len(report.heard_by(console)) if console.address else 0
        out.append(("%3d %-*s %-15s %s hears %d of %d  heard by %d of %d" % (
            numbers[console.name], label, printable(console.name, label), console.address or "?", cells,
            len([c for c in report.hears(console) if c.console]), hosts, heard_by, len(consoles)))[:width])
        if len(members) > 1:
            out.append(printable("    and %d more rows like it: %s" % (len(members) - 1, names(
                (c.name for c in members[1:]), 8)), width))
    if note:
        out.append("    " + note)
    for column in columns:
        if column.console is None:
            out.append("    %s = %s, a sender that matches no host" % (extra[column.address], column.address))
    return out


def header(report, title, width):
    first = "%s: %d hosts, over the last %d cycles   + heard  ~ lossy  X not heard  ? no data   " \
        "rows hear, columns send, numbered as the rows" % (title, len(report.consoles), report.cycles)
    return [printable(first, width), printable(report.verdict(), width)]


def host_lines(report, width, height):
    lines, fine = [], []
    for console in report.consoles:
        state, text = report.lines[console.name]
        if state == "ok" and height:
            fine.append(console.name)
            continue
        lines.append(printable("%s: %s" % (console.name, text), width))
    # What is wrong comes first: where the window is short, it is what stays.
    if fine:
        lines.append(printable("ok: %s" % names(fine, 12), width))
    return lines
