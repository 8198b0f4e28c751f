"""What the lab prints, on consoles made up as in test_verdict: text into a
pipe whole, on a narrow terminal wrapped, the timeline in as few lines as it
takes, identical host lines once, the JSON's hosts by name and address with
the pairs and their counts, plural forms, and a host's text filtered before
it reaches a terminal; --output and --report write only plain files of the
user's own, and a CSV cell is never a spreadsheet's formula."""

import csv
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import types

import lab
from made_up import simulate, verdict
from netlab import outputs
from netlab.outputs import page
from netlab.base import files, text
from netlab.reach.transport import Target
from netlab.screen import run
from netlab.sim import network
from netlab.verdict import count, matrix
from netlab.verdict.console import Console
from netlab.verdict.timeline import Timeline

HALVES = lambda n: lambda r, s: (r < n // 2) == (s < n // 2)  # noqa: E731


def report_of(hosts, hears, seconds=14.0, **kw):
    consoles, now = simulate(hosts, seconds, hears, **kw)
    return verdict(consoles, now)


def test_whole_into_a_pipe_wrapped_on_a_terminal():
    # Every host hears only itself: the longest hint the lab gives, whose
    # end is the part a cut loses.
    end = "if not, it is a link or VLAN problem"
    report = report_of(4, lambda r, s: r == s)
    args = types.SimpleNamespace(format="text")
    stdout = sys.stdout
    try:
        sys.stdout = io.StringIO()
        piped = outputs.text(args, report, None, outputs.document(report, None, 0, 14.0)).split("\n")
    finally:
        sys.stdout = stdout
    assert any(end in line for line in piped) and not any(line.endswith("~") for line in piped), piped
    # (width, height, words that must show): at 80 columns, even with the
    # height of a pane, the partition's hint too.
    partition = report_of(16, HALVES(16))
    for shown, width, height, words in ((report, 80, None, end), (report, 40, None, end),
                                        (partition, 80, 42, "without multicast routing, or a VPN")):
        lines = outputs.render(shown, None, width=width, height=height)
        assert all(len(line) <= width for line in lines), (width, max(map(len, lines)))
        joined = " ".join(line.strip() for line in lines)
        assert words in joined, (width, height, lines)
        assert not height or len(lines) <= height, len(lines)
    rows = text.wrapped("h1: " + "word " * 40, 30)
    assert len(rows) > 1 and all(row.startswith("    ") for row in rows[1:]), rows


def test_the_timeline_in_few_lines():
    # (hosts, the change, the most lines it may take, a line it must hold)
    cases = [
        (100, lambda r, s: (r == 39) == (s == 39), 2, "h40 stopped hearing h1, h2, h3"),
        (16, HALVES(16), 2, "h1, h2, h3, h4, h5, h6 and 2 more stopped hearing h9, "),
        (6, lambda r, s: s != 2 or r == 2, 1, "h1, h2, h4, h5, h6 stopped hearing h3"),
        (100, lambda r, s: r == s, 1, "h1, h2, h3, h4, h5, h6 and 94 more stopped hearing each other"),
    ]
    for hosts, after, most, words in cases:
        before, then = simulate(hosts, 14.0, lambda r, s: True, seed=hosts)
        timeline = Timeline(0, 0.0)
        timeline.update(matrix.Report(before, then))
        timeline.add(15.0, "cut 40: h40 is off the bridge")
        # The same hosts, all of whose last cycles came after the change.
        consoles, now = simulate(hosts, 30.0, lambda r, s: True, seed=hosts, change=(15.0, after))
        timeline.update(matrix.Report(consoles, now))
        texts = [e["text"] for e in timeline.entries]
        assert texts[0] == "full mesh: all %d hosts hear each other" % hosts, texts
        assert texts[1].startswith("cut 40: ") and 1 < len(texts) - 1 <= most + 1, texts
        shown = [timeline.line(e) for e in timeline.entries]
        assert any(words in line for line in shown), (words, shown)
        # The document's texts are whole.
        doc = outputs.document(matrix.Report(consoles, now), timeline, 0, now)
        assert not any("more" in e["text"] for e in doc["timeline"]), doc["timeline"]
    # A window across the last command holds greetings from one side of it
    # only: a loss it shows is no change yet; once the window is past the
    # command, it is.
    lost = {"n": 0}

    def every_second(r, s):
        lost["n"] += (r, s) == (0, 1)
        return (r, s) != (0, 1) or lost["n"] % 2 == 0
    consoles, now = simulate(3, 30.0, every_second, seed=3)
    report = matrix.Report(consoles, now)
    assert report.cells["h1", "198.18.0.2"] == count.LOSSY
    timeline = Timeline(0, 0.0)
    assert [e["text"] for e in timeline.update(report, since=now - 5)] == []
    assert [e["text"] for e in timeline.update(report, since=0.0)] == ["h1 loses greetings from h2"]


def test_identical_host_lines_once():
    # (hosts, hears, the host lines the verdict draws, what is wrong first)
    cases = [(6, lambda r, s: (r == 1) == (s == 1),
              ["h2: isolated: hears nobody else and nobody hears it (its link, or the switch port)",
               "h1, h3, h4, h5, h6: hears and is heard by all but h2, which has a line of its own"]),
             (16, HALVES(16), ["h1, h2, h3, h4, h5, h6, h7, h8: hears only its group of 8 ",
                               "h9, h10, h11, h12, h13, h14, h15, h16: hears only its group of 8 "])]
    for hosts, hears, want in cases:
        lines = outputs.host_lines(report_of(hosts, hears))
        assert len(lines) == len(want) and all(line.startswith(w) for line, w in zip(lines, want)), lines


def test_json_hosts_and_pairs():
    report = report_of(3, lambda r, s: (r, s) != (2, 0))
    doc = outputs.document(report, None, 0, 14.0)
    assert doc["version"] == 3 and doc["cut_short"] is False and doc["status"] == 1
    by_name = {h["name"]: h["address"] for h in doc["hosts"]}
    # Every reference to a host, in every key, is its name and its address.
    refs = [ref for h in doc["hosts"] for key in ("hears", "heard_by", "lossy_from", "hears_hosts", "heard_by_hosts",
                                                  "lossy_from_hosts", "not_heard_from", "not_heard_by")
            for ref in h[key]]
    refs += [p[side] for key in ("pairs", "missing") for p in doc[key] for side in ("receiver", "sender")]
    assert refs and all(set(ref) == {"name", "address"} and by_name[ref["name"]] == ref["address"]
                        for ref in refs), refs
    pairs = {(p["receiver"]["name"], p["sender"]["name"]): p for p in doc["pairs"]}
    assert len(pairs) == 9 and pairs["h3", "h1"]["state"] == count.NOT_HEARD, pairs
    assert pairs["h3", "h1"]["greetings"] == 0 and pairs["h3", "h1"]["sends"] >= 3, pairs["h3", "h1"]
    # The sends that fall inside a window's edges may land on either side.
    assert all(p["greetings"] >= max(1, p["sends"] - 1) for k, p in pairs.items() if k != ("h3", "h1")), pairs
    # Both hosts of the missing pair say so, and h2, whose pairs are all
    # heard, is ok; version 2's keys still read as they did.
    assert [h["state"] for h in doc["hosts"]] == ["missing pairs", "ok", "missing pairs"], doc["hosts"]
    assert doc["hosts"][2]["not_heard_from"] == [{"name": "h1", "address": "198.18.0.1"}]
    assert doc["hosts"][0]["not_heard_by"] == [{"name": "h3", "address": "198.18.0.3"}]
    h1, h3 = {"name": "h1", "address": "198.18.0.1"}, {"name": "h3", "address": "198.18.0.3"}
    assert doc["missing"] == [{"receiver": h3, "sender": h1}] and h1 not in doc["hosts"][2]["hears"]
    assert all(h["hears_hosts"] == h["hears"] and h["heard_by_hosts"] == h["heard_by"] for h in doc["hosts"])
    # The writer's own text, whole or record by record, is json's.
    written = io.StringIO()
    outputs.write(written, outputs.document(report, None, 0, 14.0, lazy=True))
    assert outputs.dumps(doc) == written.getvalue() == json.dumps(doc, indent=1, ensure_ascii=True)
    # A host whose missing pairs another host's line explains is not ok.
    report = report_of(4, lambda r, s: (r == 1) == (s == 1))
    states = [h["state"] for h in outputs.document(report, None, 0, 14.0)["hosts"]]
    assert states == ["explained", "isolated", "explained", "explained"], states


def test_windows_hosts_marked():
    # A w after the number of a host that runs the Windows build, in a
    # column only a lab with one has; in JSON, a field of every host.
    report = report_of(3, lambda r, s: True)
    plain = outputs.render(report, None)
    report.consoles[1].windows = True
    marked = outputs.render(report, None)
    rows = [line for line in marked if line.lstrip()[:1].isdigit() and " h" in line]
    assert [row[:7] for row in rows] == ["  1  h1", "  2w h2", "  3  h3"], marked
    assert "w: the Windows build" in marked[0] and not any("Windows" in line for line in plain), marked
    assert [row[:6] for row in plain if row[:6] in ("  1 h1", "  2 h2")] == ["  1 h1", "  2 h2"], plain
    # The column heads move with the rows' cells.
    heads = marked[marked.index(rows[0]) - 1]
    assert heads.index("1") == rows[0].index("+"), marked
    doc = outputs.document(report, None, 0, 14.0)
    assert [h["windows"] for h in doc["hosts"]] == [False, True, False], doc["hosts"]
    # The documents for a ticket and a browser say it as well.
    md = outputs.markdown(None, report, None, doc)
    assert "| 2 h2 (w) |" in md and "| 1 h1 |" in md and "(w) the Windows build" in md, md
    table = page.matrix_table(doc, outputs.pair_rows(doc))
    assert table.count('title="the Windows build">w</abbr>') == 1 and "h2 <abbr" in table, table


def test_cut_short():
    # A run that quit after three of eight cycles: judged on what it saw, and
    # a full mesh of fewer cycles than asked is no pass.
    for hears, status, verdict_starts in ((lambda r, s: True, 2, "cut short after 3 of 8 cycles, too few to pass: "
                                           "full mesh"),
                                          (lambda r, s: r != 1 or s == 1, 1, "cut short after 3 of 8 cycles: not a")):
        consoles, now = simulate(3, 8.0, hears, phases=[0.1, 0.2, 0.3], seed=2)
        report = matrix.Report(consoles, now + 1, cycles=8, needed=1)
        report.cut_short = True
        doc = outputs.document(report, None, 0, now)
        assert doc["verdict"].startswith(verdict_starts) and doc["status"] == outputs.status(report) == status, doc
        assert doc["cut_short"] and doc["cycles_seen"] == 3, doc


def test_plurals_and_totals():
    # (datagrams from elsewhere, the words of the host's line)
    for foreign, words in ((1, "also got 1 other datagram (not"), (2, "also got 2 other datagrams (not")):
        console = Console("h1", "198.18.0.1", created=0.0)
        console.feed(b"Using UDP port 15, press any key to exit\r\n", 0.0)
        console.feed(b"Multicast sent to group 234.5.6.7\r\n", 0.1)
        console.feed(b'Received packet from 198.18.0.1: "Hello World!"\r\n' +
                     b'Received packet from 198.18.0.9: "hi"\r\n' * foreign, 0.2)
        assert words in matrix.Report([console], 2.0).lines["h1"][1], matrix.Report([console], 2.0).lines
    assert outputs.fit([["a"], ["b"], ["c"]], 2) == [["a"], ["... and 2 more lines"]]
    assert outputs.fit([["a"], ["b"], ["c"]], 3) == [["a"], ["b"], ["c"]]
    # A host whose address was not learned: both totals count every host.
    consoles, now = simulate(5, 14.0, lambda r, s: True, seed=7)
    consoles[4].address = None
    lines = outputs.matrix_lines(matrix.Report(consoles, now), None, None)
    assert sum("hears 4 of 5  heard by 5 of 5" in line for line in lines) == 4, lines
    assert "hears 4 of 5  heard by ? of 5" in lines[5], lines


def test_names_that_tell_hosts_apart():
    # (the hosts' names, what the rows show, the words above the matrix)
    cases = [(["root@198.18.10.%d" % i for i in (11, 12, 13)], ["198.18.10.11", "198.18.10.12", "198.18.10.13"],
              "names without the root@ they all share"),
             (["web%d.prod.example.org" % i for i in (1, 2, 3)], ["web1", "web2", "web3"],
              "names without the .prod.example.org they all share"),
             (["ops@db%d.example.org" % i for i in (1, 2, 3)], ["db1", "db2", "db3"],
              "names without the ops@ and .example.org they all share"),
             (["rack-7-row-3-chassis-%02d" % i for i in (1, 2, 3)], ["~ow-3-chassis-01", "~ow-3-chassis-02",
                                                                      "~ow-3-chassis-03"], None),
             (["198.18.0.1", "198.18.0.2", "198.18.0.3"], ["198.18.0.1", "198.18.0.2", "198.18.0.3"], None),
             (["alice@h1", "bob@h2", "h3"], ["alice@h1", "bob@h2", "h3"], None)]
    for names, shown, said in cases:
        consoles, now = simulate(3, 14.0, lambda r, s: True, seed=3)
        for console, name in zip(consoles, names):
            console.name = name
        lines = outputs.matrix_lines(matrix.Report(consoles, now), None, None)
        rows = [line.split()[1] for line in lines if " hears " in line]
        assert rows == shown, (names, rows)
        assert (said in lines[0]) if said else not lines[0].strip().startswith("names"), (names, lines[0])


def test_host_text_filtered():
    # A login that writes escapes and fails: its text reaches the reply
    # to show N and the host's line as text, not as escapes.
    login = "\x1b]0;owned\x07\x1b[2Jwelcome\r\nroot@h1: Permission denied (publickey).\r\n"
    console = Console("root@h1", created=0.0)
    console.feed(login.encode() + b"\x1b[0mmcprobe-lab: ended, status 255: \x1b[2J" + b"gone\n", 0.5)
    line = matrix.Report([console], 1.0).lines["root@h1"][1]
    args = types.SimpleNamespace(verdict=3, log=None)
    lab_run = run.Run(args, None, "/nonexistent", [Target("root@h1", failure="ssh failed: " + login)])
    good, reply = lab_run.control.obey("show 1")
    for shown in [line, text.printable(login)] + reply:
        assert "\x1b" not in shown and "\x07" not in shown, repr(shown)
    assert good and "has no pane" in reply[0] and "welcome" in reply[0], reply


def fifo(path):
    os.mkfifo(path)


def others(path):
    """A file of another user's, which the lab as root could write."""
    with open(path, "w") as f:
        f.write("theirs\n")
    os.chown(path, NOBODY, NOBODY)


def others_link(path):
    """Another user's link to one of root's private files."""
    os.symlink(secret(path), path)
    os.lchown(path, NOBODY, NOBODY)


def own_link(path):
    os.symlink(secret(path), path)


def own_file(path):
    with open(path, "w") as f:
        f.write("the last run's\n")


def secret(path):
    """Root's private file beside the target, where a link points."""
    where = os.path.join(os.path.dirname(path), "secret")
    if not os.path.exists(where):
        with open(os.open(where, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("root's\n")
    return where


NOBODY = 65534
# (what is at the target before, whether the lab writes it, the words of
# its refusal)
TARGETS = [
    (None, True, None),
    (own_file, True, None),
    (own_link, True, None),
    (fifo, False, "a FIFO, not a plain file"),
    (os.mkdir, False, "a folder, not a plain file"),
    (lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3)), False, "a device, not a plain file"),
    (others, False, "a file of another user's"),
    (others_link, False, "a link of another user's"),
]


def test_files_written_only_as_plain_files():
    """--output and --report: a plain file of the user's own, new or
    replaced whole; a link there replaced itself, never followed; whatever
    else is there, refused and left as it was. As root, so that another
    user's files can be made; a FIFO must not hang the test, so the table
    runs under an alarm."""
    if os.geteuid() != 0:
        print("skipped: needs root to make files of another user's", flush=True)
        return
    folder = tempfile.mkdtemp(prefix="mcprobe-outtest-")
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(60)
    try:
        for index, (before, written, refusal) in enumerate(TARGETS):
            path = os.path.join(folder, "out%d.csv" % index)
            if before:
                before(path)
            kept = os.lstat(path) if before else None
            try:
                files.replace("--output", path, "receiver,sender\n")
                said = None
            except network.LabError as e:
                said = str(e)
            if written:
                assert said is None, (index, said)
                info = os.lstat(path)
                assert stat.S_ISREG(info.st_mode) and info.st_mode & 0o7777 == 0o644 & ~umask(), (index, info)
                with open(path) as f:
                    assert f.read() == "receiver,sender\n", index
            else:
                assert said == "--output %s: %s: left alone" % (path, refusal), (index, said)
                now = os.lstat(path)
                assert (now.st_ino, now.st_mode, now.st_uid) == (kept.st_ino, kept.st_mode, kept.st_uid), index
            if os.path.exists(os.path.join(folder, "secret")):
                with open(os.path.join(folder, "secret")) as f:
                    assert f.read() == "root's\n", index
            if before is others:
                with open(path) as f:
                    assert f.read() == "theirs\n", index
        # Nothing of the lab's left beside them.
        assert not [name for name in os.listdir(folder) if name.startswith(".")], os.listdir(folder)
    finally:
        signal.alarm(0)
        shutil.rmtree(folder, ignore_errors=True)


def test_refused_at_the_start_with_one_line():
    # The command line refuses the target before any run: a FIFO, at once.
    folder = tempfile.mkdtemp(prefix="mcprobe-outtest-")
    try:
        target = os.path.join(folder, "verdict.json")
        os.mkfifo(target)
        done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--json", "--output", target, folder],
                              capture_output=True, text=True, timeout=120, cwd=lab.SOURCE)
        assert (done.returncode, done.stdout) == (3, ""), (done.returncode, done.stdout, done.stderr)
        assert done.stderr == "mcprobe-lab: --output %s: a FIFO, not a plain file: left alone\n" % target, \
            done.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def hung(*_):
    raise AssertionError("the write waited on the file")


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_csv_cells_never_formulas():
    # (a cell, as the CSV gives it)
    cells = [("=1+2", "'=1+2"), ("@SUM(1+1)", "'@SUM(1+1)"), ("+cmd|calc!A0", "'+cmd|calc!A0"), ("-2", "'-2"),
             ("\tx", "'\tx"), ("\rx", "'\rx"), ("h1", "h1"), ("a=b", "a=b"), ("", ""), (3, 3), (12.5, 12.5)]
    for value, shown in cells:
        assert outputs.cell(value) == shown, (value, outputs.cell(value))
    # A host's name as it reaches the file.
    report = report_of(3, lambda r, s: True)
    doc = outputs.document(report, None, 0, 14.0)
    for host in doc["hosts"]:
        host["name"] = "=1+2"
    for p in doc["pairs"]:
        p["receiver"] = dict(p["receiver"], name="@SUM(1+1)")
    rows = list(csv.reader(io.StringIO(outputs.csv_document(None, report, None, doc))))
    assert {row[0] for row in rows[1:]} == {"'@SUM(1+1)"} and rows[1][2:5] == ["h1", "198.18.0.1", "heard"], rows


if __name__ == "__main__":
    lab.main_all(globals())
