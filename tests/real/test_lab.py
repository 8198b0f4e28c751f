"""The simulated lab as users run it, with real namespaces, the real probe
and a real tmux server: headless, a full mesh of 8 and of 32 hosts gives
exit 0, the verdict without a count of cycles gives a full mesh or names a
muted host as soon as it is known, and --log keeps each host's console, line
by line with the time it arrived, and the timeline.

The other test_lab_*.py share this file's helpers: a run of scripts/lab of
the test's own, its tmux window read from outside, and what a run leaves
behind."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import lab
from netlab.sim import network

SCRIPT = os.path.join(lab.SOURCE, "scripts", "lab")
# Root's labs hold their locks, and keep their folders, here.
LOCKS = "/run/mcprobe-lab/"
CYCLE = 3.1


class Run:
    """scripts/lab as a process of the test's own, named after the test's
    process and the tag; on the way out it is ended and whatever it left is
    removed, also when the test fails."""

    def __init__(self, tag, *args, hosts=3, commands=""):
        self.name = "lab%d%s" % (os.getpid(), tag)
        self.names = network.Names(self.name)
        self.dir = tempfile.mkdtemp(prefix="mcprobe-labtest-")
        self.out = open(os.path.join(self.dir, "stdout"), "w+")
        self.err = open(os.path.join(self.dir, "stderr"), "w+")
        argv = [sys.executable, SCRIPT, "--name", self.name, "--probe", lab.probe_program(), "--hosts", str(hosts)]
        self.proc = subprocess.Popen(argv + list(args), stdin=subprocess.PIPE, stdout=self.out, stderr=self.err,
                                     start_new_session=True)
        # Written before the lab has even started, these are waiting on its
        # standard input when it looks, so they act before any probe starts.
        self.send(commands)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.end_input()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.tmux("kill-server")
        for netns in self.namespaces():
            lab.run("ip", "netns", "del", netns, check=False)
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, text):
        if text:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()

    def end_input(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def wait(self, seconds=60):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("lab %s still runs after %d s; it said: %s" % (self.name, seconds, self.stderr()))

    def verdict(self, seconds=60):
        """Ends the lab's input and gives its exit status and its JSON."""
        self.end_input()
        status = self.wait(seconds)
        with open(self.out.name) as f:
            text = f.read()
        try:
            return status, json.loads(text)
        except ValueError:
            raise AssertionError("lab %s ended %d with no JSON: %r; it said: %s" % (
                self.name, status, text, self.stderr()))

    def wait_started(self):
        """Until the lab says it runs: its window is made and the probes go."""
        lab.within(30, "lab %s to start" % self.name, lambda: "lab %s:" % self.name in self.stderr()
                   or self.proc.poll() is not None, interval=0.1)
        assert self.proc.poll() is None, "lab %s ended at once: %s" % (self.name, self.stderr())

    # The window, read from outside.

    def tmux(self, *args):
        return lab.run("tmux", "-L", self.names.tmux_socket, *args, check=False)

    def pane(self, title):
        listed = self.tmux("list-panes", "-s", "-t", "lab", "-F", "#{pane_id}\t#{pane_title}").stdout
        for line in listed.split("\n"):
            if line.endswith("\t" + title):
                return line.split("\t")[0]
        raise AssertionError("no pane %r in lab %s: %r" % (title, self.name, listed))

    def capture(self, title, escapes=False, history=False):
        """The pane's text; with escapes, also the sequences that set the
        look of its cells, as tmux keeps them; with history, the lines that
        scrolled off too."""
        text = self.tmux("capture-pane", "-p", "-J", *(["-e"] if escapes else []), *(["-S", "-"] if history else []),
                         "-t", self.pane(title)).stdout
        return "\n".join(line.rstrip(" ") for line in text.split("\n"))

    def wait_for(self, title, test, seconds=30, history=False):
        """Polls the pane until test(text) holds; gives the text."""
        shown = []

        def holds():
            # A pane titled so may be on its way.
            try:
                shown[:] = [self.capture(title, history=history)]
            except AssertionError:
                return False
            return test(shown[0])
        try:
            lab.within(seconds, "pane %s of lab %s" % (title, self.name), holds, interval=0.2)
        except AssertionError as e:
            raise AssertionError("%s; it shows:\n%s" % (e, shown[0] if shown else ""))
        return shown[0]

    def wait_sends(self, title, count, seconds=30):
        """Until the pane's probe has greeted count times: counted over its
        whole history, since a busy pane scrolls its older send lines off."""
        return self.wait_for(title, lambda text: text.count("Multicast sent to group 234.5.6.7") >= count,
                             seconds, history=True)

    # What a run leaves behind.

    def namespaces(self):
        listed = lab.run("ip", "netns", "list").stdout.split("\n")
        return [line.split()[0] for line in listed if line.strip() and self.names.owns(line.split()[0])]

    def leftovers(self):
        left = self.namespaces()
        if self.tmux("list-sessions").returncode == 0:
            left.append("tmux server " + self.names.tmux_socket)
        # The tmux server's socket, the lab's lock, its record and its folder.
        socket = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), "tmux-%d" % os.getuid(), self.names.tmux_socket)
        left += [path for path in (socket, LOCKS + self.name + ".lock", LOCKS + self.name + ".made",
                                   LOCKS + self.name + ".run") if os.path.lexists(path)]
        return left


def missing_pairs(doc):
    return {tuple(pair) for pair in doc["missing"]}


def test_full_mesh():
    for hosts in (8, 32):
        with Run("m", "--verdict", "3", "--json", hosts=hosts) as run:
            status, doc = run.verdict()
        addresses = ["198.18.0.%d" % i for i in range(1, hosts + 1)]
        assert (status, doc["status"]) == (0, 0), "%d hosts: %s" % (hosts, doc["verdict"])
        assert doc["verdict"] == "full mesh: all %d hosts hear each other" % hosts, doc["verdict"]
        assert [h["state"] for h in doc["hosts"]] == ["ok"] * hosts, [h["line"] for h in doc["hosts"]]
        assert all(h["hears"] == addresses for h in doc["hosts"]), doc["hosts"]
        assert (doc["missing"], doc["lossy"], doc["others"]) == ([], [], []), doc
        print("%d hosts: full mesh, verdict %.1f s after the start" % (hosts, doc["elapsed"]), flush=True)


def test_verdict_without_cycles():
    # As soon as it is known: a full mesh, and a muted host named, each
    # through the same JSON as a verdict of K cycles.
    cases = [("", 0, "full mesh: all 8 hosts hear each other", set()),
             ("mute 2\n", 1, "not a full mesh: 7 of 64 pairs missing, 0 lossy; send side: h2",
              {("h%d" % i, "198.18.0.2") for i in (1, 3, 4, 5, 6, 7, 8)})]
    for commands, want, verdict, missing in cases:
        with Run("e", "--verdict", "--json", hosts=8, commands=commands) as run:
            status, doc = run.verdict()
        assert (status, doc["status"], doc["verdict"]) == (want, want, verdict), (status, doc["verdict"])
        assert missing_pairs(doc) == missing, doc["missing"]
        assert (doc["lossy"], doc["others"]) == ([], []), doc
        print("--verdict%s: exit %d, %.1f s after the start" % (" after " + commands.strip() if commands else "",
                                                                status, doc["elapsed"]), flush=True)


STAMPED = re.compile(r"\d\d:\d\d:\d\d\.\d{3} \+(\d+\.\d{3}) (.*)$")


def read_log(path):
    """A host's log as (seconds since the start, line) pairs, without the
    CRs the lines ended in."""
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines.pop() == "", "%s does not end with a whole line" % path
    stamped = [STAMPED.match(line) for line in lines]
    assert all(stamped), "%s has lines without an arrival time: %r" % (path, lines)
    # Each line keeps the CRs it ended in, escaped.
    return [(float(m.group(1)), re.sub(r"(\\x0d)+$", "", m.group(2))) for m in stamped]


def test_log():
    folder = tempfile.mkdtemp(prefix="mcprobe-lablog-")
    try:
        with Run("l", "--verdict", "3", "--json", "--log", folder, commands="drop 1 2\n") as run:
            status, doc = run.verdict()
        assert status == 1 and missing_pairs(doc) == {("h2", "198.18.0.1")}, doc["verdict"]
        assert {"001-h1.log", "002-h2.log", "003-h3.log", "timeline.log"} <= set(os.listdir(folder))
        for index in (1, 2, 3):
            path = os.path.join(folder, "%03d-h%d.log" % (index, index))
            log = read_log(path)
            times, texts = [t for t, _ in log], [text for _, text in log]
            assert times == sorted(times), path
            assert "Using UDP port 15, press any key to exit" in texts, texts
            # Times of arrival, not of writing: the sends lie a cycle apart.
            sends = [t for t, text in log if text == "Multicast sent to group 234.5.6.7"]
            assert len(sends) >= 2 and all(b - a > CYCLE - 1 for a, b in zip(sends, sends[1:])), sends
            heard = {a for a in ("198.18.0.1", "198.18.0.2", "198.18.0.3")
                     if 'Received packet from %s: "Hello World!"' % a in texts}
            assert heard == ({"198.18.0.2", "198.18.0.3"} if index == 2 else {"198.18.0.1", "198.18.0.2",
                                                                                "198.18.0.3"}), (path, heard)
            # The lab's own marker, with its escape shown as text.
            assert texts[-1] == "\\x1b[0mmcprobe-lab: ended, status 0", texts[-3:]
            assert all(ch.isprintable() for text in texts for ch in text), path
        with open(os.path.join(folder, "timeline.log")) as f:
            timeline = f.read()
        for text in ("drop 1 2: h2 no longer hears h1", "h2 does not hear h1"):
            assert re.search(r"^\d\d:\d\d:\d\d \(\+\d+:\d\d\) %s$" % re.escape(text), timeline, re.M), timeline
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test():
    test_full_mesh()
    test_verdict_without_cycles()
    test_log()


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
