"""The timeline: each change of the matrix once, with its time."""

import collections
import re
import time

from netlab.base.text import names
from netlab.verdict.count import HEARD, LOSSY, NOT_HEARD, NO_DATA

# A change of a cell, said of one host and of several.
ONE = {"stopped hearing": "%s stopped hearing %s", "does not hear": "%s does not hear %s",
       "loses greetings from": "%s loses greetings from %s", "hears again": "%s hears %s again"}
MANY = {"stopped hearing": "%s stopped hearing %s", "does not hear": "%s do not hear %s",
        "loses greetings from": "%s lose greetings from %s", "hears again": "%s hear %s again"}


class Timeline:
    """The changes of the matrix, with wall-clock time and time since the
    start, so that a change keeps its time after the lines have gone by.
    Each entry's text is whole; its short form, where the lists in it are
    long, is for the screen."""

    def __init__(self, started_wall, started, keep=200):
        self.started_wall = started_wall
        self.started = started
        self.entries = collections.deque(maxlen=keep)
        self.cells = {}
        # Each receiver's row at the last report, with whether its window
        # crossed the last change.
        self.rows = {}
        self.dead = {}
        self.full = None

    def add(self, now, text, short=None):
        since = now - self.started
        wall = time.strftime("%H:%M:%S", time.localtime(self.started_wall + since))
        entry = {"time": wall, "since": round(since, 1), "text": text}
        if short and short != text:
            entry["short"] = short
        self.entries.append(entry)
        return entry

    def update(self, report, notes=(), since=None):
        """Notes what changed since the last report; gives the new entries.
        notes say why a full mesh stands, where the lab knows more than the
        matrix shows; since is when the last command took effect."""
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
        new += self.cell_changes(report, since)
        # The cells of a sender that has left the matrix go: a sender that
        # matches no host may be one of thousands.
        live = {column.address for column in report.columns}
        for name, cells in list(self.cells.items()):
            if len(cells) > len(live):
                self.cells[name] = {address: state for address, state in cells.items() if address in live}
        full = report.status() == 0
        if full and not self.full:
            new.append(self.add(report.now, "; ".join([report.verdict()] + list(notes))))
        self.full = full
        return new

    def cell_changes(self, report, since=None):
        """The cells that changed, said per receiver or per sender,
        whichever takes fewer lines. Only judged cells count: a cell with
        no data, or one that waits for cycles after a change, has not
        changed yet. Nor is a cell lossy while its row's window still holds
        cycles from before the last command: a window across a change
        holds greetings from one side of it only, which would tell of a
        loss that no command made (greetings lost after every fault was
        lifted)."""
        changes = collections.OrderedDict()
        for console in report.consoles:
            begin = report.windows[console.name][0]
            across = since is not None and (begin is None or begin < since)
            row = report.row(console)
            # A row as it was at the last report, judged the same way, can
            # change no cell.
            if self.rows.get(console.name) == (row, across):
                continue
            self.rows[console.name] = (row, across)
            cells = self.cells.setdefault(console.name, {})
            columns = report.columns
            if not cells:
                # A row met for the first time: of its cells, at a thousand
                # hosts nearly all heard, only those missing are said.
                cells.update((address, state) for address, state in row.items() if state == HEARD)
                columns = [c for c in columns if row.get(c.address, NO_DATA) != HEARD]
            for column in columns:
                state = row.get(column.address, NO_DATA)
                before = cells.get(column.address)
                if state not in (HEARD, NOT_HEARD, LOSSY) or state == before or (state == LOSSY and across):
                    continue
                cells[column.address] = state
                if state == NOT_HEARD:
                    kind = "stopped hearing" if before else "does not hear"
                elif state == LOSSY:
                    kind = "loses greetings from"
                elif before is None:
                    continue
                else:
                    kind = "hears again"
                changes.setdefault(kind, []).append((console.name, column.label))
        return [self.add(report.now, text, short) for text, short in said(changes)]

    def line(self, entry, whole=False):
        since = int(entry["since"])
        text = entry["text"] if whole else entry.get("short", entry["text"])
        return "%s (+%d:%02d) %s" % (entry["time"], since // 60, since % 60, text)


def said(changes):
    """Each kind of change as few lines as it takes: hosts that all changed
    towards each other in one line, then the receivers with the same
    senders in one line, or the senders with the same receivers, whichever
    gives fewer; each as (whole text, short text)."""
    out = []
    for kind, pairs in changes.items():
        mutual, pairs = each_other(pairs)
        for hosts in mutual:
            out.append(tuple(MANY[kind] % (names(hosts, most), "each other") for most in (None, 6)))
        by_receiver = grouped(pairs)
        by_sender = grouped([(s, r) for r, s in pairs])
        if len(by_sender) < len(by_receiver):
            rows = [(receivers, senders) for senders, receivers in by_sender]
        else:
            rows = by_receiver
        for receivers, senders in rows:
            form = (MANY if len(receivers) > 1 else ONE)[kind]
            out.append(tuple(form % (names(receivers, most), names(senders, most)) for most in (None, 6)))
    return out


def each_other(pairs):
    """The groups of two or more hosts in which every host changed towards
    every other one, and the pairs left over."""
    of = collections.OrderedDict()
    for receiver, sender in pairs:
        of.setdefault(receiver, set()).add(sender)
    together = collections.OrderedDict()
    for receiver, senders in of.items():
        if receiver not in senders:
            together.setdefault(frozenset(senders | {receiver}), []).append(receiver)
    groups = [hosts for key, hosts in together.items() if len(hosts) > 1 and set(hosts) == key]
    taken = {host for hosts in groups for host in hosts}
    return groups, [(r, s) for r, s in pairs if r not in taken]


def grouped(pairs):
    """(a, b) pairs as (the a's, their b's), the a's with the same b's
    together, in the order first seen."""
    of = collections.OrderedDict()
    for a, b in pairs:
        of.setdefault(a, []).append(b)
    together = collections.OrderedDict()
    for a, bs in of.items():
        together.setdefault(tuple(bs), []).append(a)
    return [(a_list, list(bs)) for bs, a_list in together.items()]
