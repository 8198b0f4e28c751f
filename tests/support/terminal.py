"""A program on a simulated host under a pseudo-terminal of its own, as a
user's terminal runs it: all it writes is kept, with when each stretch
arrived, and keys can be pressed. The tests and the bench drive the probe
through it."""

import os
import pty
import signal
import termios
import threading
import time

from netlab.base.errors import LabError
from netlab.sim.network import within


class Terminal:
    """A command on a host, on a terminal that shows all it gets, or only
    so many bytes a second, as a slow console does. Its process is the
    command itself: the host's wrapper execs it."""

    def __init__(self, host, command, bytes_per_second=None):
        self.host = host
        self.bytes_per_second = bytes_per_second
        self.output = bytearray()
        # When each stretch of output arrived: (its end, the time).
        self.arrivals = []
        self.lock = threading.Lock()
        argv = host.argv(*command)
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            # The program's bytes are to be read exactly as it wrote them.
            attrs = termios.tcgetattr(0)
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            os.execvp(argv[0], argv)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 1024 if self.bytes_per_second else 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.output += chunk
                self.arrivals.append((len(self.output), time.monotonic()))
            if self.bytes_per_second:
                time.sleep(len(chunk) / self.bytes_per_second)

    def screen(self):
        with self.lock:
            return bytes(self.output)

    def stamp_of(self, skip, pattern, nth):
        """When the nth occurrence of pattern after the first skip ones
        reached the terminal, or None while it has not."""
        with self.lock:
            at = -1
            for _ in range(skip + nth):
                at = self.output.find(pattern, at + 1)
                if at < 0:
                    return None
            end = at + len(pattern)
            return next(stamp for offset, stamp in self.arrivals if offset >= end)

    def wait_for(self, pattern, seconds=15):
        """Waits for bytes, or a compiled regular expression, on the screen."""
        def seen():
            with self.lock:
                if isinstance(pattern, bytes):
                    return pattern in self.output
                return pattern.search(self.output)
        try:
            return within(seconds, repr(pattern), seen)
        except LabError as e:
            raise AssertionError("%s on %s; screen so far: %r" % (e, self.host.name, self.screen()))

    def program_pid(self, seconds=15):
        return self.pid

    def peak_memory_kib(self):
        with open("/proc/%d/status" % self.program_pid()) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def terminal_modes(self):
        # On Linux the master reports the slave's settings.
        return termios.tcgetattr(self.master)

    def wait_keys_armed(self, seconds=15):
        """Waits until the program's first key test has put the terminal
        into non-canonical mode, so a key sent now is not echoed."""
        within(seconds, "the key test on " + self.host.name,
               lambda: not self.terminal_modes()[3] & termios.ICANON)

    def press(self, keys):
        os.write(self.master, keys)

    def kill(self):
        if self.pid:
            try:
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            self.pid = 0
        try:
            os.close(self.master)
        except OSError:
            pass
