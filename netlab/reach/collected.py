"""Consoles gathered by others, read back: the lab's own --log folder, an
Ansible -t tree, pssh's -o folder, a clush or pssh -P stream (`host: line`),
or one file per host; each line stamped as the lab's log or the remote
command stamps it. What a host sent goes, line by line, into the lab's own
Console, at the line's own time.

Everything here is hostile input: a file's name or a host's name is only
ever data, files are read only where they are plain files (never through a
link), and a line of any length or bytes is only text. What is kept is
bounded whatever the input holds: files are read in pieces of CHUNK bytes,
each line cut at FILE_LINE bytes and each console line at the live
console's LINE, an Ansible result read only up to RESULT_BYTES; and a line
that is no console's is counted, never shown, since the folder may hold
any file at all."""

import json
import os
import re
import stat
import sys

from netlab.base.errors import LabError
from netlab.base.messages import hint
from netlab.base.probe import PROBE, Traffic
from netlab.base.text import LINE, Lines, printable
from netlab.reach.remote import STAMPED, stamped
from netlab.verdict.console import MARK_ENDED, Console

# The lab's --log files: the host's number, then its name made safe.
LOG_FILE = re.compile(r"\d{3}-(.+)\.log$")
# A stream's line: the host, a colon and a space, then the stamped line.
STREAM_LINE = re.compile(r"([^\s:][^\s]*?): (.*)$")
# The start of a line as the remote command stamps it (date's seconds, ten
# digits from 2001 to 2286, and a fraction) and as the lab's log does, then
# a space: a piece of a line cut elsewhere does not match.
WHOLE = re.compile(r"\d{10}\.\d{3,9} ")
# The remote command's line for a greeting, the most common line by far:
# the stamp, the greeting and the CRs it ended in, escaped.
GREETING_LINE = re.compile(r'(\d{10}\.\d{3,9}) (Received packet from (\d{1,3}(?:\.\d{1,3}){3}): "Hello World!")'
                           r'((?:\\x0d)*)$')
# A drain's greetings come one line after another, and most of a console
# is such runs: a run of lines that end in the same CRs is found with one
# match, and its lines' stamps and senders are the pieces between the
# texts that every line of it has. In a stream, every line of a run is of
# one host.
GREETING_BODY = r'\d{10}\.\d{3,9} Received packet from \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}: "Hello World!"'
GREETING_RUN = re.compile(r"{0}((?:\\x0d)*)$(?:\n{0}\1$)*".format(GREETING_BODY), re.M)
STREAM_RUN = re.compile(r"([^\s:][^\s]*?): {0}((?:\\x0d)*)$(?:\n\1: {0}\2$)*".format(GREETING_BODY), re.M)
# One line of a stream that is a greeting: the host, and the fields of the
# remote command's line for it.
STREAM_GREETING = re.compile(r"([^\s:][^\s]*?): " + GREETING_LINE.pattern)
# What an engine's run records in its --log folder: the hosts it expected,
# and where it kept results that are not a stream (Ansible's tree), a file
# each, by the host each is of.
HOSTS_FILE = "hosts.json"
KEPT_FILE = "results.json"
RESULT_FILE = re.compile(r"result-\d{4}\.json")
# The endings a file of one host's console may carry after its host's name.
HOST_FILE_ENDINGS = (".log", ".txt", ".out")
# What a file holds: one host's console, or many hosts' lines interleaved.
CONSOLE, STREAM = "console", "stream"
# The part of a file whose lines tell which it is.
HEAD = 65536
# A stream's greetings go to a console once it holds more of a host's than
# this: a run of them, or a line at a time as an engine gives them.
GREETINGS_HELD = 64
LOG_STAMP = re.compile(r"\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3} ")
# A file is read this much at a time.
CHUNK = 1 << 16
# A line of a gathered file: a console's line of LINE bytes, each byte
# escaped as at most four, and the stamp before it, with room to spare.
FILE_LINE = 8 * LINE
# The largest Ansible result parsed as JSON; a larger file is read as a
# console, line by line.
RESULT_BYTES = 64 << 20


class Gathered:
    """One host's console as it was gathered: the lab's Console, fed at
    each line's own time, and the engine's own words about the host. The
    mark of the probe's end is held back until the gathering's end is
    known: a probe ended by the key at the end gave all it had."""

    def __init__(self, name, keep=64, traffic=PROBE, seen=None):
        self.name = name
        # Where the traffic its start lines name goes, where it is asked.
        self.seen = seen
        self.console = Console(name, created=None, traffic=traffic)
        self.console.created = None
        self.console.keep = keep
        self.ended = None
        self.notes = []
        # The lines with no stamp: a login's, an engine's, or a file that
        # is no console at all.
        self.unread = 0
        self.first = self.last = None

    def add(self, when, text):
        """A stamped line, its text as it came (CRs kept)."""
        text = text[:LINE]
        stripped = text.rstrip("\r")
        if stripped[:1] == "\x1b" and stripped.startswith(MARK_ENDED):
            self.ended = (when, stripped)
            return
        if self.first is None:
            self.console.created = self.first = self.last = when
        elif when > self.last:
            self.last = when
        elif when < self.first:
            self.first = when
        self.console.take_line(text, when)
        if self.seen is not None and not self.console.cycles:
            named = STARTED.search(text) or JOINED.search(text)
            if named:
                self.seen.add((named.re is STARTED, named.group(1)))

    def greetings(self, stamps, senders, ends):
        """Stamped lines that read exactly as greetings, in the order they
        came: the texts of their stamps and senders, and the CRs each
        ended in. Every stamp has ten digits before its point, so that
        their texts sort as their times do."""
        first, last = float(min(stamps)), float(max(stamps))
        if self.first is None:
            self.console.created, self.first, self.last = first, first, last
        else:
            self.first, self.last = min(self.first, first), max(self.last, last)
        self.console.take_greetings(stamps, list(map(sys.intern, senders)), ends)

    def note(self, text):
        text = text.strip()
        if text and len(self.notes) < 8:
            self.notes.append(text[:400])

    def finish(self, end):
        """The end of the gathering: a probe that ended more than a cycle
        before it, or never started, ended on its own, as the live lab would
        have seen; a host that sent nothing at all says what the engine
        said of it."""
        console = self.console
        if console.created is None:
            console.created = end
        if self.ended and (console.started is None or self.ended[0] < end - console.traffic.interval):
            console.take(self.ended[1], self.ended[0], 0)
        if console.last_seen is None and not self.ended:
            said = "; ".join(self.notes + ([unread(self.unread)] if self.unread else []))
            console.failure = "nothing gathered from it" + (": " + hint(said) if said else "")


def unread(count):
    """What the judge says of a host's lines that carried no stamp, in
    place of the lines: whatever file they came from stays unshown."""
    if count == 1:
        return "1 line that is no probe's was not read"
    return "%d lines that are no probe's were not read" % count


class Hosts(dict):
    """The gathered hosts by name, and the traffic their consoles show."""

    def __init__(self, traffic=PROBE):
        super().__init__()
        self.traffic = traffic
        # The ports (True, port) and groups (False, group) the consoles'
        # start and join lines name, before their first cycle.
        self.seen = set()


# The lines that name a console's traffic: mcgroup-probe's, or mcprobe's own.
STARTED = re.compile(r"Using UDP port (\d+), press any key to exit")
JOINED = re.compile(r"Attempting to join multicast group ([0-9A-Fa-f.:]+)(?: from source \S+)?\.\.\. ")


def learned(seen, interval=None):
    """The traffic the consoles' lines named (seen, as Hosts keeps it),
    where they all agree: the probe's own where they name its port and
    group and no other cycle was given. Raises LabError where they differ,
    or name a port but no group."""
    ports = sorted(int(value) for started, value in seen if started)
    groups = sorted(value for started, value in seen if not started)
    if len(ports) > 1 or len(groups) > 1:
        raise LabError("the consoles are of different traffic (%s): judge each apart, or give --group and --port"
                       % "; ".join(filter(None, ["groups " + ", ".join(groups) if len(groups) > 1 else "",
                                                 "ports " + ", ".join(map(str, ports)) if len(ports) > 1 else ""])))
    if not groups:
        if ports and ports != [PROBE.port]:
            raise LabError("the consoles use UDP port %d, but no join line names their group: give --group"
                           % ports[0])
        return PROBE
    port = ports[0] if ports else PROBE.port
    if (groups[0], port) == (PROBE.group, PROBE.port) and interval is None:
        return PROBE
    return Traffic(groups[0], port, interval=interval or PROBE.interval, own=False)


def host_of(hosts, name, keep):
    host = hosts.get(name)
    if host is None:
        host = hosts[name] = Gathered(name, keep, getattr(hosts, "traffic", PROBE), getattr(hosts, "seen", None))
    return host


def add_line(host, raw):
    """One line of a host's output, stamped or not."""
    # A CR that is not escaped came from the way back (a terminal an engine
    # gave the command): the remote command escapes its own.
    fast = GREETING_LINE.match(raw)
    if fast:
        stamp, _, sender, crs = fast.groups()
        host.greetings([stamp], [sender], len(crs) >> 2)
        return
    found = stamped(raw.replace("\r", "") if "\r" in raw else raw)
    if found:
        host.add(*found)
    else:
        host.unread += 1


def add_text(host, text):
    """Lines of a host's output joined by line ends, each no longer than a
    file's line; a run of greeting lines is taken at once."""
    run, pos, size = GREETING_RUN.match, 0, len(text)
    while pos <= size:
        found = run(text, pos)
        if found:
            end = found.end()
            host.greetings(*fields(text, pos, end, found.group(1), "\n"))
        else:
            end = text.find("\n", pos)
            if end < 0:
                end = size
            if end > pos:
                add_line(host, text[pos:end])
        pos = end + 1


def fields(text, start, end, crs, between):
    """The stamps and senders of a run of greeting lines in text, that
    ended in crs and are joined by `between`, and the count of CRs: the
    pieces between the texts that every line of the run has, none of
    which a stamp, a sender or a host's name can hold."""
    after = ': "Hello World!"' + crs
    pieces = text[start:end - len(after)].replace(" Received packet from ", "\t").replace(
        after + between, "\t").split("\t")
    return pieces[0::2], pieces[1::2], len(crs) >> 2


def opened(path, dir_fd=None):
    """A plain file, open for reading in binary, never through a link or
    from a FIFO."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
    except OSError as e:
        raise LabError("cannot read %r: %s" % (path, e.strerror))
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise LabError("%r is not a plain file" % path)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb", buffering=1 << 20)


def chunks_of(f):
    """A file's lines as text, whatever their bytes, each cut at
    FILE_LINE bytes: a piece of the file at a time, its whole lines joined
    by line ends, so that a piece is decoded at once."""
    lines = Lines(FILE_LINE)
    while True:
        chunk = f.read(CHUNK)
        if chunk:
            whole = lines.joined(chunk)
        else:
            whole = (lines.end() or [None])[0]
        if whole is not None:
            yield whole.decode("utf-8", "replace")
        if not chunk:
            return


def host_named(file_name):
    """The host a file of one host's console is named after: the name
    without an ending that a shell loop gives it (`HOST.log`)."""
    stem, ending = os.path.splitext(file_name)
    return stem if stem and ending.lower() in HOST_FILE_ENDINGS else file_name


def one_host(name, f, hosts, keep):
    host = host_of(hosts, name, keep)
    for chunk in chunks_of(f):
        add_text(host, chunk)


def ansible_result(name, f, hosts, keep):
    """An Ansible -t tree's file: the module's result as JSON. A file that
    gives none is read as a console, and says why where nothing comes of
    it."""
    why = None
    if os.fstat(f.fileno()).st_size > RESULT_BYTES:
        why = "over %d MiB" % (RESULT_BYTES >> 20)
    else:
        try:
            result = json.load(f)
        except RecursionError:
            why = "nested too deep"
        except ValueError:
            why = "not JSON"
    host = host_of(hosts, name, keep)
    if why:
        host.note("%s not read as an Ansible result: %s" % (printable(name, 80), why))
        f.seek(0)
        one_host(name, f, hosts, keep)
        return
    output = result.get("stdout") if isinstance(result, dict) else None
    if isinstance(output, str):
        lines = output.split("\n")
        add_text(host, output if max(map(len, lines)) <= FILE_LINE else "\n".join(raw[:FILE_LINE] for raw in lines))
    if isinstance(result, dict) and not output:
        host.note(str(result.get("msg") or result.get("stderr") or ("unreachable" if result.get("unreachable")
                                                                        else "")))


class Held:
    """A host's greeting lines in hand: runs of them, each the texts of its
    lines' stamps and senders, and the CRs every line of it ended in."""

    def __init__(self):
        self.runs = []
        self.lines = 0

    def __len__(self):
        return self.lines

    def add(self, stamps, senders, ends):
        """Lines that follow the last ones; those that end as the last did
        join its run."""
        if self.runs and self.runs[-1][2] == ends:
            self.runs[-1][0].extend(stamps)
            self.runs[-1][1].extend(senders)
        else:
            self.runs.append((stamps, senders, ends))
        self.lines += len(senders)

    def pop(self):
        """The last line, taken out."""
        stamps, senders, ends = self.runs[-1]
        if len(senders) == 1:
            self.runs.pop()
        self.lines -= 1
        return stamps.pop(), senders.pop(), ends


class Stream:
    """A stream of many hosts' lines, `host: line`, as clush prints it, or
    as pssh -P does: each read from a host's ssh, with the host's name
    before its first line only and a line end after its last, whether the
    host's line ended there or not. A piece that does not begin with a
    stamp goes on the line before it of the same host, which waits for its
    end until that host's next line begins. names maps the names an engine
    gives the hosts to the lab's."""

    def __init__(self, hosts, keep, names=None):
        self.hosts, self.keep = hosts, keep
        self.names = names or {}
        # By host, what is in hand: a line that may yet be continued, or
        # the fields of greeting lines, the last of which may. Greetings go
        # to the console together, most lines being these. Every host
        # known has its list of them, empty or not.
        self.pending = {}
        self.greetings = {prefix: Held() for prefix in self.names}
        self.last = None

    def line(self, text):
        self.take([text])

    def take(self, texts):
        """Lines of the stream, in the order they came, without their line
        ends: as an engine gives them, one at a time."""
        match, greetings = STREAM_GREETING.match, self.greetings
        for text in texts:
            found = match(text)
            if found and found.group(1) in greetings:
                prefix, stamp, _, sender, crs = found.groups()
                self.hold(prefix, [stamp], [sender], len(crs) >> 2)
            else:
                self.other(text)

    def take_text(self, text):
        """Lines of the stream joined by line ends, in the order they came,
        as a file gives them: a run of a known host's greeting lines is
        taken at once."""
        run, greetings = STREAM_RUN.match, self.greetings
        pos, size = 0, len(text)
        while pos <= size:
            found = run(text, pos)
            if found and found.group(1) in greetings:
                prefix, end = found.group(1), found.end()
                self.hold(prefix, *fields(text, pos + len(prefix) + 2, end, found.group(2), "\n%s: " % prefix))
            else:
                end = text.find("\n", pos)
                if end < 0:
                    end = size
                self.other(text[pos:end])
            pos = end + 1

    def hold(self, prefix, stamps, senders, ends):
        """A known host's greeting lines: held, the last of them until the
        host's next line shows that it ended."""
        self.last = prefix
        if self.pending and prefix in self.pending:
            self.flush(prefix)
        held = self.greetings[prefix]
        held.add(stamps, senders, ends)
        if len(held) > GREETINGS_HELD:
            self.take_greetings(prefix, keep_last=True)

    def other(self, text):
        """A line that is not a known host's greeting."""
        prefix, _, rest = text.partition(": ")
        if prefix in self.greetings:
            self.last, text = prefix, rest
        else:
            found = STREAM_LINE.match(text)
            if found and stamped(found.group(2)):
                self.last, text = found.group(1), found.group(2)
                self.greetings.setdefault(self.last, Held())
        last = self.last
        if last is None:
            return
        if self.greetings[last]:
            if WHOLE.match(text) or LOG_STAMP.match(text):
                self.take_greetings(last)
            else:
                # A piece after a greeting line is that line's rest.
                line = self.unheld(last)
                self.take_greetings(last)
                self.pending[last] = line
        held = self.pending.get(last)
        if held is None or WHOLE.match(text) or LOG_STAMP.match(text):
            self.flush(last)
            self.pending[last] = text
        elif len(held) < FILE_LINE:
            # A line in pieces is cut as a file's line is.
            self.pending[last] = (held + text)[:FILE_LINE]

    def unheld(self, prefix):
        """The host's last greeting line, taken back as text: a piece of
        its rest came."""
        when, sender, ends = self.greetings[prefix].pop()
        return '%s Received packet from %s: "Hello World!"%s' % (when, sender, "\\x0d" * ends)

    def host(self, prefix):
        name = self.names.get(prefix, prefix)
        return self.hosts.get(name) or host_of(self.hosts, name, self.keep)

    def take_greetings(self, prefix, keep_last=False):
        held = self.greetings[prefix]
        if not held:
            return
        self.greetings[prefix] = fresh = Held()
        if keep_last:
            stamp, sender, ends = held.pop()
            fresh.add([stamp], [sender], ends)
        host = self.host(prefix)
        for run in held.runs:
            host.greetings(*run)

    def flush(self, prefix=None):
        for one in [prefix] if prefix else list(self.pending) + [p for p, held in self.greetings.items() if held]:
            self.take_greetings(one)
            text = self.pending.pop(one, None)
            if text is not None:
                add_line(self.host(one), text)


def stream(f, hosts, keep):
    """clush's or pssh -P's output, hosts interleaved."""
    lines = Stream(hosts, keep)
    for chunk in chunks_of(f):
        lines.take_text(chunk.replace("\r", ""))
    lines.flush()


def kind_of(f):
    """What a file holds, by the shape of the lines it begins with: STREAM
    where one of them is a host's name and a stamped line (`host: 1799...
    text`), CONSOLE where none is but some are stamped lines alone, None
    where no line is either. The remote command stamps every line it
    prints, so one host's console has no line of the stream's shape; the
    two shapes never fit one line, since a stamp is a word of its own that
    a space follows and a host's name ends in a colon. A host's name may be
    anything without a space: an address, a name with digits and dots."""
    head = f.peek(HEAD)[:HEAD].decode("utf-8", "replace").replace("\r", "").split("\n")
    if any(host_line(raw) for raw in head):
        return STREAM
    return CONSOLE if any(STAMPED.match(raw) for raw in head) else None


def host_line(raw):
    """Whether a line is a host's name and a stamped line."""
    found = STREAM_LINE.match(raw)
    return bool(found and STAMPED.match(found.group(2)))


def folder(path, hosts, keep):
    """A folder of consoles: the lab's --log, an Ansible tree, pssh's -o,
    or any one file per host. Gives whether it is the lab's own."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise LabError("cannot read the folder %r: %s" % (path, e.strerror))
    try:
        names = sorted(entry.name for entry in os.scandir(fd) if entry.is_file(follow_symlinks=False))
        own = HOSTS_FILE in names or "timeline.log" in names and any(LOG_FILE.match(n) for n in names)
        kept = kept_results(fd) if own and KEPT_FILE in names else {}
        for name in names:
            if name in kept:
                with opened(name, fd) as f:
                    ansible_result(kept[name], f, hosts, keep)
            elif own:
                own_file(name, fd, hosts, keep)
            if own or name in kept:
                continue
            if name.startswith("."):
                continue
            with opened(name, fd) as f:
                if f.peek(1)[:1] == b"{":
                    ansible_result(name, f, hosts, keep)
                elif kind_of(f) == STREAM:
                    stream(f, hosts, keep)
                else:
                    one_host(host_named(name), f, hosts, keep)
    finally:
        os.close(fd)
    return own


def own_file(name, fd, hosts, keep):
    """A file of the lab's own --log folder: a host's console (NNN-host.log),
    or what an engine printed (ENGINE.out, a stream)."""
    found = LOG_FILE.match(name)
    if found or name.endswith(".out"):
        with opened(name, fd) as f:
            if found:
                one_host(found.group(1), f, hosts, keep)
            elif kind_of(f) == STREAM:
                stream(f, hosts, keep)


def kept_results(fd):
    """The names of the hosts whose engine results a run kept, by the
    file that holds each."""
    try:
        with opened(KEPT_FILE, fd) as f:
            found = json.loads(f.read(RESULT_BYTES).decode("utf-8", "replace"))
    except (ValueError, RecursionError):
        return {}
    if not isinstance(found, dict):
        return {}
    return {file: name for file, name in found.items() if isinstance(name, str) and RESULT_FILE.fullmatch(file)}


def keep_results(log, tree):
    """An engine's results (Ansible's -t tree) into the --log folder: a
    file for each host, named by number, and the names they stand for."""
    try:
        names = sorted(entry.name for entry in os.scandir(tree) if entry.is_file(follow_symlinks=False))
    except OSError:
        return
    kept = {}
    for number, name in enumerate(names, 1):
        with opened(os.path.join(tree, name)) as f, log.create("result-%04d.json" % number) as out:
            out.write(f.read(RESULT_BYTES).decode("utf-8", "replace"))
        kept["result-%04d.json" % number] = name
    with log.create(KEPT_FILE) as f:
        json.dump(kept, f, indent=1)


def recorded(path):
    """The hosts a run of the lab expected, as its --log folder records
    them, in its order; None where it records none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        with opened(HOSTS_FILE, fd) as f:
            found = json.loads(f.read(RESULT_BYTES).decode("utf-8", "replace"))
    except (LabError, ValueError, RecursionError):
        return None
    finally:
        os.close(fd)
    names = found.get("hosts") if isinstance(found, dict) else None
    if not isinstance(names, list) or not all(isinstance(name, str) for name in names):
        return None
    return names


def read(paths, keep=64, traffic=PROBE):
    """The consoles in the given folders and files, by host name in the
    order found, and whether every source was the lab's own --log."""
    hosts = Hosts(traffic)
    own = bool(paths)
    for path in paths:
        if os.path.isdir(path):
            own = folder(path, hosts, keep) and own
            continue
        own = False
        with opened(path) as f:
            kind = kind_of(f)
            if kind is None:
                raise LabError("%r holds no stamped line, neither one host's (`1799... text`) nor a stream's "
                               "(`host: 1799... text`): it cannot be judged" % path)
            if kind == STREAM:
                stream(f, hosts, keep)
            else:
                one_host(host_named(os.path.basename(path)), f, hosts, keep)
    return hosts, own
