"""One host's console, read line by line as it arrives: its start, its
join, its cycles with the greetings each drain showed, and why it gives no
data when it gives none.

Only the probe's own fixed lines, the lab's own markers and, before the
probe starts, the messages of ssh and the remote shell are read. A greeting
is exactly `Received packet from A: "Hello World!"`; any other payload is a
foreign datagram and never counts as one.

The probe prints a payload's CR and LF as they are, so whoever reaches UDP
port 15 can print lines of its choosing. Where such lines can be told from
the probe's own, the drain they sit in is forged: a line that ends in a bare
LF (the probe ends its lines in CR LF, and the terminal makes that one CR
more than it gives a payload's LF), a datagram's line with no closing
quote, a line the probe never prints, a line after a foreign datagram. A
send line that comes straight after a foreign datagram's line, with no
quiet between, may be that datagram's too: the cycle it begins is forged as
well (one payload holds at most one such line). A forged drain is no
evidence: the count rule takes neither its greetings nor its lines.

Whether a line is the probe's own is told from the bytes alone, never from
when the lab happened to read them: a console read late, in one batch, is
judged as the same console read live. The one exception is in the reader's
favour: a send line read a while after the line before it is the probe's,
since a payload's lines come together.

Some consoles draw the text rather than write it (Wine's, Windows'
pseudo-console): the lines are read as the terminal shows them. Wine's also
ends every line, the payload's too, with the same CR LF, but it opens each
print with an escape, which a payload's line never starts with; and text
that a payload's carriage return writes over the probe's own is a
payload's, whatever it reads as."""

import collections
import ipaddress
import sys
import time

from netlab.base.probe import (ADDRESS, DRAIN_FAILURES, ERROR, NOTHING, PROBE, RECEIVED, SEND_FAILED,
                               START_FAILURES)
from netlab.base.messages import hint, without_host
from netlab.base.rows import INVISIBLE, needs_reading, opening_removed, shown
from netlab.base.text import Lines, printable

# The probe prints nothing between its drain and its next send, three
# one-second waits later; a drain followed by this much quiet is complete.
# The traffic's own, for another cycle.
QUIET = PROBE.quiet
# A running console that shows nothing for longer than about two cycles.
FROZEN = PROBE.frozen
# How long a host may take to start its probe, a login included, before it
# gives no data: the time a slow ssh login may take, so that one is no
# outage.
START_WAIT = 60

# The lab's own lines start with an escape that the probe never prints: it
# shows every control byte of a payload as text, so a datagram cannot forge
# them.
MARK = "\x1b[0m"
MARK_ADDRESS = MARK + "mcprobe-lab: own address "
MARK_ENDED = MARK + "mcprobe-lab: ended, status "
# ssh's own status, never the probe's, which ends with 0 or a signal's:
# the connection went, or ssh could not go on.
SSH_ENDED = 255
# mcgroup-probe's status when it heard others in the group and so never sent.
BUSY = 4


class Tally(collections.Counter):
    """Counts by sender, of the most counted only: where more than twice
    `most` senders are held, the least counted are dropped and their
    counts go into `rest`, so that thousands of senders cannot grow it."""

    def __init__(self, *counts, most=16):
        super().__init__(*counts)
        self.most = most
        self.rest = 0

    def add(self, key):
        self[key] += 1
        if len(self) > 2 * self.most:
            for dropped, count in self.most_common()[self.most:]:
                self.rest += count
                del self[dropped]

    def total(self):
        return sum(self.values()) + self.rest


class Cycle:
    """One cycle of a host's probe: its send, then its drain."""

    def __init__(self, start, sent):
        self.start = start
        self.sent = sent
        self.drain = None
        self.last = start
        self.greetings = collections.Counter()
        # The senders of the datagrams whose lines, or the lines after
        # them, make this drain unconfirmed, in the order found; and those
        # whose lines proved to be no probe's.
        self.forged = []
        self.proven = []
        # The senders whose greeting came before any such line: clean
        # evidence however the drain goes on. Taken when the first such
        # line comes: until then, every greeting is.
        self.kept_clean = None
        # The foreign datagram, if any, that the drain's later lines follow.
        self.after = None
        self.datagram = None
        self.others = 0
        # The cycle's place since the probe started, where it is known.
        self.index = None
        # Where each sender's greeting stood against the host's own, which
        # it sent a tenth of a second before the drain: those after it were
        # sent in that tenth, right before the drain. A sender whose cycle
        # is a little longer than this host's drifts later and later, and
        # once it crosses the drain, one drain holds none of its greetings
        # though none was lost: it moved from after the host's own to
        # before it (see count).
        self.own = False
        self.own_at = None
        self.late_seen = (0, frozenset())
        # The greetings' senders in the order their lines came.
        self.order = []

    @property
    def clean(self):
        return set(self.greetings) if self.kept_clean is None else self.kept_clean

    @property
    def late(self):
        """The senders with a greeting after the receiver's own; worked out
        from the order only when asked, which few drains are."""
        if not self.own:
            return frozenset()
        seen, late = self.late_seen
        if seen != len(self.order):
            late = frozenset(self.order[self.own_at + 1:])
            self.late_seen = (len(self.order), late)
        return late

    def forge(self, address, proven=True):
        """The drain's later lines may be a datagram's: its evidence is
        unconfirmed. proven: a line shows that a datagram printed lines of
        its own, rather than only that the lines follow one."""
        if self.kept_clean is None:
            self.kept_clean = set(self.greetings)
        if address not in self.forged:
            self.forged.append(address)
        if proven and address not in self.proven:
            self.proven.append(address)


class Console:
    """What one host's console has shown, parsed as it arrives."""

    def __init__(self, name, address=None, created=None, startup=None, marked=True, traffic=PROBE):
        self.name = name
        # The group, port, cycle and payload its probe's lines name.
        self.traffic = traffic
        # How long its probe may take to show its first line: longer where
        # it starts under Wine.
        self.startup = startup or traffic.frozen
        # How long a live lab waits for its probe to start, a login
        # included; None: no longer than the probe itself may take.
        self.start_wait = None
        # Whether its probe is the Windows build: the matrix marks it.
        self.windows = False
        self.address = address
        self.address_note = None
        self.created = time.monotonic() if created is None else created
        # Each line no longer than LINE bytes, however long its sender made it.
        self.lines = Lines()
        self.tail = collections.deque(maxlen=8)
        self.messages = collections.deque(maxlen=4)
        # The other senders mcgroup-probe heard in its group before it sent.
        self.others = []
        self.last_seen = None
        self.started = None
        self.join = None
        self.join_error = None
        # Its source-specific joins, by source address: "done", or the step
        # that failed with its error; None where it joined the group from
        # any source. The source whose failure is being told.
        self.sources = None
        self.source_pending = None
        self._joined = None
        self.start_failure = None
        self.error = None
        self.context = None
        self.cycles = []
        self.sends = []
        # The cycles counted since the probe started, and the latest time
        # its first send can have gone out at.
        self.counted = 0
        self.started_by = float("inf")
        # Old cycles go; the interval of the first one kept begins where
        # the last one dropped drained.
        self.keep = 64
        # Whether a snooping switch learns the host, so that it may miss
        # greetings in its first whole cycle (see count).
        self.learning = False
        self.base = None
        self.foreign = Tally()
        # The senders of greetings that are no host's, where the run's
        # addresses are known (peers: a set the run fills).
        self.strangers = Tally()
        self.peers = None
        # Whether the lab's own line with the host's address came: over
        # ssh it comes first, and what a login prints before it is not the
        # probe's, whatever it reads as.
        self.marked = marked
        # Whether the host is a simulated one of this machine, whose system
        # settings the lab can read.
        self.local = False
        # The greeting last counted, with its cycle, until the next line
        # shows that its payload ended there.
        self.open_greeting = None
        self.ended = None
        self.reason = None
        # Over ssh on a POSIX host, the pane's session on the host (the ID
        # of the process group its probe runs in).
        self.session = None
        self.failure = None
        # How many CRs end the probe's own lines on this console: one from
        # the probe, and one from each terminal on the way that turns LF
        # into CR LF. Learned from the probe's first line.
        self.line_end = None
        self.crs = None
        # Whether the terminal opened the probe's first lines with an
        # escape, and the line in hand; and that line as it stood before a
        # payload's text was written over it.
        self.line_lead = False
        self.lead = False
        self.before = None
        # How many times lines were taken: a report keeps what it worked
        # out for the console while this stands.
        self.taken = 0

    def feed(self, data, now):
        """Takes bytes as they came; gives the whole lines among them as
        they came, each with the CRs it ended in and a terminal's escapes,
        which tell the probe's lines from a payload's."""
        text = []
        for raw in self.lines.take(data):
            line = raw.decode("utf-8", "replace")
            text.append(line)
            self.take_line(line, now)
        return text

    def take_line(self, line, now):
        """A line as it came, with the CRs it ended in, read as the
        terminal shows it."""
        stripped = line.rstrip("\r")
        crs = len(line) - len(stripped)
        self.lead, self.before = stripped.startswith("\x1b"), None
        if needs_reading(stripped):
            stripped = self.read(stripped)
        self.take(stripped, now, crs)

    def read(self, line):
        """The line as the terminal shows it; the lab's own marks as they
        are, after whatever the terminal left before them."""
        at = line.find(MARK)
        if at >= 0 and not opening_removed(line[:at]):
            # Wine's console shows and hides the cursor around the line.
            return MARK + INVISIBLE.sub("", line[at + len(MARK):])
        line, self.before = shown(line)
        return line

    def take(self, line, now, crs=None):
        self.taken += 1
        self.last_seen = now
        self.crs = crs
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
            self.marked = True
            found = line.split()[3:]
            if found and ADDRESS.match(found[0]):
                self.address = found[0]
                if self.peers is not None:
                    self.peers.add(self.address)
                self.address_note = " ".join(found[1:]) or None
            else:
                self.address_note = "could not be learned"
        elif line.startswith("mcprobe-lab: session ") and self.started is None:
            found = line.split()[2:]
            self.session = int(found[0]) if found and found[0].isdigit() else None
        elif line.startswith("mcprobe-lab: ended, status "):
            status, _, reason = line[len("mcprobe-lab: ended, status "):].partition(": ")
            self.ended = (now, int(status) if status.isdigit() else None)
            self.reason = printable(reason.strip()) or None

    def take_before_start(self, line, now):
        if not self.marked:
            if line.strip():
                self.messages.append(printable(line.strip()))
        elif line == self.traffic.port_line:
            self.started = now
            self.line_end = self.crs
            self.line_lead = self.lead
        elif line in START_FAILURES:
            self.start_failure = line
            self.context = "start"
        elif ERROR.match(line) and self.context == "start":
            self.take_error(line, now)
        elif line.strip():
            # A login's own output may hold escapes: the lab shows it.
            self.messages.append(printable(line.strip()))

    def take_error(self, line, now):
        code, rest = ERROR.match(line).groups()
        # Windows' error texts end with a full stop: the lab's lines go on
        # after them.
        text = "WSAGetLastError " + code + (rest.rstrip(".") if rest.startswith(": ") else "")
        if self.context == "start":
            self.error = text
        elif self.context == "join":
            self.join_error = text
        elif self.context == "source":
            step = self.sources[self.source_pending]
            self.sources[self.source_pending] = "%s (%s)" % (step, text) if step else text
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
        traffic = self.traffic
        if opened and not (RECEIVED.match(line) or line in (traffic.sent, SEND_FAILED) + DRAIN_FAILURES):
            self.take_back(*opened)
        cycle = self.cycles[-1] if self.cycles else None
        if cycle and self.before is not None:
            # Written over by a payload's carriage return: the line it
            # overwrote says whose.
            self.take_forged(cycle, self.before)
        elif cycle and (self.crs is not None and self.line_end is not None and self.crs != self.line_end
                        or self.line_lead and not self.lead and counts(line, traffic)):
            # A line end from a payload: the line is the payload's, whatever
            # it reads as.
            self.take_forged(cycle, line)
        elif not traffic.own and not self.cycles and line.startswith("Other sender in group %s: " % traffic.group):
            self.others.append(printable(line.rpartition(": ")[2]))
        elif line.startswith(traffic.join) and self.join is None:
            # A terminal that opens only some prints with an escape gives
            # no mark of the probe's own lines.
            self.line_lead = self.line_lead and self.lead
            rest = line[len(traffic.join):]
            self.join = "done" if rest == "done" else rest or None
            self.context = "join" if rest.startswith("Failed") else None
        elif line.startswith(traffic.source_join) and not self.cycles:
            self.take_source_join(line[len(traffic.source_join):])
        elif line == "FAILED" and self.source_pending is not None and not self.cycles:
            self.source_pending = None
        elif line == "FAILED" and self.join not in (None, "done") and not self.cycles:
            self.join = self.join + " FAILED"
        elif line == traffic.sent or line == SEND_FAILED:
            self.take_send(cycle, line, now)
        elif ERROR.match(line) and self.context is not None:
            # Only after a line that says what failed.
            self.take_error(line, now)
        elif cycle:
            self.take_drain(line, now)

    def take_source_join(self, rest):
        """One source's join line, after the group: the source, then "done"
        or the step that failed, whose error report follows."""
        source, dots, outcome = rest.partition("... ")
        if not dots or not ADDRESS.match(source):
            return
        try:
            # As the probe writes a datagram's sender, to match its column.
            source = ipaddress.ip_address(source).compressed
        except ValueError:
            return
        if self.sources is None:
            self.sources = {}
        self._joined = None
        self.sources[source] = "done" if outcome == "done" else printable(outcome.strip())
        self.source_pending = None if outcome == "done" else source
        self.context = None if outcome == "done" else "source"

    def joined(self):
        """The sources its joins took, or None where it joined the group
        from any source."""
        if self.sources is None:
            return None
        if self._joined is None:
            self._joined = frozenset(s for s, outcome in self.sources.items() if outcome == "done")
        return self._joined

    def failed_joins(self):
        """Its source-specific joins that failed: (source, the step and its
        error), in the order tried."""
        return [(s, outcome) for s, outcome in (self.sources or {}).items() if outcome != "done"]

    def take_send(self, cycle, line, now):
        # Right after a foreign datagram's line, with no quiet between, the
        # send line may be the rest of its payload, and what follows it too:
        # that cycle proves nothing, and a failure it tells is not taken.
        suspect = cycle is not None and cycle.after is not None and now - cycle.last < self.traffic.quiet
        sent = line == self.traffic.sent or suspect
        self.cycles.append(Cycle(now, sent))
        self.sends.append(now)
        if suspect:
            self.cycles[-1].forge(cycle.after, proven=False)
            self.cycles[-1].datagram = cycle.after
        else:
            # No cycle of the probe is shorter than its waits: the send
            # counted n since the first came at least n cycles after it.
            self.cycles[-1].index = self.counted
            self.started_by = min(self.started_by, now - self.counted * self.traffic.interval)
            self.counted += 1
        if len(self.cycles) > self.keep:
            dropped = self.cycles.pop(0)
            self.base = dropped.drain or dropped.start
            del self.sends[:len(self.sends) - 2 * self.keep]
        self.context = None if sent else "send"
        if line == self.traffic.sent:
            self.error = None

    def take_forged(self, cycle, line):
        found = RECEIVED.match(line)
        if found:
            self.foreign.add(found.group(1))
            cycle.others += 1
            cycle.datagram = cycle.after = found.group(1)
        cycle.forge(cycle.datagram)
        if cycle.drain is None:
            cycle.drain = self.last_seen
        cycle.last = self.last_seen

    def take_drain(self, line, now):
        cycle = self.cycles[-1]
        found = RECEIVED.match(line)
        greeting = self.traffic.greeting
        if cycle.after is not None and not (found and found.group(2) != greeting):
            # What follows a foreign datagram may be the rest of it; only
            # another foreign datagram counts for nothing either way.
            cycle.forge(cycle.after, proven=False)
        if found:
            cycle.datagram = found.group(1)
            if found.group(2) == greeting:
                self.greeted(cycle, sys.intern(found.group(1)))
            else:
                self.foreign.add(found.group(1))
                cycle.others += 1
                cycle.after = found.group(1)
                if not found.group(2).endswith('"'):
                    # The probe closes every payload with a quote: this
                    # one's line ended inside it.
                    cycle.forge(found.group(1))
        elif line in DRAIN_FAILURES:
            self.context = "drain"
        elif line != NOTHING:
            # The probe never prints such a line: a payload's.
            cycle.forge(cycle.datagram)
            return
        if cycle.drain is None:
            cycle.drain = now
        cycle.last = now

    def take_greetings(self, times, senders, ends):
        """Lines that read exactly as greetings, with no escape, in the
        order they came: their times (or the texts of their stamps), their
        senders, and the CRs that each ended in. Most lines of a console
        are these, and where nothing in hand makes them different (a
        greeting before the probe's start, a line end unlike the probe's
        own, a terminal that marks the probe's lines, a sender that is no
        host of the run) they are taken all at once, without reading each
        as a terminal would."""
        self.taken += 1
        cycle = self.cycles[-1] if self.cycles else None
        if cycle is None or self.started is None or self.ended is not None or self.line_lead \
                or ends != self.line_end or self.peers is not None and not self.peers.issuperset(senders):
            for now, address in zip(times, senders):
                self.take_line(greeting(address) + "\r" * ends, float(now))
            return
        if cycle.after is not None:
            cycle.forge(cycle.after, proven=False)
        cycle.datagram = senders[-1]
        if not cycle.own and self.address in senders:
            cycle.own, cycle.own_at = True, len(cycle.order) + senders.index(self.address)
        cycle.order.extend(senders)
        cycle.greetings.update(senders)
        self.open_greeting = (cycle, senders[-1])
        if cycle.drain is None:
            cycle.drain = float(times[0])
        cycle.last = self.last_seen = float(times[-1])
        self.crs, self.lead, self.before = ends, False, None
        self.tail.extend(map(greeting, senders[-self.tail.maxlen:]))

    def greeted(self, cycle, address):
        self.place(cycle, address)
        cycle.greetings[address] += 1
        self.open_greeting = (cycle, address)
        if self.peers is not None and address not in self.peers:
            # A greeting from no host of the run: another probe on the
            # network, or the first line of a datagram that prints more.
            # What follows it is unconfirmed.
            self.strangers.add(address)
            cycle.others += 1
            cycle.after = cycle.after or address

    def place(self, cycle, address):
        cycle.order.append(address)
        if address == self.address and not cycle.own:
            cycle.own = True
            cycle.own_at = len(cycle.order) - 1

    def take_back(self, cycle, address):
        """A greeting that was the first line of a longer payload: a
        foreign datagram after all."""
        cycle.greetings[address] -= 1
        if not cycle.greetings[address]:
            del cycle.greetings[address]
        self.foreign.add(address)
        cycle.forge(address)
        cycle.kept_clean.discard(address)

    # What the console says about the host as a whole.

    def complete_cycles(self, now):
        """The cycles whose drain is over: a later cycle began, or the
        drain was followed by quiet."""
        done = self.cycles[:-1]
        if self.cycles:
            last = self.cycles[-1]
            if last.drain is not None and now - last.last >= self.traffic.quiet:
                done = self.cycles
        return done

    def again(self, created):
        """A console for the same host's probe started again, as the lab
        set this one up: a probe finds its own address when it starts."""
        fresh = Console(self.name, self.address, created=created, startup=self.startup,
                        marked=self.address is not None, traffic=self.traffic)
        for setting in ("keep", "peers", "local", "start_wait", "learning", "windows"):
            setattr(fresh, setting, getattr(self, setting))
        return fresh

    def starting(self, now):
        """What its row says while its probe has shown no cycle yet."""
        if self.started is None and not self.marked:
            return "logging in, %d s" % max(0, now - self.created)
        return "starting"

    def silent_for(self, now):
        return now - (self.last_seen if self.last_seen is not None else self.created)

    def no_data(self, now):
        """Why the host gives no data, or None while it does."""
        if self.failure:
            return self.failure
        if self.ended is not None:
            return self.ended_reason()
        if self.started is None:
            if self.silent_for(now) > (self.startup if self.start_wait is None else self.start_wait):
                return "no output from it for %d s" % self.silent_for(now)
            return "waiting for its probe"
        if self.silent_for(now) > self.traffic.frozen:
            return "nothing from it for %d s: the host, or the path to it, went away" % self.silent_for(now)
        return None

    def ended_reason(self):
        status = self.ended[1]
        if self.start_failure:
            # The probe's status tells which step failed, for scripts.
            ended = "" if status is None else "; its probe ended with status %d" % status
            return start_failure_reason(self.start_failure, self.error) + ended
        said = "; ".join(self.messages)
        # A shell that finds no such command ends with 127, whatever it
        # says: bash says "No such file or directory" for a path.
        if "not found" in said or (status == 127 and self.started is None):
            return "the probe was not found (%s): install it, give --command its path, or let --copy bring one" % said
        if status == 126 and self.started is None:
            return "the probe could not be run (%s): it, or a folder above it, is closed to this user" % said
        if self.refused_busy():
            heard = ("it heard %s" % ", ".join(self.others)) if self.others else "the senders it names are in its pane"
            return ("its group already carries others' traffic, so mcgroup-probe sent nothing (status 4): %s; "
                    "--busy-ok sends all the same" % heard)
        if self.started is None:
            why = self.reason or said or "no message"
            return "its session ended before the probe started (status %s): %s" % (status, hint(without_host(self.name, why)))
        if status == SSH_ENDED:
            why = self.reason or "ssh gave no reason: the host, or the path to it, went away"
            return "its ssh connection ended, not its probe (status %d): %s" % (status, hint(without_host(
                self.name, why)))
        if self.reason and status != 0:
            return "its session ended (status %s): %s" % (status, hint(without_host(self.name, self.reason)))
        return "its probe ended (status %s)" % status

    def refused_busy(self):
        """Whether mcgroup-probe ended without sending, as its group
        already carried others' traffic."""
        return self.ended is not None and self.ended[1] == BUSY and not self.traffic.own

    def lingering(self):
        """The host's session, where its probe may still run there: it has
        not ended, or ssh ended rather than it."""
        if self.ended is None or self.ended[1] == SSH_ENDED:
            return self.session
        return None


def greeting(address, traffic=PROBE):
    """A greeting's line, as the probe prints it."""
    return 'Received packet from %s: "%s' % (address, traffic.greeting)


def counts(line, traffic=PROBE):
    """Whether the line is one the count rule takes as evidence."""
    return line in (traffic.sent, SEND_FAILED, NOTHING) or RECEIVED.match(line) is not None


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
