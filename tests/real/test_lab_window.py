"""The simulated lab's tmux window. Headless without --verdict, its
commands on standard input and its window read from outside: the matrix
pane shows the live matrix, a host cut off the bridge as isolated and the
command in the timeline with its time; `show 2` draws h2's console in the
matrix's place; `quit` ends the lab with status 0, and a SIGTERM ends
another with 143. On a terminal of the test's own, typed as a user types:
after `show 2`, what is typed goes to the control line, never to h2's
probe; `restart 2` starts an ended probe again; Ctrl+C on the control line
ends the lab with 130; Ctrl+B d leaves it running, `attach` goes back to it
and `quit` there ends it, which attach says, with status 0. None leaves a namespace, a tmux server, a lock
or a folder behind."""

import fcntl
import os
import pty
import re
import signal
import struct
import sys
import termios
import threading

import lab
from netlab.screen import control
from netlab.sim import network
from runs import SCRIPT, Run, simulated

CUT = re.compile(r"^  \d\d:\d\d:\d\d \(\+\d+:\d\d\) cut 2: h2 is off the bridge$", re.M)


def full_mesh(text):
    return "full mesh: all 3 hosts hear each other" in text


def test_quit():
    with simulated("w") as run:
        run.wait_started()
        window = run.tmux("list-panes", "-t", "lab:0", "-F", "#{pane_title}").stdout.split("\n")
        assert "matrix" in window, window
        # The tiled layout draws the panes in their order: the hosts' order.
        hosts = run.tmux("list-panes", "-t", "lab:1", "-F", "#{pane_title}").stdout.split()[::2]
        assert hosts == ["h1", "h2", "h3"], hosts
        run.wait_for("matrix", full_mesh)
        run.send("cut 2\n")
        # The last few cycles must all be after the cut before h2's row and
        # column are empty.
        run.wait_for("matrix", lambda text: re.search(r"^h2: isolated: ", text, re.M) and CUT.search(text), 40)
        # h2's console in the matrix's place, the control line in front.
        run.send("show 2\n")
        run.wait_for("h2 198.18.0.2, read only", lambda text: text.startswith(
            "h2's console, read only: matrix goes back\nUsing UDP port 15, press any key to exit\n"))
        assert active(run) == "control", active(run)
        run.send("matrix\n")
        run.wait_for("matrix", CUT.search)
        run.send("quit\n")
        assert run.wait(30) == 0, run.stderr()
        assert run.leftovers() == [], run.leftovers()


def test_signal():
    with simulated("t") as run:
        run.wait_started()
        run.wait_for("matrix", full_mesh)
        os.kill(run.proc.pid, signal.SIGTERM)
        assert run.wait(30) == 128 + signal.SIGTERM, run.stderr()
        assert run.leftovers() == [], run.leftovers()


def active(run):
    return run.tmux("display-message", "-p", "-t", "lab", "#{pane_title}").stdout.strip()


class Terminal:
    """A program on a terminal of the test's own, 160 by 50, as a terminal
    emulator runs it: what it draws is read and kept."""

    def __init__(self, argv):
        self.output = bytearray()
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))
            os.environ["TERM"] = "xterm"
            os.environ.pop("TMUX", None)
            os.execvp(argv[0], argv)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self, seconds=60):
        def ended():
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            return pid and [os.waitstatus_to_exitcode(status)]
        status = lab.within(seconds, "the program on the terminal to end", ended, interval=0.1)[0]
        self.pid = 0
        return status

    def close(self):
        if self.pid:
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.master)


class Attached(Run):
    """scripts/lab on a terminal, attached to its window; on the way out it
    is ended (after a detach, by the process its lock names) and whatever
    it left is removed."""

    def __init__(self, tag, hosts=3):
        self.name = "lab%d%s" % (os.getpid(), tag)
        self.names = network.Names(self.name)
        self.terminal = Terminal([sys.executable, SCRIPT, "--name", self.name, "--probe", lab.probe_program(),
                                  "--hosts", str(hosts)])

    def __exit__(self, *_):
        self.end_by_lock()
        self.terminal.close()
        self.remove_leftovers()

    def said(self):
        return self.terminal.output.decode(errors="replace")

    def wait_started(self):
        self.wait_for("matrix", full_mesh, 60)


def test_typing():
    with Attached("k") as run:
        run.wait_started()
        assert active(run) == "control", active(run)
        # help has more lines than the control pane has rows: a screenful
        # at a time, the prompt for the next on its last row.
        run.terminal.type(b"help\r")
        first = run.wait_for("control", lambda text: text.rstrip().endswith(control.MORE.rstrip()))
        assert "show N" in first and "quit" not in first, first
        run.terminal.type(b"\r")
        run.wait_for("control", lambda text: "quit " in text and control.MORE.rstrip() in text)
        run.terminal.type(b"q\r")
        after = run.wait_for("control", lambda text: text.rstrip().endswith("lab>"))
        assert control.MORE.rstrip() not in after and "pin N" not in after, after
        run.terminal.type(b"show 2\r")
        run.wait_for("h2 198.18.0.2, read only", lambda text: "Multicast sent to group 234.5.6.7" in text)
        # Typed after the show: each letter would end h2's probe if it
        # went to h2's pane.
        run.terminal.type(b"x")
        run.terminal.type(b"\x7fmatrix\r")
        run.wait_for("matrix", full_mesh)
        h2 = run.capture("h2 198.18.0.2")
        assert "ended, status" not in h2, h2
        run.terminal.type(b"end 2\r")
        run.wait_for("h2 198.18.0.2", lambda text: "mcprobe-lab: ended, status 0" in text)
        run.terminal.type(b"restart 2\r")
        run.wait_for("control", lambda text: "started h2's probe again" in text)
        run.wait_for("h2 198.18.0.2", lambda text: "Received packet from 198.18.0.3" in text
                     and "ended, status" not in text)
        run.wait_for("matrix", lambda text: full_mesh(text) and "restart 2: h2's probe started again" in text, 60)
        run.terminal.type(b"\x03")
        assert run.terminal.wait() == 128 + signal.SIGINT, run.said()[-2000:]
        assert run.leftovers() == [], run.leftovers()


def test_detach():
    with Attached("d") as run:
        run.wait_started()
        # Ctrl+B d: tmux's own detach.
        run.terminal.type(b"\x02d")
        assert run.terminal.wait() == 0, run.said()[-2000:]
        assert re.search(r"mcprobe-lab: detached; lab %s runs on \(pid \d+\): `\S+ attach --name %s` goes back "
                         r"to it, quit there ends it" % (run.name, run.name), run.said()), run.said()[-2000:]
        run.wait_for("matrix", full_mesh)
        run.terminal = Terminal([sys.executable, SCRIPT, "attach", "--name", run.name])
        lab.within(30, "a client on lab " + run.name, lambda: run.tmux("list-clients").stdout.strip(), interval=0.1)
        run.terminal.type(b"quit\r")
        assert run.terminal.wait() == 0, run.said()[-2000:]
        assert "leaving" in run.said() and "mcprobe-lab: lab %s ended with quit" % run.name in run.said(), \
            run.said()[-2000:]
        lab.within(30, "lab %s to end" % run.name, lambda: run.leftovers() == [], interval=0.2)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main_all(globals())
