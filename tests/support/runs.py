"""scripts/lab as the tests and the bench run it: a process of their own,
on this machine, in a network namespace of its own, or on a host of a test's
network, that reaps what it started on the way out, also when the test
fails: its process by its PID, its tmux server by the socket its name gives
and the namespaces its name owns. And what a run shows and leaves: its
window read from outside, its logs, and whatever of it still runs."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import lab
from netlab.sim import network
import sshd

SCRIPT = os.path.join(lab.SOURCE, "scripts", "lab")
# Root's labs hold their locks, and keep their folders, here.
LOCKS = "/run/mcprobe-lab/"
# The probe's cycle, in seconds.
CYCLE = 3.1
# The verdict over SSH: of so many cycles, at most so long after the start.
CYCLES = 3
DEADLINE = CYCLES * CYCLE + 20


class Alone:
    """Where a run has a network namespace of its own, so that not even its
    own process has a way out; the namespaces it makes vanish with its
    mount namespace."""

    def argv(self, *command):
        return ["unshare", "--net", "--mount", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *command]


class Run:
    """scripts/lab --name NAME and the arguments, timed from its launch: on
    this machine, or on the host given (anything with an argv), whose
    network then reaps it too. program is what runs the lab (another
    tree's, say). Its outputs go to files of its own unless the caller
    takes them."""

    def __init__(self, name, *args, on=None, program=(sys.executable, SCRIPT), stdin=subprocess.PIPE, stdout=None,
                 stderr=None):
        self.name = name
        self.names = network.Names(name)
        self.dir = tempfile.mkdtemp(prefix="mcprobe-labtest-")
        self.doc = None
        argv = [*program, "--name", name, *args]
        argv = on.argv(*argv) if on else argv
        if getattr(on, "lab", None):
            on.lab.closing.append(self.reap)
        self.started = time.monotonic()
        with open(self.path("stdout"), "w") as out, open(self.path("stderr"), "w") as err:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout or out, stderr=stderr or err,
                                         start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.reap()

    def reap(self):
        """Ends the lab if it still runs, and removes whatever it left."""
        self.end_input()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.remove_leftovers()
        shutil.rmtree(self.dir, ignore_errors=True)

    def end_by_lock(self):
        """Ends a lab that runs in a terminal of the test's, by the process
        its lock names, and waits for it to go."""
        try:
            with open(LOCKS + self.name + ".lock") as f:
                os.kill(int(f.read()), signal.SIGTERM)
            lab.within(30, "lab %s to end" % self.name, lambda: not os.path.exists(LOCKS + self.name + ".lock"))
        except (OSError, ValueError, AssertionError):
            pass

    def remove_leftovers(self):
        self.tmux("kill-server")
        for netns in self.namespaces():
            lab.run("ip", "netns", "del", netns, check=False)

    def path(self, name):
        return os.path.join(self.dir, name)

    def send(self, text):
        if text:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()

    def end_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def stdout(self):
        with open(self.path("stdout"), errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.path("stderr"), errors="replace") as f:
            return f.read()

    def __str__(self):
        return "stdout:\n%s\nstderr:\n%s" % (self.stdout(), self.stderr())

    def wait(self, seconds=60):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("lab %s still runs after %d s; it said: %s" % (self.name, seconds, self.stderr()))

    def finish(self, seconds=60):
        """The lab's exit status, once it ends: what it printed is then
        self.out and self.err, its JSON document, if it printed one,
        self.doc, and the seconds since its launch self.seconds."""
        status = self.wait(seconds)
        self.seconds = time.monotonic() - self.started
        self.out, self.err = self.stdout(), self.stderr()
        try:
            self.doc = json.loads(self.out)
        except ValueError:
            self.doc = None
        return status

    def verdict(self, seconds=60):
        """Ends the lab's input and gives its exit status and its JSON."""
        self.end_input()
        status = self.finish(seconds)
        if self.doc is None:
            raise AssertionError("lab %s ended %d with no JSON: %r; it said: %s" % (
                self.name, status, self.out, self.err))
        return status, self.doc

    def host(self, name):
        return next(h for h in self.doc["hosts"] if h["name"] == name)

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


def simulated(tag, *args, hosts=3, commands="", **kw):
    """The lab on simulated hosts of its own, named after the caller's
    process and the tag. The commands, written before the lab has even
    started, wait on its standard input when it looks, so they act before
    any probe starts."""
    run = Run("lab%d%s" % (os.getpid(), tag), "--probe", lab.probe_program(), "--hosts", str(hosts), *args, **kw)
    run.send(commands)
    return run


def ssh_words(folder):
    """The lab's --ssh-option words that use the key folder's client key
    and know its host key."""
    return [word for option in sshd.ssh_options(folder) for word in ("--ssh-option", option)]


def over_ssh(client, name, folder, *args, stdin=subprocess.DEVNULL, **kw):
    """The lab on the client host, reaching the hosts with the key folder's
    keys."""
    return Run(name, *ssh_words(folder), *args, on=client, stdin=stdin, **kw)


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


def log_of(folder, index):
    """What the lab's --log has of its host number index so far."""
    found = glob.glob(os.path.join(folder, "%03d-*.log" % index))
    if not found:
        return ""
    with open(found[0]) as f:
        return f.read()


def missing_pairs(doc):
    """The missing pairs, each (receiver's name, sender's address)."""
    return {(pair["receiver"]["name"], pair["sender"]["address"]) for pair in doc["missing"]}


def addresses(hosts):
    """The addresses of the document's references to hosts."""
    return [host["address"] for host in hosts]


def host_names(hosts):
    return [host["name"] for host in hosts]


def greeting(address):
    return 'Received packet from %s: "Hello World!"' % address


def processes(host, words):
    """The command lines, as lists, of the processes on the host that hold
    all the words."""
    return {pid: argv for pid, argv in on_hosts([host]).items()
            if all(any(word in arg for arg in argv) for word in words)}


def on_hosts(hosts):
    """By PID, the command lines, as lists, of the processes that run on
    any of the hosts."""
    inodes = {os.stat("/run/netns/" + host.netns).st_ino for host in hosts}
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/%s/ns/net" % pid).st_ino not in inodes:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found[int(pid)] = f.read().decode(errors="replace").split("\0")[:-1]
        except OSError:
            pass
    return found


def left_behind(net, keep):
    """The processes, other than those kept, that still run on any of the
    test's hosts, with their command lines."""
    return ["%d %s" % (pid, " ".join(argv)) for pid, argv in on_hosts(net.hosts).items()
            if pid not in keep and lab.alive(pid)]


def assert_nothing_left(net, keep, name):
    try:
        lab.within(10, "the lab's processes to end", lambda: not left_behind(net, keep), interval=0.2)
    except AssertionError:
        raise AssertionError("left running: %r" % left_behind(net, keep))
    assert lab.run("tmux", "-L", network.Names(name).tmux_socket, "has-session", check=False).returncode != 0, \
        "tmux left running"


def copies(tmp):
    """The folders that the lab's --copy made in a host's TMPDIR."""
    return [os.path.join(tmp, name) for name in os.listdir(tmp) if name.startswith("mcprobe-lab.")]
