"""The lab's tmux window: a server of the lab's own, the matrix and the
control line in its first window, and the hosts' panes in the windows after
it, sixteen to a window. Every pane's output goes, as it arrives, to a FIFO
that the lab reads, and nothing in a pane starts before that pipe is in
place, so no line is missed.

A pane's program runs under a small shell wrapper that, once the program
ends, prints how it ended (with ssh's own last message, where there is one)
and then stays, so that the pane keeps its last lines on screen: a dead pane
would scroll them away under tmux's own notice.
"""

import os
import random
import shlex
import signal
import subprocess
import sys
import time

from netlab.base.errors import Hung
from netlab.base.probe import CYCLE
from netlab.base.text import printable

CONFIG = """set -g remain-on-exit on
set -g pane-base-index 0
set -g history-limit 5000
set -g pane-border-status top
set -g pane-border-format " #{pane_title} "
"""
PER_WINDOW = 16
# tmux refuses a command longer than its message size, 16 KiB.
BATCH_BYTES = 8000
WIDTH, HEIGHT = 160, 48
CONTROL_LINES = 5

# Probes started together print together: every drain at once, all of a
# cycle's lines in one burst that tmux and the lab read late, and unevenly
# late. So the panes start at random moments over up to a cycle, this long
# for each host. At random, not evenly: an even step would set some pair of
# every host's at the same small distance from its drain, where the lab's
# reading late tells the wrong side.
START_SPREAD = 0.02

# Waits for the go-ahead and its own moment after it, runs the program,
# says how it ended and why, and stays. The go-ahead is a line for each
# pane in a FIFO beside the go file, which the lab holds open: a pane
# that waits costs nothing, where hundreds that look for a file ten times
# a second would cost seconds of CPU. Once the go file is there (a pane
# started again), there is nothing to wait for.
WRAPPER = """go=$1 log=$2 after=$3; shift 3
[ -e "$go" ] || read -r _ < "$go.fifo"
[ "$after" = 0 ] || sleep "$after"
"$@"
status=$?
# The program may have left its terminal's output raw: the lines below are
# the wrapper's own.
stty opost 2>/dev/null
reason=
if [ -n "$log" ] && [ -s "$log" ]; then
    cat "$log"
    reason=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | tr -d '\\r')
fi
printf '%smcprobe-lab: ended, status %s%s\\n' "$(printf '\\033[0m')" "$status" "${reason:+: $reason}"
exec sleep 2147483647
"""


# No tmux call of the lab's takes this long but a hung one: a server out
# of file descriptors stops answering, and the lab must not wait on it.
TMUX_SECONDS = 30


def run(*argv, check=True):
    try:
        return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=TMUX_SECONDS)
    except subprocess.TimeoutExpired:
        raise Hung("tmux did not answer in %d s: it may be out of file descriptors (ulimit -n)" % TMUX_SECONDS)


class Server:
    """The lab's own tmux server, with the lab's settings."""

    def __init__(self, socket, folder):
        self.socket = socket
        # The server's process, once it runs: one that hangs is killed.
        self.pid = None
        self.hung = None
        self.config = os.path.join(folder, "tmux.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG)

    def __call__(self, *args, check=True):
        """Runs a tmux command. Once one hung, the server is taken for
        hung: each call after it fails at once, rather than in its own
        TMUX_SECONDS, so that the lab's way out stays quick."""
        try:
            if self.hung:
                raise Hung(self.hung)
            result = run("tmux", "-L", self.socket, "-f", self.config, *args, check=False)
        except Hung as e:
            self.hung = str(e)
            if check:
                raise
            return subprocess.CompletedProcess(args, 1, "", str(e))
        if check and result.returncode != 0:
            raise RuntimeError("tmux %s failed: %s" % (" ".join(args), result.stderr.strip()))
        return result

    def farewell(self, text, status):
        """Detaches the clients that `attach` brought, each of which then
        prints text and ends with status, rather than tmux's own note that
        its server went; waits, briefly, for them to go."""
        said = "printf '%%s\\n' %s; exit %d" % (shlex.quote(text), status)
        if self("detach-client", "-s", "lab", "-E", said, check=False).returncode != 0:
            return
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and self("list-clients", check=False).stdout.strip():
            time.sleep(0.05)

    def kill(self):
        try:
            if self.hung:
                raise Hung(self.hung)
            kill_server(self.socket)
        except Hung:
            if self.pid:
                os.kill(self.pid, signal.SIGKILL)


def kill_server(socket):
    """Ends a tmux server by its socket's name, and removes the socket,
    which tmux leaves behind."""
    path = run("tmux", "-L", socket, "display-message", "-p", "#{socket_path}", check=False).stdout.strip()
    run("tmux", "-L", socket, "kill-server", check=False)
    if path.startswith("/") and os.path.exists(path):
        os.unlink(path)


def title(text):
    """A pane title that tmux shows as it is: it expands titles as formats,
    and takes an argument that ends in ';' for the end of a command."""
    text = printable(text, 60).replace("#", "##")
    return text + " " if text.endswith(";") else text


def wrapper_argv(go, log, argv, after=0):
    return ["sh", "-c", WRAPPER, "sh", go, log or "", "%.3f" % after if after else "0"] + list(argv)


def wrapped(go, log, argv, after=0):
    return shlex.join(wrapper_argv(go, log, argv, after))


def start_moments(count):
    """When each of count panes starts after the go-ahead."""
    spread = min(CYCLE, START_SPREAD * count)
    return [random.uniform(0, spread) for _ in range(count)]


class Gate:
    """The go-ahead the panes' wrappers wait for: a line for each in the
    FIFO, then the go file for any started later."""

    def __init__(self, folder, name="go"):
        self.go = os.path.join(folder, name)
        os.mkfifo(self.go + ".fifo", 0o600)
        # Held for the run: a FIFO that no one holds loses what it holds.
        self.fd = os.open(self.go + ".fifo", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)

    def open(self, count, for_good=True):
        """Lets count waiting panes go; for good, any later ones too."""
        os.write(self.fd, b"\n" * count)
        if for_good:
            open(self.go, "w").close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Window:
    """The lab's session: window 0 holds the matrix and the control line,
    the windows after it the hosts' panes."""

    def __init__(self, server, folder, viewer, control):
        self.server = server
        self.folder = folder
        self.gate = Gate(folder)
        self.go = self.gate.go
        # The gate of the panes that start once the others run: each waits
        # until its output is piped.
        self.late = Gate(folder, "late")
        self.panes = []
        self.labels = []
        self.fifos = []
        self.readers = {}
        server("new-session", "-d", "-s", "lab", "-n", "matrix", "-x", str(WIDTH), "-y", str(HEIGHT),
               shlex.join(viewer))
        self.matrix = self.pane_id("lab:0.0")
        server.pid = int(server("display-message", "-p", "#{pid}").stdout.strip() or 0) or None
        server("select-pane", "-t", self.matrix, "-T", "matrix")
        self.control = server("split-window", "-t", self.matrix, "-v", "-l", str(CONTROL_LINES), "-P", "-F",
                              "#{pane_id}", shlex.join(control)).stdout.strip()
        server("select-pane", "-t", self.control, "-T", "control")

    def pane_id(self, target):
        return self.server("display-message", "-p", "-t", target, "#{pane_id}").stdout.strip()

    def batch(self, commands):
        """Runs tmux commands in as few calls as its limit on a command's
        length allows; gives what they printed."""
        printed, argv, size = [], [], 0
        for command in list(commands) + [None]:
            length = sum(len(word) + 1 for word in command) if command else 0
            if argv and (command is None or size + length > BATCH_BYTES):
                printed += self.server(*argv[:-1]).stdout.split()
                argv, size = [], 0
            if command:
                argv += list(command) + [";"]
                size += length
        return printed

    def add_hosts(self, hosts):
        """A pane for each (label, argv, log), held until start(); a window
        of panes takes one call to tmux."""
        moments = start_moments(len(hosts))
        for first in range(0, len(hosts), PER_WINDOW):
            target = "lab:%d" % (1 + first // PER_WINDOW)
            last = min(first + PER_WINDOW, len(hosts))
            commands = []
            for index in range(first, last):
                label, argv, log = hosts[index]
                command = wrapped(self.go, log, argv, moments[index])
                if index == first:
                    commands.append(("new-window", "-d", "-t", target, "-n", "hosts %d-%d" % (first + 1, last),
                                     "-P", "-F", "#{pane_id}", command))
                else:
                    # Split from the pane before, which puts the new one after
                    # it: the hosts stay in order, the tiled layout's order.
                    commands += [("split-window", "-d", "-t", "%s.%d" % (target, index - first - 1), "-P", "-F",
                                  "#{pane_id}", command),
                                 ("select-layout", "-t", target, "tiled")]
            panes = self.batch(commands)
            self.batch(("select-pane", "-t", pane, "-T", title(hosts[first + i][0])) for i, pane in enumerate(panes))
            self.panes += panes
            self.labels += [label for label, _, _ in hosts[first:last]]
        for index in range(len(self.fifos), len(self.panes)):
            fifo = os.path.join(self.folder, "pane%d" % index)
            os.mkfifo(fifo, 0o600)
            self.fifos.append(fifo)

    def start(self, fifos_open):
        """Pipes every pane's output to its FIFO, then lets the panes run.
        The reading ends must be open already: a FIFO's writer waits for
        its reader."""
        fifos_open()
        self.batch(("pipe-pane", "-O", "-t", pane, "exec cat > " + shlex.quote(fifo))
                   for pane, fifo in zip(self.panes, self.fifos))
        self.gate.open(len(self.panes))

    def start_late(self, hosts):
        """A pane for each (label, argv, log), after the others started:
        each in the last window while it has room, piped to its FIFO, then
        let go. Gives their indices."""
        first = len(self.panes)
        made, names = [], {}
        for offset, ((_, argv, log), after) in enumerate(zip(hosts, start_moments(len(hosts)))):
            index = first + offset
            window = "lab:%d" % (1 + index // PER_WINDOW)
            command = wrapped(self.late.go, log, argv, after)
            # Each after the window's last, so that they keep the order
            # they came in.
            place = window if index % PER_WINDOW == 0 else "%s.%d" % (window, index % PER_WINDOW - 1)
            verb = "new-window" if index % PER_WINDOW == 0 else "split-window"
            made += [(verb, "-d", "-t", place, "-P", "-F", "#{pane_id}", command),
                     ("select-layout", "-t", window, "tiled")]
            names[window] = "hosts %d-%d" % (1 + index - index % PER_WINDOW, index + 1)
        self.panes += self.batch(made)
        self.labels += [label for label, _, _ in hosts]
        indices = list(range(first, len(self.panes)))
        for index in indices:
            fifo = os.path.join(self.folder, "pane%d" % index)
            os.mkfifo(fifo, 0o600)
            self.fifos.append(fifo)
            self.reader(index)
        self.batch([("rename-window", "-t", window, name) for window, name in names.items()]
                   + [("select-pane", "-t", self.panes[index], "-T", title(self.labels[index])) for index in indices]
                   + [("pipe-pane", "-O", "-t", self.panes[index], "exec cat > " + shlex.quote(self.fifos[index]))
                      for index in indices])
        self.late.open(len(indices), for_good=False)
        return indices

    def reader(self, index):
        """The reading end of a pane's FIFO, opened for writing too, so that
        it never reads as ended."""
        if index not in self.readers:
            self.readers[index] = os.open(self.fifos[index], os.O_RDWR | os.O_NONBLOCK)
        return self.readers[index]

    def respawn(self, index, log, argv):
        """The pane's program again, piped to the same FIFO; gives its reader."""
        self.server("respawn-pane", "-k", "-t", self.panes[index], wrapped(self.go, log, argv))
        return self.reader(index)

    def close(self):
        for fd in self.readers.values():
            os.close(fd)
        self.readers = {}
        self.gate.close()
        self.late.close()

    def press_key(self, index):
        self.server("send-keys", "-t", self.panes[index], "q", check=False)

    def show_matrix(self, title="matrix"):
        """Window 0 with the control line in front; the pane above it
        titled for what it shows, the matrix or a host's console."""
        self.server("select-pane", "-t", self.matrix, "-T", title, ";", "select-window", "-t", "lab:0", ";",
                    "select-pane", "-t", self.control, check=False)

    def screen(self, index, width, height):
        """The last lines of a host's pane as plain text, each line cut into
        rows of the width: what its console shows, without its escapes."""
        shown = self.server("capture-pane", "-p", "-J", "-S", "-%d" % height, "-t", self.panes[index],
                            check=False).stdout.split("\n")
        lines = [printable(line.rstrip()) for line in shown]
        while lines and not lines[-1]:
            lines.pop()
        rows = [line[at:at + width] for line in lines for at in range(0, max(len(line), 1), max(width, 1))]
        return rows[-height:]

    def matrix_size(self):
        shown = self.server("display-message", "-p", "-t", self.matrix, "#{pane_width} #{pane_height}",
                            check=False).stdout.split()
        return (int(shown[0]), int(shown[1])) if len(shown) == 2 else (WIDTH, HEIGHT - CONTROL_LINES - 1)


def view(path):
    """The matrix pane: shows the lab's latest drawing of it."""
    shown = None
    sys.stdout.write("\x1b[?25l")
    while True:
        try:
            stat = os.stat(path)
            key = (stat.st_mtime_ns, stat.st_size)
        except OSError:
            return
        if key != shown:
            with open(path) as f:
                text = f.read()
            # No line end after the last line: on the pane's last row it
            # would scroll the first line away.
            sys.stdout.write("\x1b[H" + text.rstrip("\n").replace("\n", "\x1b[K\n") + "\x1b[K\x1b[J")
            sys.stdout.flush()
            shown = key
        time.sleep(0.25)

