"""The lab's own ssh and sftp outside the panes: each one a Login, which
keeps the end of what it printed and says why it failed, run many at once
by run_all, a few at a time in their handshake with any one sshd."""

import collections
import os
import selectors
import signal
import subprocess
import time

from netlab.base.text import printable

# The lab's own logins at once, at most, wherever they go.
AT_ONCE = 64


def said(stderr):
    """ssh's last message, with the one before it: the last alone often
    leaves out why ("Connection timed out during banner exchange" comes
    before "Connection to HOST port 22 timed out", the key that is not known
    before "Host key verification failed."). Warnings and their banners are
    left out."""
    lines = [printable(line.strip()) for line in stderr.splitlines() if line.strip()]
    if len(lines) > 1 and not lines[-2].startswith(("Warning:", "@")):
        return "; ".join(lines[-2:])
    return lines[-1] if lines else ""


# What the lab keeps of a login's output outside the panes: its end, where
# the answer and ssh's last words are. A login script may print without end.
TAIL = 64 * 1024
LINE = 4096
ENDING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class Login:
    """One ssh (or sftp) of the lab's own outside the panes, run by
    run_all: the file it sends on its standard input, if any, and the last
    TAIL bytes of each of its outputs. on_line sees each line of its
    standard output as it comes. status is its exit status, None where it
    did not end in time."""

    def __init__(self, argv, data=None, on_line=None, master=None, first_hop=None):
        self.argv, self.data, self.on_line = argv, data, on_line
        # The socket of the master it shares a connection through: once that
        # is there, its handshake is over. The sshd that takes its first
        # handshake, where the lab knows it: a bastion takes many.
        self.master, self.first_hop = master, first_hop
        self.proc = None
        self.deadline = None
        self.out, self.err = bytearray(), bytearray()
        self.partial = self.pending = b""
        self.status = None
        self.failure = None
        self.pipes = {}

    def start(self, selector, seconds):
        self.deadline = time.monotonic() + seconds
        try:
            # A session of its own, so that it and whatever it starts (a
            # ProxyCommand) end together, and only when the lab ends them.
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL if self.data is None else subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as e:
            self.failure = "could not start ssh: %s" % e.strerror
            return
        self.pipes = {self.proc.stdout: "out", self.proc.stderr: "err"}
        if self.data is not None:
            self.pipes[self.proc.stdin] = "in"
        for pipe, which in self.pipes.items():
            os.set_blocking(pipe.fileno(), False)
            selector.register(pipe, selectors.EVENT_WRITE if which == "in" else selectors.EVENT_READ, self)

    def ready(self, selector, pipe):
        if self.pipes[pipe] == "in":
            self.send(selector, pipe)
            return
        try:
            chunk = os.read(pipe.fileno(), 65536)
        except BlockingIOError:
            return
        if chunk:
            self.take(self.pipes[pipe], chunk)
        else:
            self.close(selector, pipe)

    def send(self, selector, pipe):
        if not self.pending:
            self.pending = self.data.read(65536)
        if not self.pending:
            self.close(selector, pipe)
            return
        try:
            self.pending = self.pending[os.write(pipe.fileno(), self.pending):]
        except BlockingIOError:
            pass
        except OSError:
            self.close(selector, pipe)

    def take(self, which, chunk):
        kept = self.out if which == "out" else self.err
        kept += chunk
        del kept[:-TAIL]
        if which == "out" and self.on_line:
            lines = (self.partial + chunk).split(b"\n")
            self.partial = lines.pop()[-LINE:]
            for line in lines:
                self.on_line(line.decode(errors="replace").rstrip("\r"))

    def close(self, selector, pipe):
        selector.unregister(pipe)
        del self.pipes[pipe]
        pipe.close()

    def finished(self, now):
        """Whether it ended, or its time ran out. It ends with its ssh: a
        ProxyCommand that a master keeps may hold its outputs open."""
        if self.proc is None:
            return True
        self.status = self.proc.poll()
        return self.status is not None or now >= self.deadline

    def connecting(self):
        """Whether it may still be in its handshake."""
        return self.master is None or not os.path.exists(self.master)

    def end(self, selector):
        """Kills the login where it still runs, and reads what it left."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        for pipe in list(self.pipes):
            while self.pipes[pipe] != "in":
                try:
                    chunk = os.read(pipe.fileno(), 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self.take(self.pipes[pipe], chunk)
            self.close(selector, pipe)

    def text(self, which):
        return (self.out if which == "out" else self.err).decode(errors="replace")

    def why(self, seconds):
        """Why it failed, in ssh's words where it said any, or None."""
        if self.failure:
            return self.failure
        if self.status is None:
            return "no answer in %d s" % seconds
        if self.status != 0:
            return said(self.text("err")) or "ssh ended with status %d" % self.status
        return None


def run_all(logins, seconds, width=None, on_end=None, stop=None):
    """Runs the logins until each ends, each for at most seconds from its own
    start; with a width, no more than that many at once in their handshake
    with any one sshd (their first hop), and AT_ONCE in all. on_end sees
    each login as it ends. Once the event stop is set, and on every way out
    (a signal, an error), each one still running is killed, with whatever
    it started on this side, and none is started."""
    selector = selectors.DefaultSelector()
    waiting, running = list(logins), []
    try:
        while waiting or running:
            now = time.monotonic()
            for login in [login for login in running if login.finished(now)]:
                running.remove(login)
                login.end(selector)
                if on_end:
                    on_end(login)
            if stop and stop.is_set():
                break
            busy = collections.Counter(login.first_hop for login in running if login.connecting())
            for login in list(waiting):
                if width and (sum(busy.values()) >= AT_ONCE or busy[login.first_hop] >= width):
                    continue
                waiting.remove(login)
                login.start(selector, seconds)
                running.append(login)
                busy[login.first_hop] += 1
            if not running:
                continue
            # A handshake ends with no output here, and an ssh without
            # pipes ends with none either: both are looked for often.
            timeout = max(0, min(login.deadline for login in running) - now)
            for key, _ in selector.select(min(timeout, 0.05)):
                key.data.ready(selector, key.fileobj)
    finally:
        # A second Ctrl+C must not cut the clean-up short: it waits until
        # every login has been ended.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
        try:
            for login in running:
                login.end(selector)
            selector.close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
