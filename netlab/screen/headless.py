"""The hosts' panes of a headless run, without tmux: each host's program
under a terminal of the lab's own, whose other end the lab reads as it
reads a pane's FIFO. The program runs under the window's wrapper, so that
its console shows the same lines, its end included, as a pane's does.

A pane costs the lab one descriptor, the terminal's master; the other end
is the program's alone. Its session takes the terminal for its
controlling one, so that closing the master hangs the program up as the
end of a tmux server does, also when the lab itself is killed.
"""

import fcntl
import os
import signal
import struct
import subprocess
import termios
import time

from netlab.screen import window

# The size the programs see: ssh gives it to the remote terminal.
COLUMNS, ROWS = 80, 24
# How long the programs have to go once hung up, before they are killed.
HANGUP_SECONDS = 2


class Pane:
    """One host's program on its terminal."""

    def __init__(self, master, proc):
        self.master, self.proc, self.pid = master, proc, proc.pid


# Opens the terminal again, now in a session of its own: a session's leader
# that opens a terminal makes it its controlling one. Then the wrapper.
TAKE_TERMINAL = 'exec 0<>"$1" 1>&0 2>&0; shift; exec "$@"'


def spawn(go, log, argv, after=0):
    """The wrapped program on a new terminal, in a session of its own."""
    master, slave = os.openpty()
    try:
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        os.set_blocking(master, False)
        wrapped = ["sh", "-c", TAKE_TERMINAL, "sh", os.ttyname(slave)] + window.wrapper_argv(go, log, argv, after)
        proc = subprocess.Popen(wrapped, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    except BaseException:
        os.close(master)
        raise
    finally:
        os.close(slave)
    return Pane(master, proc)


class Panes:
    """What the run loop asks of the window, for a run that shows none: a
    pane for each host, its output to read and keys to press."""

    def __init__(self, folder):
        self.gate = window.Gate(folder)
        self.go = self.gate.go
        self.hosts = []
        self.panes = []
        self.labels = []

    def add_hosts(self, hosts):
        self.hosts += hosts
        self.labels += [label for label, _, _ in hosts]

    def start(self, readers_open):
        """Starts every host's wrapper, takes their readers, then lets the
        programs run, all at once: a program that ran while the others
        were still being started would have seconds of lines read at one
        moment, which the console takes for lines of a payload."""
        for (_, argv, log), after in zip(self.hosts, window.start_moments(len(self.hosts))):
            self.panes.append(spawn(self.go, log, argv, after))
        readers_open()
        self.gate.open(len(self.panes))

    def start_late(self, hosts):
        """Starts each (label, argv, log) after the others started; gives
        their indices. Its terminal keeps what it prints until it is read."""
        first = len(self.panes)
        for (label, argv, log), after in zip(hosts, window.start_moments(len(hosts))):
            self.hosts.append((label, argv, log))
            self.labels.append(label)
            self.panes.append(spawn(self.go, log, argv, after))
        return list(range(first, len(self.panes)))

    def reader(self, index):
        return self.panes[index].master

    def respawn(self, index, log, argv):
        """The host's program again, on a new terminal; gives its reader.
        The old program is ended, as tmux ends a pane's, once the new
        terminal is open: its reader never has the old one's number."""
        new = spawn(self.go, log, argv)
        old, self.panes[index] = self.panes[index], new
        end([old])
        return new.master

    def press_key(self, index):
        try:
            os.write(self.panes[index].master, b"q")
        except OSError:
            pass

    def show_matrix(self, title="matrix"):
        pass

    def screen(self, index, width, height):
        return []

    def matrix_size(self):
        return window.WIDTH, window.HEIGHT - window.CONTROL_LINES - 1

    def close(self):
        panes, self.panes = self.panes, []
        end(panes)
        self.gate.close()


def end(panes):
    """Hangs up each program by closing its terminal, gives them a moment
    to go, then kills whatever is left in their sessions. Each leader is
    reaped only after that, so that its process group's number cannot have
    gone to another process when it is killed."""
    for pane in panes:
        os.close(pane.master)
    deadline = time.monotonic() + HANGUP_SECONDS
    for pane in panes:
        while not exited(pane.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
    for pane in panes:
        try:
            os.killpg(pane.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        pane.proc.wait()


def exited(pid):
    """Whether a child has ended, leaving it to be reaped."""
    return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
