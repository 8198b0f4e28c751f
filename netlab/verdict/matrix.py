"""The matrix at one moment: a row per receiving host, a column per
sender, each cell by the count rule, and what it says as a whole."""

import collections
import itertools
import operator

from netlab.base.errors import FAULT, FULL_MESH, NO_VERDICT
from netlab.base.text import names, plural
from netlab.verdict import shapes
from netlab.verdict.count import (HEARD, LIVE_CYCLES, LOSSY, NOT_HEARD, NOT_JOINED, NO_DATA, Frame, cell, clean, judged, match,
                                  state, window)

# The most columns for senders that match no host.
FOREIGN_COLUMNS = 16
RESTARTING = "its probe starts again"


def settling(consoles, windows, dead, since, now):
    """The hosts that have shown no drain since the last change, and those
    whose probe the change started again, until they give data: what they
    showed before is no longer true, and what is true is not known yet."""
    found = {}
    if since == float("-inf"):
        return found
    for console in consoles:
        why = dead[console.name]
        if console.failure or console.ended is not None:
            continue
        if console.created >= since and (why is None or why.startswith("waiting")) and not windows[console.name][1]:
            found[console.name] = RESTARTING
        elif console.started is not None and console.started < since and not why and not windows[console.name][1]:
            found[console.name] = "no drain since the last change yet"
    return found


# A probe greets once a cycle: a receiver whose drains show this many other
# datagrams, and that lost greetings, lost them in a flood.
FLOOD = 64



NONE = {}

# A drain this long that others of the window match line for line stopped
# where the socket's queue did: what came beyond it was dropped.
QUEUE_FULL = 128


def queue_full(cycles):
    """The count the receiver's drains all stopped at, or 0."""
    counts = {sum(c.greetings.values()) + c.others for c in cycles}
    if len(cycles) < 2 or len(counts) != 1:
        return 0
    count = counts.pop()
    return count if count >= QUEUE_FULL else 0


def heard_in_all(frame, forged, live):
    """The senders of a row that need no count: each clean drain of the
    window holds a greeting of theirs, and no drain is forged. The others
    are left to the count rule."""
    if any(forged):
        return {}
    # The receiver's first drain, which began before its probe could hear
    # anyone, is never judged without a greeting.
    judged = [cycle for i, cycle in enumerate(frame.cycles) if i != frame.first]
    if not judged:
        return {}
    present = set(judged[0].greetings)
    for cycle in judged[1:]:
        present.intersection_update(cycle.greetings)
    # Two greetings of one sender in a drain are left to the count rule,
    # which tells drift from more than the sender sent.
    for cycle in frame.cycles:
        if sum(cycle.greetings.values()) > len(cycle.greetings):
            present.difference_update(a for a, n in cycle.greetings.items() if n > 1)
    return dict.fromkeys(filter(present.__contains__, live), HEARD)


def evidence(report):
    """What foreign senders cost: greetings from addresses of no host (most
    likely another copy of the probe on the network), and datagrams that
    are no greeting, each with how many a host got at most."""
    notes = []
    strangers, foreign = collections.Counter(), collections.Counter()
    for console in report.consoles:
        for tally, counted in ((console.strangers, strangers), (console.foreign, foreign)):
            for address, n in tally.items():
                counted[address] = max(counted[address], n)
    hosts = [column.address for column in report.host_columns()]
    for address, _ in strangers.most_common(3):
        rows = [c for c in report.consoles if address in report.forgers.get(c.name, ())]
        unsure = sum(1 for c in rows for a in hosts if report.rows[c.name].get(a) == NO_DATA)
        notes.append("another probe greets from %s%s; stop it or add it to the run: what a host's drain shows "
                     "after its greeting is unconfirmed" % (address, ": %s unconfirmed" % plural(unsure, "pair")
                                                            if unsure else ""))
    if foreign:
        notes.append("foreign datagrams from %s" % names("%s (%d)" % (a, n) for a, n in foreign.most_common(6)))
    return notes


class Kept:
    """What a report worked out for one receiver that the next one takes as
    it stands while the receiver's console and window are the same: the
    window's frame, its drains' queue count, the foreign senders it heard;
    and, while the columns and the live senders are the same too, its row,
    of which only the cells of the senders the quick match leaves (`slow`)
    depend on the senders' consoles, and are worked out again."""

    __slots__ = ("key", "frame", "full", "others", "slow", "row")

    def __init__(self, key, frame, full):
        self.key, self.frame, self.full = key, frame, full
        self.others = self.slow = self.row = None


def receiver_key(console, begin, chosen, why):
    """What a receiver's row is worked out from, besides the senders."""
    return (id(console), console.taken, console.address, console.learning, begin, tuple(map(id, chosen)), why)


class Column:
    """A sender: one of the hosts, or an address that matches none."""

    def __init__(self, address, console=None):
        self.address = address
        self.console = console

    @property
    def label(self):
        return self.console.name if self.console else self.address


class Report:
    """The matrix and what it says, at one moment."""

    def __init__(self, consoles, now, cycles=LIVE_CYCLES, since=float("-inf"), needed=1, before=None, path=None):
        """since: the last change; cycles before it are not judged. before:
        the report shown last, for the live matrix, whose cells a host keeps
        while it settles. path: what is known of the way between the hosts
        (shapes.Path), the probe's own traffic with no router by default."""
        self.consoles = consoles
        self.path = path or shapes.Path()
        self.now = now
        self.cycles = cycles
        self.asked = (cycles, since, needed)
        # What the last report kept for each receiver, where it was asked
        # the same; and what this one keeps for the next.
        earlier = before.kept if before is not None and before.asked == self.asked else {}
        self.reused, self.kept, self.keys = {}, {}, {}
        self.dead = {}
        self.windows = {}
        # For each receiver, which drains of its window are forged, and the
        # senders of the datagrams that carried the forged lines.
        self.forged = {}
        self.forgers = {}
        self.proven = {}
        self.flooded = {}
        # For each receiver, how many datagrams each of its drains stopped
        # at, where they all stopped at the same count: a full queue.
        self.full = {}
        for console in consoles:
            begin, chosen = window(console, cycles, since, now)
            self.windows[console.name] = (begin, chosen)
            self.forged[console.name] = [bool(c.forged) for c in chosen]
            self.forgers[console.name] = []
            self.proven[console.name] = []
            for cycle in chosen:
                self.blame(console, cycle.forged)
                self.blame(console, cycle.proven, proven=True)
            self.flooded[console.name] = max([c.others for c in chosen if c.others >= FLOOD], default=0)
            why = console.no_data(now)
            short = judged(console, needed, since) - len(chosen)
            if not why and short > 0:
                why = ("it showed %d of %d cycles in time" % (needed - short, needed) if needed > 1
                       else "waiting for its first cycle")
            self.dead[console.name] = why
            key = self.keys[console.name] = receiver_key(console, begin, chosen, why)
            old = earlier.get(console.name)
            if old is not None and old.key == key:
                self.reused[console.name] = old
                self.full[console.name] = old.full
            else:
                self.full[console.name] = queue_full(chosen)
        # The live matrix after a change.
        self.live = before is not None and since != float("-inf")
        self.settling = settling(consoles, self.windows, self.dead, since, now) if self.live else {}
        for name in self.settling:
            self.dead[name] = None
        if self.settling:
            # A settling host's cells are those of the report before.
            self.reused = {}
        by_address = self.by_address = {c.address for c in consoles if c.address}
        same_hosts = bool(self.reused) and before.by_address == by_address
        self.columns = [Column(c.address, c) for c in consoles if c.address]
        self.find_matches(before)
        others = collections.Counter()
        for console in consoles:
            old = self.reused.get(console.name)
            if same_hosts and old is not None and console.name in self.kept:
                found = old.others
            else:
                found = self.foreign_heard(console)
            for address, heard in found:
                others[address] += heard
            if console.name in self.kept:
                self.kept[console.name].others = found
        # The senders heard most get columns, in the order they came; the
        # rest are only counted, so that thousands of them cannot grow the
        # matrix, its cells and the timeline's memory of them.
        kept = {address for address, _ in others.most_common(FOREIGN_COLUMNS)}
        self.columns += [Column(address) for address in others if address in kept]
        self.more_senders = len(others) - len(kept)
        # Each receiver's row: its cell for each sender, by the sender's
        # address.
        self.rows = {}
        self._cells = self._status = self._states = None
        # Each row's count of pair states, by the row, which the next
        # report takes for each row it keeps.
        self.row_states, self.state_columns = {}, None
        self.earlier_states = (before.row_states, before.state_columns) if before is not None else ({}, None)
        self._columns = {}
        self.groups = self.away = self.apart = None
        self.addresses = [column.address for column in self.columns]
        self.same_columns = before is not None and self.same_senders and before.addresses == self.addresses
        for console in consoles:
            row = self.rows[console.name] = self.unjoined(console, self.build_row(console))
            shown = earlier.get(console.name)
            if self.same_columns and not self.settling and shown is not None and shown.row is not row \
                    and shown.row == row:
                # The same cells from a new window: the row that the lines
                # and the timeline know.
                row = self.rows[console.name] = shown.row
            if console.name in self.kept:
                self.kept[console.name].row = row
        if self.settling:
            self.keep_settling(before)
        host_columns = self.host_columns()
        hosts = [column.address for column in host_columns]
        for console in consoles:
            if (self.flooded[console.name] or self.full[console.name]) and not {NOT_HEARD, LOSSY} & set(
                    map(self.rows[console.name].__getitem__, hosts)):
                self.flooded[console.name] = self.full[console.name] = 0
            if self.full[console.name] and len(self.dropped(console, host_columns, hosts)) < 2:
                # One sender short at a steady count is a pair's fault as
                # much as a queue's, and a steady fault elsewhere (a host
                # nobody hears) leaves every drain of a large segment at
                # one count: the queue is named only where it dropped
                # senders that other hosts heard.
                self.full[console.name] = 0
        self.lines = shapes.describe_all(self, before)
        # Of the report before, only what this one keeps in turn.
        self.reused = {}
        # What the lab knows beyond the matrix (a switch that floods again),
        # whether the run ended before its cycles, and a soak's counts: set
        # by the run, after what the consoles say of foreign senders.
        self.evidence = evidence(self)
        self.notes = list(self.evidence)
        self.cut_short = False
        self.soak = None

    def foreign_heard(self, console):
        """The greetings a receiver's window holds, in clean drains, from
        senders that match no host: (address, how many), in order."""
        found = []
        _, chosen = self.windows[console.name]
        for cycle, forged in zip(chosen, self.forged[console.name]):
            # Most drains hold greetings from hosts alone.
            if not cycle.greetings.keys() - self.by_address:
                continue
            found += [(address, heard) for address, heard in cycle.greetings.items()
                      if address not in self.by_address and clean(cycle, forged, address)]
        return found

    def dropped(self, console, columns, addresses):
        """The hosts a receiver misses that some other receiver hears, of
        the host columns and their addresses."""
        row = self.rows[console.name]
        missing = itertools.compress(columns, map({NOT_HEARD, LOSSY}.__contains__, map(row.__getitem__, addresses)))
        return [column for column in missing if self.heard_elsewhere(column)]

    def heard_elsewhere(self, column):
        """Whether a host is heard by some receiver other than itself."""
        cells = self.column(column.address)
        return list(cells.values()).count(HEARD) > (cells.get(column.console.name) == HEARD)

    def build_row(self, console):
        """A receiver's cells: those the quick match settled, and the count
        rule for the rest. The row of the report before, where its receiver
        and the columns are the same and no cell changed."""
        frame, forged = self.frames[console.name], self.forged[console.name]
        old = self.reused.get(console.name)
        if old is not None and old.row is not None and self.same_columns and console.name not in self.quick:
            return self.update_row(console, old)
        row = dict.fromkeys(self.addresses, NO_DATA)
        if not frame.cycles or self.dead[console.name] is not None:
            return row
        # Done with once its row is built: at a thousand hosts it is the
        # size of the row.
        quick = self.quick.pop(console.name, None)
        if quick is None:
            # Kept from the report before: every live sender but the slow.
            slow = {address for address, _ in old.slow}
            quick = dict.fromkeys((a for a in self.live_list if a not in slow), HEARD)
        row.update(quick)
        for column in self.columns:
            if column.address in quick:
                continue
            sender_dead = column.console is not None and self.dead[column.console.name] is not None
            row[column.address] = cell(frame, column, sender_dead, forged,
                                       self.matches.get((console.name, column.address)))
        return row

    def unjoined(self, console, row):
        """The row with the senders whose sources the receiver did not join,
        as its console's join lines tell, marked so, where it did not hear
        them all the same; the row itself where there are none."""
        joined = console.joined()
        if joined is None or self.dead[console.name] is not None:
            return row
        marked = [a for a, state in row.items() if a not in joined and state not in (HEARD, NOT_JOINED)]
        if not marked:
            return row
        row = dict(row)
        row.update(dict.fromkeys(marked, NOT_JOINED))
        return row

    def update_row(self, console, old):
        """The row of the report before, with the cells of the senders the
        quick match left worked out again: they alone depend on what the
        senders' consoles showed since."""
        row = old.row
        if not old.slow:
            return row
        states = {address: state(self.matches[(console.name, address)]) for address, _ in old.slow}
        changed = {address: cell for address, cell in states.items() if row[address] != cell}
        if changed:
            row = dict(row)
            row.update(changed)
        return row

    def keep_settling(self, before):
        """A host that settles keeps what it showed, and so does the column
        of a host whose probe starts again."""
        restarting = [c.address for c in self.consoles if self.settling.get(c.name) == RESTARTING]
        for name, row in self.rows.items():
            shown = before.rows.get(name, {})
            if name in self.settling:
                for address in row:
                    row[address] = shown.get(address, NO_DATA)
                continue
            for address in restarting:
                if address in row:
                    row[address] = shown.get(address, NO_DATA)

    @property
    def cells(self):
        """Every cell, by (receiver's name, sender's address)."""
        if self._cells is None:
            self._cells = {(name, address): state for name, row in self.rows.items() for address, state in row.items()}
        return self._cells

    def blame(self, console, senders, proven=False):
        """Names the senders whose lines made the receiver's drains
        unconfirmed; proven: whose lines were shown to be no probe's."""
        for kept in (self.forgers, self.proven) if proven else (self.forgers,):
            kept[console.name] += [s for s in dict.fromkeys(senders) if s not in kept[console.name]]

    def find_matches(self, before):
        """Each receiver's window, and the count rule for the pairs that a
        greeting in every drain does not settle; the drains that hold more
        greetings from a host than it sent are marked forged, since the
        lines of some datagram made them up. A receiver kept from the
        report before, with the same live senders, has the same quick
        match: only the senders it left are matched again."""
        self.frames, self.matches, self.quick = {}, {}, {}
        live = [column for column in self.columns if not self.dead[column.console.name]]
        self.live_addresses = {column.address for column in live}
        live_addresses = self.live_list = [column.address for column in live]
        # The senders as the consoles they are: a host's probe started again
        # has a console of its own.
        self.live_consoles = [id(column.console) for column in live]
        # Two hosts of one address share its cells: no row is kept then.
        self.same_senders = (before is not None and before.live_list == live_addresses
                             and before.live_consoles == self.live_consoles
                             and len(self.live_addresses) == len(live_addresses))
        for console in self.consoles:
            old = self.reused.get(console.name)
            frame = self.frames[console.name] = old.frame if old else Frame(console, self.windows[console.name][1])
            if not self.settling:
                self.kept[console.name] = Kept(self.keys[console.name], frame, self.full[console.name])
            if not frame.cycles or self.dead[console.name]:
                continue
            forged = self.forged[console.name]
            if old is not None and old.slow is not None and self.same_senders:
                quick, slow = None, old.slow
            else:
                quick = heard_in_all(frame, forged, live_addresses)
                slow = [(column.address, column.console) for column in live if column.address not in quick]
            found = {address: match(frame, address, sender, forged) for address, sender in slow}
            excess = False
            for address, one in found.items():
                for index in one.excess:
                    # Named only where no datagram's lines were found.
                    if not forged[index]:
                        excess = forged[index] = True
                        self.blame(console, [address], proven=True)
            if excess:
                # The drains it marked forged change every count of the row.
                self.quick[console.name] = {}
                self.kept.pop(console.name, None)
                continue
            self.matches.update(((console.name, address), one) for address, one in found.items())
            if quick is not None:
                self.quick[console.name] = quick
            if console.name in self.kept:
                self.kept[console.name].slow = slow

    def pending(self):
        """Whether a drain without a greeting waits for the drain after it
        to tell drift from loss."""
        return any(found.pending for found in self.matches.values())

    def get(self, receiver, sender):
        """The cell of a receiving host and a sender: a column, or a host."""
        return self.rows.get(receiver.name, NONE).get(sender.address, NO_DATA)

    def row(self, console):
        """A receiver's cells, by the sender's address."""
        return self.rows.get(console.name, NONE)

    def column(self, address):
        """A sender's cells, by the receiver's name."""
        if address not in self._columns:
            if self.consoles and address in self.rows[self.consoles[0].name]:
                # Every row has a cell for every column.
                cells = map(operator.itemgetter(address), self.rows.values())
            else:
                cells = [NO_DATA] * len(self.rows)
            self._columns[address] = dict(zip(self.rows, cells))
        return self._columns[address]

    def host_columns(self):
        return [column for column in self.columns if column.console is not None]

    def hears(self, console, states=(HEARD,)):
        row = self.row(console)
        return [column for column in self.columns if row.get(column.address, NO_DATA) in states]

    def heard_by(self, column, states=(HEARD,)):
        address, rows = column.address, self.rows
        return [c for c in self.consoles if rows[c.name].get(address) in states]

    def pair_states(self):
        """How many pairs of hosts are in each state."""
        if self._states is None:
            addresses = [column.address for column in self.host_columns()]
            (earlier, columns), self.earlier_states = self.earlier_states, ({}, None)
            if columns != addresses:
                earlier = {}
            self.state_columns = addresses
            counted = collections.Counter()
            for console in self.consoles:
                row = self.rows[console.name]
                old = earlier.get(console.name)
                if old is None or old[0] is not row:
                    old = (row, collections.Counter(map(row.__getitem__, addresses)))
                self.row_states[console.name] = old
                counted.update(old[1])
            self._states = counted
        return self._states

    def status(self):
        if self._status is None:
            self._status = self.judge()
        return self._status

    def judge(self):
        if any(state == "settling" for state, _ in self.lines.values()):
            return NO_VERDICT
        if any(self.dead.values()):
            return NO_VERDICT
        states = self.pair_states()
        if states[NO_DATA]:
            return NO_VERDICT
        if any(self.flooded.values()):
            # What a flood hides cannot be judged.
            return NO_VERDICT
        if sum(states.values()) != states[HEARD] + states[NOT_JOINED]:
            return FAULT
        if any(c.failed_joins() for c in self.consoles):
            # A host's own join failed: its fault, not the network's.
            return FAULT
        # Forged and foreign lines cost the drains they touched: each pair
        # heard was heard in a clean one.
        return FULL_MESH

    def verdict(self, most=6):
        """The headline: each shape by the name that the README's table
        ("When nothing arrives") has a row for; most=None names every
        host."""
        hosts = len(self.consoles)
        settle = [c.name for c in self.consoles if self.lines[c.name][0] == "settling"]
        if settle:
            # The counts would be those of before the change.
            others = ["%s: %s" % (shapes.headline(self, c), c.name) for c in self.consoles
                      if self.lines[c.name][0] not in ("ok", "settling", "explained")]
            return "; ".join(["settling after the last change: %s" % names(settle, most)] + others)
        if self.status() == 0 and self.pair_states()[NOT_JOINED]:
            chose = [c.name for c in self.consoles if self.lines[c.name][0] == shapes.NOT_JOINED_SHAPE]
            return "full mesh of the sources joined: all %d hosts hear every source they joined; %s: %s" % (
                hosts, shapes.NOT_JOINED_SHAPE, names(chose, most))
        if self.status() == 0:
            return "full mesh: all %d hosts hear each other" % hosts
        missing, lossy = self.pair_states()[NOT_HEARD], self.pair_states()[LOSSY]
        parts = []
        starting = [c.name for c in self.consoles if self.lines[c.name][0] == "starting"]
        if starting:
            # Counted up as they come, rather than taken for an outage.
            running = len([c for c in self.consoles if c.started is not None and c.ended is None])
            parts.append("%d of %d probes running" % (running, hosts))
        dead = [c for c in self.consoles if self.lines[c.name][0] == "no data"]
        # A host that refused to send into a busy group says nothing of
        # the network: the verdict names it, and whom it heard, apart.
        busy = [c for c in dead if c.refused_busy()]
        if len(busy) < len(dead):
            parts.append("no data from %s" % names([c.name for c in dead if c not in busy], most))
        if busy:
            heard = sorted({address for c in busy for address in c.others})
            parts.append("a busy group, not sent into by %s%s" % (names([c.name for c in busy], most), (
                " (other senders: %s)" % ", ".join(heard[:8]) if heard else "")))
        if missing or lossy:
            parts.append("%d of %d pairs missing, %d lossy" % (missing, hosts * len(self.host_columns()), lossy))
        found = collections.OrderedDict()
        for console in self.consoles:
            if self.lines[console.name][0] not in ("ok", "no data", "explained", "settling", "starting"):
                found.setdefault(shapes.headline(self, console), []).append(console.name)
        live = len([c for c in self.consoles if not self.dead[c.name]])
        parts += [shape if shape == shapes.ALL_ISOLATED and len(who) == live else "%s: %s" % (shape, names(who, most))
                  for shape, who in found.items()]
        if starting:
            return "starting: " + "; ".join(parts)
        return "not a full mesh: " + "; ".join(parts) if parts else "no verdict"


# The verdict without a count of cycles: the answer as soon as the consoles
# hold it.

# Every cycle each host has shown, up to what its console keeps.
ALL_CYCLES = 1 << 20
# The drains asked of each host: its first holds only the time since its
# join and is not judged, and two judged ones see a loss of every second
# greeting whatever its phase.
EARLY_CYCLES = 3


def early_report(consoles, now, since, path=None):
    """The matrix over every cycle each host has shown since `since`, the
    last drain counted once its lines have stopped, with EARLY_CYCLES judged
    drains asked of each."""
    report = Report([Drained(console) for console in consoles], now, cycles=ALL_CYCLES, since=since,
                    needed=EARLY_CYCLES, path=path)
    report.cycles = max([len(chosen) for _, chosen in report.windows.values()] or [0])
    return report


# The probe writes a drain's lines in one go, the whole of each payload at
# once: a drain whose lines stopped this long ago is over, and so is the
# payload of its last line.
OPEN_QUIET = 0.2


class Drained:
    """A console whose last drain counts once its lines have stopped for
    OPEN_QUIET, before the console's own quiet shows it complete. A drain
    cut short by a console that stalls in its middle misses greetings that
    the next drain does not, so two drains in a row still agree only on what
    is missing."""

    def __init__(self, console):
        self.console = console

    def __getattr__(self, name):
        return getattr(self.console, name)

    def complete_cycles(self, now):
        cycles = self.console.cycles
        if cycles and cycles[-1].drain is not None and now - self.console.last_seen >= OPEN_QUIET:
            return cycles
        return self.console.complete_cycles(now)


def settled_dead(console, now):
    """Whether the host gives no data for good: its probe ended, failed or
    froze, rather than not having started or shown its cycles yet."""
    why = console.no_data(now)
    return why is not None and not why.startswith("waiting")


class Early:
    """Decides when the verdict without a count of cycles is due: at once
    for a full mesh, and for anything else once two judged drains in a row
    of every receiver agree on what it misses, so that a greeting merely
    late is not taken for a missing one. Asked again and again as the
    consoles fill."""

    def __init__(self):
        self.since = None
        self.last = None
        # What each receiver missed, by the number of its judged drains.
        self.seen = {}

    def due(self, consoles, now, since, path=None):
        """The verdict's report once it is due, else None."""
        if since != self.since:
            self.since, self.seen = since, {}
        # The consoles as they stand: nothing to judge again while no cycle
        # began, no greeting came and no drain has had its quiet. A report
        # on a hundred hosts takes about a fifth of a second's CPU.
        state = [(len(c.cycles), sum(c.cycles[-1].greetings.values()) if c.cycles else 0,
                  len(c.complete_cycles(now)), len(Drained(c).complete_cycles(now)), c.no_data(now))
                 for c in consoles]
        if state == self.last:
            return None
        self.last = state
        report = early_report(consoles, now, since, path)
        # A full mesh only where every drain judged held every greeting.
        return report if report.status() == 0 and not report.pending() or self.agreed(report) else None

    def agreed(self, report):
        agreed = True
        for console in report.consoles:
            if settled_dead(console, report.now):
                continue
            if report.dead[console.name]:
                return False
            missed, provisional = self.missed(report, console)
            if missed is None:
                agreed = False
                continue
            history = self.seen.setdefault(console.name, {})
            history[len(report.windows[console.name][1])] = missed
            last = sorted(history)[-2:]
            if provisional or len(last) < 2 or last[1] != last[0] + 1 or history[last[0]] != history[last[1]]:
                agreed = False
        return agreed

    @staticmethod
    def missed(report, console):
        """The senders a live receiver does not hear in full, or None while
        a live sender has nothing due at it yet, and whether the answer is
        provisional. A sender that greeted after the receiver began while
        none of its greetings came counts as missed before the count rule
        has a send well inside the window, but only provisionally: it can be
        the first of the two drains, never the second."""
        begin, cycles = report.windows[console.name]
        missed, provisional = [], False
        for column in report.host_columns():
            state = report.get(console, column)
            if state == NO_DATA and not settled_dead(column.console, report.now):
                if not cycles or not unheard_since(column, begin, cycles):
                    return None, True
                provisional = True
            if state != HEARD:
                missed.append(column.address)
        return frozenset(missed), provisional


def unheard_since(column, begin, cycles):
    """Whether a sender greeted between the beginning of a receiver's window
    and its last drain, and none of its greetings came in the window."""
    end = cycles[-1].drain or cycles[-1].start
    if not any(begin < sent <= end for sent in column.console.sends):
        return False
    return not any(cycle.greetings.get(column.address) for cycle in cycles)
