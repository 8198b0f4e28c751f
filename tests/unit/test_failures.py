"""The lab's failures of its own, without a network: a fault in its code,
the judge's and the remote command's too, ends the run with one line and
status 3 (never 1 or 2, which scripts read as verdicts), its traceback
shown only when asked for; the --log folder
refuses a link, a hard link, a FIFO and another user's file planted in it,
and leaves their targets as they were; and thousands of senders that match
no host keep the lab's memory of them, and their legend, bounded."""

import os
import subprocess
import sys
import tempfile

import lab
from netlab import outputs
from netlab.base import logs
from netlab.base.errors import LabError
from netlab.screen.control import LINE_BYTES, bounded
from netlab.verdict.console import Console
from netlab.verdict.matrix import FOREIGN_COLUMNS, Report
from netlab.verdict.timeline import Timeline

# The lab's command line over a transport with a fault in its code, which
# comes before any host is reached.
CRASH = ("import sys; from netlab import cli\nfrom netlab.reach.ssh_transport import Ssh\n"
         "class Broken(Ssh):\n"
         "    tools = ()\n"
         "    def __init__(self, settings, hosts):\n"
         "        {}['no such key']\n"
         "cli.TRANSPORTS['ssh'] = Broken\n"
         "cli.need = lambda *tools: None\n"
         "sys.argv = ['mcprobe-lab', '--ssh', 'host.invalid'] + sys.argv[1:]\n"
         "cli.main()\n")
# The judge with the same fault, and the remote command with another.
JUDGE_CRASH = ("import sys; from netlab import cli, judge\n"
               "def run(args, expected):\n"
               "    {}['no such key']\n"
               "judge.run = run\n"
               "sys.argv = ['mcprobe-lab', 'judge', '--expect', 'h1', '/nonexistent'] + sys.argv[1:]\n"
               "cli.main()\n")
REMOTE_CRASH = ("import sys; from netlab import cli\nfrom netlab.reach import remote\n"
                "def line(*args):\n"
                "    raise RecursionError('too deep')\n"
                "remote.line = line\n"
                "sys.argv = ['mcprobe-lab', 'remote'] + sys.argv[1:]\n"
                "cli.main()\n")


def crash(*args, debug=None, script=CRASH):
    env = dict(os.environ)
    env.pop("MCPROBE_LAB_DEBUG", None)
    if debug:
        env["MCPROBE_LAB_DEBUG"] = debug
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, env=env, timeout=60)


def test_a_fault_of_its_own():
    # (the command with a fault, its one line, where the traceback shows it)
    for script, said, where in ((CRASH, "KeyError: 'no such key'", "in __init__"),
                                (JUDGE_CRASH, "KeyError: 'no such key'", "in run"),
                                (REMOTE_CRASH, "RecursionError: too deep", "in line")):
        done = crash(script=script)
        assert done.returncode == 3, done
        assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
        assert done.stderr.startswith("mcprobe-lab: the lab failed: " + said), done.stderr
        assert "MCPROBE_LAB_DEBUG=1" in done.stderr, done.stderr
        done = crash(debug="1", script=script)
        assert done.returncode == 3 and "Traceback" in done.stderr and where in done.stderr, done
        assert done.stderr.splitlines()[-1].startswith("mcprobe-lab: the lab failed: " + said), done.stderr
    with tempfile.TemporaryDirectory() as folder:
        done = crash("--log", os.path.join(folder, "logs"))
        kept = os.path.join(folder, "logs", "traceback.txt")
        assert done.returncode == 3 and "Traceback" not in done.stderr and kept in done.stderr, done
        with open(kept) as f:
            assert "in __init__" in f.read()


def plant(folder, kind, target):
    path = os.path.join(folder, "timeline.log")
    if kind == "link":
        os.symlink(target, path)
    elif kind == "dangling link":
        os.symlink(target + ".new", path)
    elif kind == "hard link":
        os.link(target, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "another user's file":
        with open(path, "w") as f:
            f.write("theirs\n")
        os.chown(path, 65534, 65534)


def test_log_folder():
    with tempfile.TemporaryDirectory() as top:
        # A new folder is the lab's alone.
        made = logs.Folder(os.path.join(top, "new"))
        with made.create("timeline.log") as f:
            f.write("x\n")
        assert os.stat(made.path).st_mode & 0o777 == 0o700, oct(os.stat(made.path).st_mode)
        # An existing folder is taken, and a file of the lab's user in it
        # written afresh.
        with logs.Folder(made.path).create("timeline.log") as f:
            f.write("y\n")
        with open(os.path.join(made.path, "timeline.log")) as f:
            assert f.read() == "y\n"
        target = os.path.join(top, "target")
        with open(target, "w") as f:
            f.write("precious\n")
        os.symlink(made.path, os.path.join(top, "linked"))
        for path in (target, os.path.join(top, "linked"), ""):
            try:
                logs.Folder(path)
                raise AssertionError("--log %r was taken" % path)
            except LabError:
                pass
        kinds = ["link", "dangling link", "hard link", "fifo"] + (["another user's file"] if os.geteuid() == 0 else [])
        for kind in kinds:
            folder = tempfile.mkdtemp(dir=top)
            plant(folder, kind, target)
            try:
                logs.Folder(folder).create("timeline.log")
                raise AssertionError("a %s in the folder was written" % kind)
            except LabError as e:
                assert "timeline.log" in str(e), (kind, e)
            with open(target) as f:
                assert f.read() == "precious\n", kind
            assert not os.path.exists(target + ".new"), kind


def test_thousands_of_foreign_senders():
    consoles = [Console("h%d" % i, "198.18.0.%d" % i, created=0.0) for i in (1, 2, 3)]
    for console in consoles:
        console.feed(b"Using UDP port 15, press any key to exit\r\n", 0.0)
    timeline = Timeline(0.0, 0.0)
    sender = 0
    for cycle in range(60):
        now = cycle * 3.1
        for console in consoles:
            lines = [b"Multicast sent to group 234.5.6.7"]
            lines += [b'Received packet from 198.18.0.%d: "Hello World!"' % i for i in (1, 2, 3)]
            # The other datagrams come last: a line after one may be the
            # rest of its payload, and the drain would be no evidence.
            for n in range(sender, sender + 100):
                lines.append(b'Received packet from 203.0.%d.%d: "Hello World!"' % (n // 250, n % 250))
            for n in range(sender, sender + 100):
                lines.append(b'Received packet from 100.64.%d.%d: "other"' % (n // 250, n % 250))
            console.feed(b"\r\n".join(lines) + b"\r\n", now)
        sender += 100
        report = Report(consoles, now + 1.5)
        timeline.update(report)
    foreign = [c for c in report.columns if c.console is None]
    assert len(foreign) == FOREIGN_COLUMNS and report.more_senders > 0, (len(foreign), report.more_senders)
    kept = sum(len(cells) for cells in timeline.cells.values())
    assert kept <= len(consoles) * len(report.columns), kept
    for console in consoles:
        assert len(console.foreign) <= 2 * console.foreign.most, len(console.foreign)
        assert console.foreign.total() == 60 * 100, console.foreign.total()
    assert "also got 6000 other datagrams" in report.lines["h1"][1], report.lines["h1"]
    for width, height in ((80, 40), (160, 48), (160, None)):
        lines = outputs.render(report, timeline, width=width, height=height)
        legend = [line for line in lines if " = 203.0." in line]
        assert 0 < len(legend) <= (2 if height else FOREIGN_COLUMNS), (width, height, legend)
        assert all(len(line) <= width for line in lines), (width, height)
        assert "more not drawn" in legend[-1], legend
        if height:
            assert any(line.startswith("h1: ") or line.startswith("ok: ") for line in lines), lines
    doc = outputs.document(report, timeline, 0.0, 60 * 3.1)
    assert len(doc["others"]) == FOREIGN_COLUMNS and doc["others_not_kept"] == report.more_senders, doc["others"]


def test_a_line_without_end():
    # Input whose line end does not come, on standard input or the control
    # socket, is cut into a line of LINE_BYTES, which no command fills; a
    # line not yet ended but short waits for its end.
    long = b"x" * (3 * LINE_BYTES)
    cut = b"x" * LINE_BYTES
    for pending, kept in ((b"mute 2\n" + long, b"mute 2\n" + cut + b"\n"), (long, cut + b"\n"),
                          (b"help", b"help"), (b"mute 2\nhel", b"mute 2\nhel")):
        assert bounded(pending) == kept, (pending[:20], bounded(pending)[:20])


if __name__ == "__main__":
    lab.main_all(globals())
