"""The verdict's outputs: the matrix as text, the JSON document, CSV,
JUnit XML and Markdown, and the headless run's progress. Text into a file
or a pipe is never cut; on a terminal, lines wrap rather than lose their
cause. Every format but text is made from the document alone, so that
whatever makes one (a run, a judge of a run's logs) makes them all."""

import bisect
import collections
import csv
import dataclasses
import datetime
import io
import itertools
import json
import os
import shutil
import sys
import time
import xml.etree.ElementTree as ET

from netlab.base import files
from netlab.base.errors import FULL_MESH, NO_VERDICT
from netlab.base.text import names, plural, printable, wrapped
from netlab.outputs import colour
from netlab.verdict import events
from netlab.verdict.count import CELL, HEARD, LOSSY, NOT_HEARD, NOT_JOINED, NO_DATA, window
from netlab.verdict.soak import clock

# The JSON document's version, which users' scripts check: mcprobe-lab(1)
# lists what each changed. 3 refers to every host by name and address.
VERSION = 3


def ref(host):
    """A host, or a sender that matches none, as every entry of the
    document refers to it."""
    console = getattr(host, "console", host)
    return {"name": console.name if console else None, "address": host.address}


def cycles_seen(report):
    """The fewest cycles judged of a host that gives data."""
    counts = [len(report.windows[c.name][1]) for c in report.consoles if not report.dead[c.name]]
    return min(counts) if counts else 0


def status(report):
    """The exit status. A run cut short before its cycles gives no pass: a
    fault it saw is a fault, a full mesh of fewer cycles than asked is not
    known."""
    if report.soak:
        return report.soak.status(report.consoles)
    got = report.status()
    return NO_VERDICT if got == FULL_MESH and report.cut_short else got


def verdict(report, most=6):
    text = report.verdict(most)
    if report.soak:
        return "%s; the last %d cycles: %s" % (report.soak.verdict(report.consoles, most), report.cycles, text)
    if report.cut_short:
        text = "cut short after %d of %d cycles%s: %s" % (cycles_seen(report), report.cycles,
                                                          ", too few to pass" if report.status() == 0 else "", text)
    return text


def row_pairs(report, receiver, refs):
    """A receiver's pairs, one for each column: the pair's state, the
    greetings from the sender in the receiver's judged window and the
    sender's sends in it."""
    begin, chosen = report.windows[receiver.name]
    row, columns = report.row(receiver), report.columns
    addresses = [column.address for column in columns]
    heard = map(sum, zip(*[map(cycle.greetings.get, addresses, itertools.repeat(0)) for cycle in chosen])) \
        if chosen else itertools.repeat(0)
    end = chosen and (chosen[-1].drain or chosen[-1].start)
    ours = refs[id(receiver)]
    for column, address, count in zip(columns, addresses, heard):
        sends = None
        if chosen and column.console is not None:
            # A host's sends are in time order.
            sent = column.console.sends
            sends = max(0, bisect.bisect_right(sent, end) - bisect.bisect_left(sent, begin))
        yield {"receiver": ours, "sender": refs[id(column)], "state": row.get(address, NO_DATA), "greetings": count,
               "sends": sends}


def pairs_in(report, state, refs):
    """The pairs of hosts in the state, each its receiver and its sender."""
    columns = report.host_columns()
    addresses = [column.address for column in columns]
    return [{"receiver": refs[id(receiver)], "sender": refs[id(column)]} for receiver in report.consoles
            for column in itertools.compress(columns, map(state.__eq__, map(
                report.row(receiver).get, addresses, itertools.repeat(NO_DATA))))]


class Rows:
    """A list of the document's made as it is written: a thousand hosts'
    pairs are a million records, which --log's file takes one at a time
    rather than all at once."""

    def __init__(self, make):
        self.make = make

    def __iter__(self):
        return iter(self.make())


def host_record(report, console, refs):
    state, line = report.lines[console.name]
    hears = report.hears(console)
    heard_by = report.heard_by(console) if console.address else []
    lossy = report.hears(console, (LOSSY,))
    hears, heard_by, lossy = ([refs[id(c)] for c in hosts] for hosts in (hears, heard_by, lossy))
    return {
        "name": console.name,
        "address": console.address,
        "windows": console.windows,
        "state": state,
        "hears": hears,
        "heard_by": heard_by,
        "lossy_from": lossy,
        "line": line,
        # As version 2 named them.
        "hears_hosts": hears,
        "heard_by_hosts": heard_by,
        "lossy_from_hosts": lossy,
        "not_heard_from": [refs[id(c)] for c in report.hears(console, (NOT_HEARD,))],
        "not_heard_by": [refs[id(c)] for c in report.heard_by(console, (NOT_HEARD,))] if console.address else [],
    }


def other(report, column, refs):
    """A sender that matches no host, with the hosts that hear it."""
    heard_by = [refs[id(r)] for r in report.heard_by(column)]
    return {"address": column.address, "heard_by": heard_by, "heard_by_hosts": heard_by}


def document(report, timeline, started_wall, elapsed, lazy=False):
    """The verdict as one JSON document; lazy, with its hosts and pairs
    made as they are written."""
    # Each host's record once, for the million pairs of a thousand hosts.
    refs = {id(host): ref(host) for host in list(report.consoles) + list(report.columns)}
    hosts = Rows(lambda: (host_record(report, c, refs) for c in report.consoles))
    pairs = Rows(lambda: (p for r in report.consoles for p in row_pairs(report, r, refs)))
    if not lazy:
        hosts, pairs = list(hosts), list(pairs)
    doc = {
        "version": VERSION,
        "verdict": verdict(report, None),
        "status": status(report),
        "cycles": report.cycles,
        "cycles_seen": cycles_seen(report),
        "cut_short": report.cut_short,
        "notes": list(report.notes),
        "started": time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(started_wall)),
        "elapsed": round(elapsed, 1),
        "hosts": hosts,
        "missing": pairs_in(report, NOT_HEARD, refs),
        "lossy": pairs_in(report, LOSSY, refs),
        # The pairs whose receiver did not join the sender's source.
        "not_joined": pairs_in(report, NOT_JOINED, refs),
        "pairs": pairs,
        "others": [other(report, c, refs) for c in report.columns if c.console is None],
        # Senders beyond the busiest, which the matrix does not keep.
        "others_not_kept": report.more_senders,
        "timeline": [{"time": e["time"], "since": e["since"], "text": e["text"]}
                     for e in (timeline.entries if timeline else [])],
    }
    if report.soak:
        doc["soak"] = report.soak.record(report.consoles, ref)
    return doc


def dumps(doc):
    """The document as json.dumps(doc, indent=1, ensure_ascii=True) writes
    it, byte for byte, without its encoder's cost per value: a thousand
    hosts make a million pairs, each naming its two hosts by records that
    the document shares, each written once."""
    return indented(doc, 0, {})


def write(f, doc):
    """The document into a file as dumps gives it, its Rows as they are
    made."""
    for chunk in chunks(doc, 0, {}):
        f.write(chunk)


def chunks(value, level, written):
    """The text of a value in pieces: a dict that holds Rows, and Rows,
    piece by piece; anything else whole."""
    inner = "\n" + " " * (level + 1)
    if isinstance(value, Rows):
        empty = True
        for item in value:
            yield ("[" if empty else ",") + inner + indented(item, level + 1, written)
            empty = False
        yield "[]" if empty else "\n" + " " * level + "]"
    elif isinstance(value, dict) and any(isinstance(v, Rows) for v in value.values()):
        for n, (key, item) in enumerate(value.items()):
            yield ("{" if n == 0 else ",") + inner + json.encoder.encode_basestring_ascii(key) + ": "
            yield from chunks(item, level + 1, written)
        yield "\n" + " " * level + "}"
    else:
        yield indented(value, level, written)


def indented(value, level, written):
    if isinstance(value, str):
        return json.encoder.encode_basestring_ascii(value)
    if value is None or value is True or value is False:
        return {None: "null", True: "true", False: "false"}[value]
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        return json.dumps(value)
    key = (level, id(value))
    if key in written:
        return written[key]
    if not value:
        return "{}" if isinstance(value, dict) else "[]"
    inner = "\n" + " " * (level + 1)
    if isinstance(value, dict):
        encode = json.encoder.encode_basestring_ascii
        items = []
        # A list under two keys of a host's record (version 2's names beside
        # this version's) is written once: the record holds it meanwhile.
        seen = {}
        for k, v in value.items():
            # The values of a pair, written here rather than by a call each.
            kind = type(v)
            if kind is str:
                text = encode(v)
            elif kind is int:
                text = int.__repr__(v)
            elif kind is list:
                text = seen.get(id(v)) or indented(v, level + 1, written)
                seen[id(v)] = text
            else:
                text = written.get((level + 1, id(v))) or indented(v, level + 1, written)
            items.append(encode(k) + ": " + text)
        text = "{" + inner + ("," + inner).join(items) + "\n" + " " * level + "}"
    else:
        text = "[" + inner + ("," + inner).join(indented(v, level + 1, written) for v in value) + "\n" + " " * level \
            + "]"
    # A host's record: the document holds it all through, so that its
    # identity stands for it while it is written.
    if isinstance(value, dict) and len(value) <= 2:
        written[key] = text
    return text


def render(report, timeline=None, width=None, height=None, title="mcprobe lab", colours=False):
    """The matrix, the per-host lines and the timeline, as lines of text.
    With no width (a file, a pipe) nothing is cut; with one, the lines wrap
    to it, and where a height is given they fit it: the matrix first, then
    the host lines, then the newest changes."""
    most = None if width is None else 8
    out = header(report, title, width) + matrix_lines(report, width, height, colours)
    soaked = report.soak.lines(report.consoles, most) if report.soak else []
    hosts = [wrapped(line, width) for line in soaked + host_lines(report, height, most)]
    # Each change takes a row at least: where a height is given, no more
    # than that many of the newest can show, and a soak keeps a thousand.
    entries = list(timeline.entries)[-height:] if timeline and height else timeline.entries if timeline else []
    changes = [wrapped("  " + timeline.line(e, whole=width is None), width, 6) for e in entries]
    if height:
        room = max(0, height - len(out))
        # The host lines first, then the newest change at least.
        hosts = fit(hosts, room - 2 if changes else room)
        changes = newest(changes, room - sum(len(rows) for rows in hosts) - 1)
    out += [row for rows in hosts for row in rows]
    if changes:
        out.append("changes:")
        out += [row for rows in changes for row in rows]
    return out[:height] if height else out


def fit(blocks, room):
    """The first blocks of rows that fit room, and a line for the rest."""
    if sum(len(rows) for rows in blocks) <= room:
        return blocks
    kept, used = [], 0
    for rows in blocks:
        if used + len(rows) > room - 1:
            break
        kept.append(rows)
        used += len(rows)
    if room <= 0:
        return []
    return kept + [["... and %s" % plural(len(blocks) - len(kept), "more line")]]


def newest(blocks, room):
    """The last blocks of rows that fit room."""
    kept, used = [], 0
    for rows in reversed(blocks):
        if used + len(rows) > room:
            break
        kept.insert(0, rows)
        used += len(rows)
    return kept


def matrix_lines(report, width, height, colours=False):
    """A row per receiver and a column per sender; in a soak, each cell
    with the loss over it, where that fits. Where it does not, rows that
    read the same are drawn once, and only the columns that are not heard
    all through are drawn."""
    consoles, columns = report.consoles, report.columns
    most = 8 if width else None
    width = width or sys.maxsize
    # Both totals count the same hosts: one whose address was not learned
    # has no column, and nobody hears it.
    hosts = len(consoles)
    shortened, dropped = short_names([printable(c.name) for c in consoles])
    label = min(16, max([len(name) for name in shortened.values()] + [4]))
    # A w after the number of a host that runs the Windows build: a column
    # for it only where there is one.
    marks = {c.name: "w" if c.windows else " " for c in consoles} if any(c.windows for c in consoles) else {}
    # As wide as the longest address, an IPv6 one say, and never narrower
    # than a dotted one.
    at = min(39, max([len(c.address or "") for c in consoles] + [15]))
    left = 4 + bool(marks) + label + 1 + at + 1
    totals = len(" hears %d of %d  heard by %d of %d" % ((hosts,) * 2 + (len(consoles),) * 2))
    rows = [(c, [c]) for c in consoles]
    shown, spacing, note = columns, 2, None
    loss = soak_cells(report)
    wide = 2 + max([len(text) for text in loss.values()] + [0])
    if loss and left + len(columns) * wide + totals <= width and not (height and len(consoles) + 8 > height):
        spacing = wide
    elif left + len(columns) * 2 + totals > width:
        spacing = 1
    if spacing < wide:
        loss = {}
    addresses = [column.address for column in columns]
    if spacing < wide and (left + len(columns) + totals > width or (height and len(consoles) + 8 > height)):
        groups = collections.OrderedDict()
        for console in consoles:
            key = tuple(map(report.row(console).__getitem__, addresses))
            groups.setdefault(key, []).append(console)
        rows = [(members[0], members) for members in groups.values()]
        # A column heard all through has as many cells heard as there are
        # rows.
        shown = [column for column in columns
                 if list(report.column(column.address).values()).count(HEARD) != len(consoles)]
        if len(shown) < len(columns):
            note = "the %s not drawn %s heard by every row" % (
                plural(len(columns) - len(shown), "column"), "is" if len(columns) - len(shown) == 1 else "are")
        spacing = 2 if left + len(shown) * 2 + totals <= width else 1
    room = max(0, (width - left - totals) // spacing)
    if len(shown) > room:
        note = "%s than fit: widen the window" % plural(len(shown) - room, "more column")
        shown = shown[:room]
    index = {c.address: i + 1 for i, c in enumerate(report.host_columns())}
    extra = {c.address: chr(ord("a") + i % 26) for i, c in enumerate(c for c in columns if c.console is None)}
    heads = [str(index[c.address]) if c.console else extra[c.address] for c in shown]
    depth = max([len(h) for h in heads] + [1])
    out = [" " * left + "".join(h.rjust(depth)[level].ljust(spacing) for h in heads) for level in range(depth)]
    if dropped:
        out.insert(0, "    names without the %s they all share" % " and ".join(dropped))
    cut = cut_names(list(shortened.values()), label)
    numbers = {c.name: i + 1 for i, c in enumerate(consoles)}
    drawn = {state: mark.ljust(spacing) for state, mark in CELL.items()}
    shown_addresses = [column.address for column in shown]
    host_addresses = [column.address for column in report.host_columns()]
    for console, members in rows:
        row = report.row(console)
        states = list(map(row.__getitem__, shown_addresses))
        if loss or colours:
            texts = [(CELL[state] + loss.get((console.name, address), ""), state)
                     for address, state in zip(shown_addresses, states)]
            cells = "".join(text.ljust(spacing) for text, _ in texts)
        else:
            cells = "".join([drawn[state] for state in states])
        column = list(report.column(console.address).values()) if console.address else []
        states = list(map(row.__getitem__, host_addresses))
        line = ("%3d%s %-*s %-*s %s hears %s of %d  heard by %s of %d" % (
            numbers[console.name], marks.get(console.name, ""), label, cut[shortened[printable(console.name)]], at,
            console.address or "?", cells,
            tally(states), hosts, tally(column), hosts))[:width]
        if colours and len(line) >= left + len(cells):
            line = line[:left] + "".join(colour.paint(text, state) + " " * (spacing - len(text))
                                         for text, state in texts) + line[left + len(cells):]
        out.append(line)
        if len(members) > 1:
            out.append(printable("    and %s like it: %s" % (plural(len(members) - 1, "more row"), names(
                (c.name for c in members[1:]), most)), width))
    if note:
        out += wrapped("    " + note, width)
    return out + legend(report, extra, width, height)


def short_names(names):
    """The names as the matrix's rows show them, and the parts they all
    share that it drops: a user@ before each, a domain after."""
    shown = {name: name for name in names}
    dropped = []
    users = {name.rpartition("@")[0] for name in names}
    if len(names) > 1 and len(users) == 1 and "" not in users:
        shown = {name: name.rpartition("@")[2] for name in names}
        dropped.append(users.pop() + "@")
    hosts = list(shown.values())
    domain = os.path.commonprefix([host[::-1] for host in hosts])[::-1]
    domain = domain[domain.find("."):] if "." in domain else ""
    # A name of digits and dots is an address: no domain of it is shared.
    if len(names) > 1 and domain and all(len(h) > len(domain) and not h.replace(".", "").isdigit() for h in hosts):
        shown = {name: host[:-len(domain)] for name, host in shown.items()}
        dropped.append(domain)
    return shown, dropped


def cut_names(names, width):
    """Each name within width: cut where names differ least, so that what
    tells them apart stays (n0001, n0002 keep their end; web1.a, web1.b
    their start). A cut is marked with ~."""
    ahead = len(os.path.commonprefix(names))
    behind = len(os.path.commonprefix([name[::-1] for name in names]))
    if ahead > behind:
        return {name: name if len(name) <= width else "~" + name[len(name) - width + 1:] for name in names}
    return {name: name if len(name) <= width else name[:width - 1] + "~" for name in names}


def tally(states):
    """How many cells are heard; "?" where none has data yet, or there are
    none (a host whose address is not known has no column)."""
    if states.count(NO_DATA) == len(states):
        return "?"
    return str(states.count(HEARD))


def soak_cells(report):
    """A soak's loss for each pair that lost, by (receiver, sender)."""
    if not report.soak:
        return {}
    found = {}
    for console in report.consoles:
        for column in report.host_columns():
            text = report.soak.cell(console, column.console)
            if text:
                found[console.name, column.address] = text
    return found


def legend(report, extra, width, height):
    """The senders that match no host, packed into as few lines as the width
    allows; in a window, two at most, so that the host lines keep room."""
    entries = ["%s = %s" % (extra[c.address], c.address) for c in report.columns if c.console is None]
    if not entries:
        return []
    if len(entries) == 1 and not report.more_senders:
        end = ", a sender that matches no host"
    else:
        end = ": senders that match no host" + (
            ", and %d more not drawn" % report.more_senders if report.more_senders else "")
    most = 2 if height else len(entries)
    lines = ["   "]
    for index, entry in enumerate(entries):
        last = index == len(entries) - 1
        piece = " " + entry + (end if last else ",")
        room = width - (0 if last or len(lines) < most else len(" ..." + end))
        if len(lines[-1]) + len(piece) > room and lines[-1].strip():
            if len(lines) == most:
                lines[-1] = lines[-1].rstrip(",") + " ..." + end
                break
            lines.append("   ")
        lines[-1] += piece
    return [printable(line, width) for line in lines]


def header(report, title, width):
    first = "%s: %d hosts, over the last %d cycles   + heard  ~ lossy  X not heard  ? no data   " \
        "rows hear, columns send, numbered as the rows" % (title, len(report.consoles), report.cycles)
    if report.soak:
        first = "%s: %d hosts, soak %s of %s; each cell: the last %d cycles (+ heard  ~ lossy  X not heard  " \
            "? no data), then the %% lost over the soak   rows hear, columns send, numbered as the rows" % (
                title, len(report.consoles), clock(report.soak.elapsed()), clock(report.soak.seconds),
                report.cycles)
    if report.pair_states()[NOT_JOINED]:
        first += "   - its source not joined"
    if any(c.windows for c in report.consoles):
        first += "   w: the Windows build"
    lines = [first, verdict(report, None if width is None else 6)] + list(report.notes)
    return [row for line in lines for row in wrapped(line, width)]


def host_lines(report, height=None, most=None):
    """A line for each text the hosts' lines hold, with the hosts that have
    it; where the window is short (a height), the fine ones in one line."""
    said, fine = collections.OrderedDict(), []
    for console in report.consoles:
        state, text = report.lines[console.name]
        if state == "ok" and height:
            fine.append(console.name)
            continue
        said.setdefault((state in ("ok", "explained"), text), []).append(console.name)
    # What is wrong comes first, then the hosts whose pairs another line
    # explains: where the window is short, it is what stays.
    lines = ["%s: %s" % (names(who, most), text) for (_, text), who in sorted(said.items(), key=lambda i: i[0][0])]
    if fine:
        lines.append("ok: %s" % names(fine, 12 if most else None))
    return lines


def text(given, report, timeline, doc):
    return text_for(report, timeline, sys.stdout)


def text_for(report, timeline, stream=None):
    # A terminal's width and colours, where the text goes to one; a file
    # or a pipe gets it whole and plain.
    terminal = stream is not None and stream.isatty()
    width = shutil.get_terminal_size((160, 48)).columns if terminal else None
    lines = render(report, timeline, width=width, title="mcprobe lab verdict",
                   colours=terminal and colour.wanted(stream))
    return "\n".join(lines + wrapped("verdict: " + verdict(report, None), width))


def json_document(given, report, timeline, doc):
    return dumps(doc)


def pair_rows(doc):
    """The document's pairs of hosts, each with its counts: over the soak
    where there was one, else over the verdict's cycles."""
    states = {(p["receiver"]["name"], p["sender"]["address"]): p["state"] for p in doc["pairs"]}
    if doc.get("soak"):
        return [dict(row, state=states.get((row["receiver"]["name"], row["sender"]["address"]), NO_DATA))
                for row in doc["soak"]["pairs"]]
    rows = []
    for p in doc["pairs"]:
        if p["sender"]["name"] is None:
            continue
        expected, heard = p["sends"], p["greetings"]
        lost = None if expected is None else max(0, expected - heard)
        rows.append({"receiver": p["receiver"], "sender": p["sender"], "state": p["state"],
                     "expected": expected, "heard": heard, "lost": lost,
                     "loss": round(100.0 * lost / expected, 2) if expected else None, "longest_run": None,
                     "passed": p["state"] == HEARD, "episodes_total": None, "episodes": []})
    return rows


def csv_document(given, report, timeline, doc):
    """One row per pair of hosts."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["receiver", "receiver_address", "sender", "sender_address", "state", "expected", "heard",
                     "lost", "loss_percent", "longest_run", "episodes", "first_loss", "last_loss", "passed", "events"])
    inside = events_by_pair(doc)
    for row in pair_rows(doc):
        episodes = row["episodes"]
        values = [printable(row["receiver"]["name"] or ""), row["receiver"]["address"],
                  printable(row["sender"]["name"] or ""),
                  row["sender"]["address"], row["state"], blank(row["expected"]), blank(row["heard"]),
                  blank(row["lost"]), blank(row["loss"]), blank(row["longest_run"]),
                  blank(row["episodes_total"]), episodes[0]["start"] if episodes else "",
                  episodes[-1]["last"] if episodes else "", "yes" if row["passed"] else "no",
                  " ".join(str(n) for n in inside.get(pair_key(row), ()))]
        writer.writerow([cell(value) for value in values])
    return out.getvalue().rstrip("\n")


# What a spreadsheet takes for the start of a formula, in a cell a host's
# name or a payload may fill.
FORMULA = ("=", "+", "-", "@", "\t", "\r")


def cell(value):
    """A CSV cell that a spreadsheet shows as the text it is: the lab's
    own cells are numbers, names of states and times, none of which starts
    so."""
    return "'" + value if isinstance(value, str) and value.startswith(FORMULA) else value


def blank(value):
    return "" if value is None else value


def junit(given, report, timeline, doc):
    """One test case per pair, so that CI systems show the mesh as tests: a
    pair that lost is a failure with its episodes, one with no data an
    error, and one whose source its receiver did not join is skipped."""
    rows = pair_rows(doc)
    skipped = [r for r in rows if r["state"] == NOT_JOINED]
    failures = [r for r in rows if not r["passed"] and r["expected"] and r["state"] != NOT_JOINED]
    errors = [r for r in rows if not r["expected"] and r["state"] != NOT_JOINED]
    told = event_lines(doc)
    counts = {"tests": str(len(rows) + len(told)), "failures": str(len(failures) + len(told)),
              "errors": str(len(errors)),
              "time": str(doc["elapsed"])}
    suites = ET.Element("testsuites", name="mcprobe lab", **counts)
    suite = ET.SubElement(suites, "testsuite", name="mcprobe lab", skipped=str(len(skipped)),
                          timestamp=doc["started"], **counts)
    properties = ET.SubElement(suite, "properties")
    ET.SubElement(properties, "property", name="verdict", value=printable(doc["verdict"]))
    for n, line in enumerate(event_lines(doc), 1):
        case = ET.SubElement(suite, "testcase", classname="mcprobe-lab.events", name="event %d" % n,
                             time=str(doc["elapsed"]))
        ET.SubElement(case, "failure", type="event", message=printable(line))
    inside = events_by_pair(doc)
    for row in rows:
        receiver, sender = (printable(row[k]["name"] or row[k]["address"] or "?") for k in ("receiver", "sender"))
        case = ET.SubElement(suite, "testcase", classname="mcprobe-lab." + receiver,
                             name="%s hears %s (%s)" % (receiver, sender, row["sender"]["address"]),
                             time=str(doc["elapsed"]))
        if row["state"] == NOT_JOINED:
            ET.SubElement(case, "skipped", message="not joined: %s did not join the source %s" % (
                receiver, row["sender"]["address"]))
        elif not row["expected"]:
            ET.SubElement(case, "error", type=NO_DATA, message="no data: no greeting from %s was due at %s" % (
                sender, receiver))
        elif not row["passed"]:
            # Over a soak a pair fails by its losses, whatever its last
            # cycles showed.
            kind = "loss" if doc.get("soak") else row["state"]
            within = inside.get(pair_key(row))
            failure = ET.SubElement(case, "failure", type=kind, message="lost %d of %d greetings (%s%%)%s" % (
                row["lost"], row["expected"], row["loss"], ", in event %s" % ", ".join(map(str, within))
                if within else ""))
            failure.text = "\n".join(episode_line(e) for e in row["episodes"]) or None
    ET.indent(suites)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(suites, encoding="unicode")


def event_lines(doc):
    """A soak's events, a line each, from the document."""
    return [event_line(e) for e in (doc.get("soak") or {}).get("events", ())]


def event_line(event):
    start = datetime.datetime.fromisoformat(event["start"])
    end = datetime.datetime.fromisoformat(event["end"]) if event["end"] else None
    said = events.line(start.strftime("%H:%M:%S"), end and end.strftime("%H:%M:%S"),
                       end and (end - start).total_seconds(), event["shape"], event["after"])
    return "%s (%s)" % (said, events.size(len(event["hosts"]), len(event["pairs"]), event["lost"]))


def events_by_pair(doc):
    """By pair, the numbers of the events it lost greetings in."""
    inside = {}
    for n, event in enumerate((doc.get("soak") or {}).get("events", ()), 1):
        for p in event["pairs"]:
            inside.setdefault((p["receiver"]["name"], p["sender"]["address"]), []).append(n)
    return inside


def pair_key(row):
    return row["receiver"]["name"], row["sender"]["address"]


def episode_line(episode):
    end = episode["end"] or "still lost at the end"
    return "%s to %s: %s lost" % (episode["start"], end, plural(episode["lost"], "greeting"))


def markdown(given, report, timeline, doc):
    """A summary to paste into a ticket: the verdict, the matrix as a table,
    the pairs that lost, the host lines and the timeline, never cut."""
    rows = pair_rows(doc)
    hosts = doc["hosts"]
    numbers = {h["address"]: i + 1 for i, h in enumerate(hosts) if h["address"]}
    cells = {(r["receiver"]["name"], r["sender"]["address"]): r for r in rows}
    soak = doc.get("soak")
    title = "soak of %s" % clock(soak["elapsed"]) if soak else "verdict over %d cycles" % doc["cycles"]
    out = ["## mcprobe lab: %d hosts, %s" % (len(hosts), title), "",
           "**Verdict:** %s (exit status %d)" % (md(doc["verdict"]), doc["status"]), ""]
    told = event_lines(doc)
    if told:
        out += ["Events:", ""] + ["%d. %s" % (n, md(line)) for n, line in enumerate(told, 1)] + [""]
    out += ["Started %s. Rows hear, columns send: + heard, ~ lossy, X not heard, ? no data%s%s%s." % (
                doc["started"], ", - its source not joined" if doc.get("not_joined") else "",
                "; then the % lost over the soak" if soak else "",
                "; (w) the Windows build" if any(h.get("windows") for h in hosts) else ""), "",
            "| host | address | " + " | ".join(str(numbers[h["address"]]) for h in hosts if h["address"]) + " |",
            "|---|---|" + "---|" * len(numbers)]
    for index, host in enumerate(hosts):
        marks = []
        for sender in (h for h in hosts if h["address"]):
            row = cells.get((host["name"], sender["address"]))
            mark = CELL[row["state"]] if row else CELL[NO_DATA]
            if soak and row and row["lost"]:
                mark += " %s%%" % row["loss"]
            marks.append(mark)
        out.append("| %d %s%s | %s | %s |" % (index + 1, md(host["name"]), " (w)" if host.get("windows") else "",
                                               host["address"] or "?", " | ".join(marks)))
    lost = [r for r in rows if r["lost"]]
    if lost:
        out += ["", "| receiver | sender | lost | of | loss | longest run | episodes | first loss | last loss |",
                "|---|---|---|---|---|---|---|---|---|"]
        for r in sorted(lost, key=lambda r: -(r["loss"] or 0)):
            first = r["episodes"][0]["start"] if r["episodes"] else ""
            last = r["episodes"][-1]["last"] if r["episodes"] else ""
            out.append("| %s | %s | %d | %d | %s%% | %s | %s | %s | %s |" % (
                md(r["receiver"]["name"]), md(r["sender"]["name"]), r["lost"], r["expected"], r["loss"],
                blank(r["longest_run"]), blank(r["episodes_total"]), first, last))
    out += ["", "Hosts:", ""] + ["- %s: %s" % (md(h["name"]), md(h["line"])) for h in hosts]
    if doc["timeline"]:
        out += ["", "Timeline:", ""] + ["- %s (+%ds) %s" % (e["time"], e["since"], md(e["text"]))
                                        for e in doc["timeline"]]
    return "\n".join(out)


def md(text):
    """Text from outside in a Markdown table or list: no control
    characters, no cell ends, nothing taken for markup."""
    text = printable(text or "?")
    for ch in "\\|*_`[]<>#":
        text = text.replace(ch, "\\" + ch)
    return text


def html_page(given, report, timeline, doc):
    # The page's plots load matplotlib, which the other formats do without.
    from netlab.outputs import page
    return page.page(given, doc, pair_rows(doc))


def image(given, doc, path):
    from netlab.outputs import page
    files.replace("--report", path, page.image(doc, pair_rows(doc), os.path.splitext(path)[1][1:].lower(),
                                               getattr(given, "name", None)))


# The verdict's formats, by name: each gives the whole of what goes to its
# file or to standard output; and the format a file's name asks for. The
# report (--report) is the page, or the matrix as an image.
FORMATS = {"text": text, "json": json_document, "csv": csv_document, "junit": junit, "markdown": markdown,
           "html": html_page}
ENDINGS = {"text": ".txt", "json": ".json", "csv": ".csv", "junit": ".xml", "markdown": ".md", "html": ".html"}
IMAGES = {".png": image, ".svg": image}
REPORTS = (".html", ".png", ".svg")


def by_extension(path):
    return {ending: name for name, ending in ENDINGS.items()}.get(os.path.splitext(path)[1].lower())


@dataclasses.dataclass
class Given:
    """What the verdict's outputs take of the command line: standard
    output's format, the files of --output (format, path) and of --report,
    the --log folder, and what the page's settings say of the run: the
    transport to its real hosts (None for simulated ones), and the
    simulated network's switch, segments and querier."""
    format: str = "text"
    outputs: tuple = ()
    report: tuple = ()
    log: object = None
    transport: str = None
    switch: str = "plain"
    segments: int = 1
    querier_leaves: int = None
    # The command line as given, for the page's foot.
    command_line: tuple = ()


def print_verdict(given, report, timeline, started_wall, elapsed):
    targets = [("--output", name, path) for name, path in given.outputs] + [
        ("--report", "html", path) for path in given.report or () if path.lower().endswith(".html")]
    images = [path for path in given.report or () if os.path.splitext(path)[1].lower() in IMAGES]
    # The document holds every pair, which at a thousand hosts costs more
    # than the text: it is made only where something takes it.
    doc = None
    if images or given.format != "text" or any(name != "text" for _, name, _ in targets):
        doc = document(report, timeline, started_wall, elapsed)
    if given.log:
        # Written as it is made, where nothing else takes it whole.
        with given.log.create("verdict.json") as f:
            write(f, doc or document(report, timeline, started_wall, elapsed, lazy=True))
            f.write("\n")
    for option, name, path in targets:
        made = text_for(report, timeline) if name == "text" else FORMATS[name](given, report, timeline, doc)
        files.replace(option, path, made + "\n")
    for path in images:
        IMAGES[os.path.splitext(path)[1].lower()](given, doc, path)
    print(FORMATS[given.format](given, report, timeline, doc), flush=True)


def soak_progress(soak):
    """What a headless soak has seen so far, on one line."""
    lost = [pair for pair in soak.pairs.values() if pair.lost]
    return "soak %s of %s: %s lost greetings" % (clock(soak.elapsed()), clock(soak.seconds),
                                                 plural(len(lost), "pair"))


def progress(consoles, cycles, since, now):
    """What a headless run has seen so far: the hosts whose probes run,
    and the cycles of the host with the fewest."""
    ready = [c for c in consoles if c.started is not None and c.no_data(now) is None]
    seen = min([len(window(c, cycles, since, now)[1]) for c in ready] or [0])
    return "%d of %d hosts ready, %s of %d seen" % (len(ready), len(consoles), plural(seen, "cycle"), cycles)
