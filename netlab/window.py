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
import shlex
import subprocess

from netlab import mesh

CONFIG = """set -g remain-on-exit on
set -g history-limit 5000
set -g pane-border-status top
set -g pane-border-format " #{pane_title} "
"""
PER_WINDOW = 16
# tmux refuses a command longer than its message size, 16 KiB.
BATCH_BYTES = 8000
WIDTH, HEIGHT = 160, 48
CONTROL_LINES = 5

# Waits for the go-ahead, runs the program, says how it ended and why, and
# stays.
WRAPPER = """go=$1 log=$2; shift 2
while [ ! -e "$go" ]; do sleep 0.1; done
"$@"
status=$?
reason=
if [ -n "$log" ] && [ -s "$log" ]; then
    cat "$log"
    reason=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | tr -d '\\r')
fi
printf '%smcprobe-lab: ended, status %s%s\\n' "$(printf '\\033[0m')" "$status" "${reason:+: $reason}"
exec sleep 2147483647
"""


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


class Server:
    """The lab's own tmux server, with the lab's settings."""

    def __init__(self, socket, folder):
        self.socket = socket
        self.config = os.path.join(folder, "tmux.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG)

    def __call__(self, *args, check=True):
        result = run("tmux", "-L", self.socket, "-f", self.config, *args, check=False)
        if check and result.returncode != 0:
            raise RuntimeError("tmux %s failed: %s" % (" ".join(args), result.stderr.strip()))
        return result

    def kill(self):
        # tmux leaves its socket behind.
        path = self("display-message", "-p", "#{socket_path}", check=False).stdout.strip()
        self("kill-server", check=False)
        if path.startswith("/") and os.path.exists(path):
            os.unlink(path)


def title(text):
    """A pane title that tmux shows as it is: it expands titles as formats,
    and takes an argument that ends in ';' for the end of a command."""
    text = mesh.printable(text, 60).replace("#", "##")
    return text + " " if text.endswith(";") else text


def wrapped(go, log, argv):
    return shlex.join(["sh", "-c", WRAPPER, "sh", go, log or ""] + list(argv))


class Window:
    """The lab's session: window 0 holds the matrix and the control line,
    the windows after it the hosts' panes."""

    def __init__(self, server, folder, viewer, control):
        self.server = server
        self.folder = folder
        self.go = os.path.join(folder, "go")
        self.panes = []
        self.fifos = []
        server("new-session", "-d", "-s", "lab", "-n", "matrix", "-x", str(WIDTH), "-y", str(HEIGHT),
               shlex.join(viewer))
        self.matrix = self.pane_id("lab:0.0")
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
        for first in range(0, len(hosts), PER_WINDOW):
            target = "lab:%d" % (1 + first // PER_WINDOW)
            last = min(first + PER_WINDOW, len(hosts))
            commands = []
            for index in range(first, last):
                label, argv, log = hosts[index]
                command = wrapped(self.go, log, argv)
                if index == first:
                    commands.append(("new-window", "-d", "-t", target, "-n", "hosts %d-%d" % (first + 1, last),
                                     "-P", "-F", "#{pane_id}", command))
                else:
                    commands += [("split-window", "-d", "-t", target, "-P", "-F", "#{pane_id}", command),
                                 ("select-layout", "-t", target, "tiled")]
            panes = self.batch(commands)
            self.batch(("select-pane", "-t", pane, "-T", title(hosts[first + i][0])) for i, pane in enumerate(panes))
            self.panes += panes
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
        open(self.go, "w").close()

    def press_key(self, index):
        self.server("send-keys", "-t", self.panes[index], "q", check=False)

    def show(self, index):
        pane = self.panes[index]
        self.server("select-window", "-t", pane, check=False)
        self.server("select-pane", "-t", pane, check=False)
        zoomed = self.server("display-message", "-p", "-t", pane, "#{window_zoomed_flag}", check=False)
        if zoomed.stdout.strip() != "1":
            self.server("resize-pane", "-Z", "-t", pane, check=False)

    def show_matrix(self):
        self.server("select-window", "-t", "lab:0", check=False)
        self.server("select-pane", "-t", self.control, check=False)

    def matrix_size(self):
        shown = self.server("display-message", "-p", "-t", self.matrix, "#{pane_width} #{pane_height}",
                            check=False).stdout.split()
        return (int(shown[0]), int(shown[1])) if len(shown) == 2 else (WIDTH, HEIGHT - CONTROL_LINES - 1)
