"""The tests' side of the lab: the probe run on the lab's hosts under real
pseudo-terminals, behind a witness, in tmux panes and under shells, with
bounded waits on what it shows. The hosts and their network are the lab's
own (netlab, at the top of the tree). The suite as a whole also runs inside
a network namespace of its own, so nothing here can reach a real network.

Exit codes follow the usual convention: 0 pass, 77 skip, anything else fail.
"""

import atexit
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import termios

from netlab.base.errors import LabError
from netlab.screen import window
from netlab.sim import network as netlab
from terminal import Terminal


def within(seconds, what, test, interval=0.02):
    """The lab's wait, failing as a test fails."""
    try:
        return netlab.within(seconds, what, test, interval)
    except LabError as e:
        raise AssertionError(str(e)) from None


def run(*argv, check=True, cwd=None):
    """The lab's step, failing as a test fails."""
    try:
        return netlab.run(*argv, check=check, cwd=cwd)
    except LabError as e:
        raise AssertionError(str(e)) from None


def tmux(net, *args, check=True):
    """A command to the test lab's own tmux server, started on first use
    and ended with the lab."""
    server = getattr(net, "tmux_server", None)
    if server is None:
        server = net.tmux_server = window.Server(net.names.tmux_socket, net.dir)
        net.closing.append(server.kill)
    return server(*args, check=check)


alive = netlab.alive

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WITNESS = os.path.join(HERE, "witness.py")

PORT_LINE = b"Using UDP port 15, press any key to exit\r\n"
JOIN_LINE = b"Attempting to join multicast group 234.5.6.7... "
SENT_LINE = b"Multicast sent to group 234.5.6.7\r\n"


def probe_path():
    """The build under test: this tree's probe, or another machine's."""
    path = os.environ.get("MCPROBE")
    if not path or not os.access(path, os.X_OK):
        sys.exit("MCPROBE must name the built probe")
    return path


def emulator(variable="MCPROBE_EMULATOR"):
    """What runs the build under test: nothing for this machine's own, the
    qemu-user command line for another machine's."""
    return shlex.split(os.environ.get(variable, ""))


def probe_command():
    return emulator() + [probe_path()]


def probe_program():
    """The probe as one program to hand to the lab or a shell: the build
    itself, or under an emulator a script beside it that runs it there."""
    if not emulator():
        return probe_path()
    global _program
    if _program is None:
        folder = tempfile.mkdtemp(prefix="mcprobe-emulated.")
        atexit.register(shutil.rmtree, folder, True)
        _program = os.path.join(folder, "mcprobe")
        with open(_program, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(probe_command()))
        os.chmod(_program, 0o755)
        # The lab's hosts may run it as a user who is not root.
        os.chmod(folder, 0o755)
    return _program


_program = None


def windows_program(name):
    """A program of the cross-built Windows tree; the test skips without one."""
    tree = os.environ.get("MCPROBE_WINDOWS_BUILD")
    path = os.path.join(tree, name) if tree else ""
    if not path or not os.path.exists(path):
        skip("no Windows build given (MCPROBE_WINDOWS_BUILD)")
    return path


def require_multicast_if():
    """Skips the test where the build under test runs under an emulator
    that does not hand the join's IP_MULTICAST_IF to the kernel (qemu-user
    7.2 answers it with ENOPROTOOPT itself). The emulator is asked each
    time, by the probe's own join, so the test runs again once it is fixed."""
    if not emulator():
        return
    with Lab() as net:
        probe = net.add_host().start_probe()
        probe.wait_for(SENT_LINE)
        refused = re.search(rb"Failed to set multicast interface\r\nWSAGetLastError 10042(?!\d)", probe.screen())
    if refused:
        skip("%s does not pass IP_MULTICAST_IF to the kernel (WSAGetLastError 10042)" % emulator()[0])


def skip(reason):
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


def require_group_probe():
    """Skips a test of mcgroup-probe in a tree that tests another machine's
    build, which brings mcprobe alone."""
    if not os.environ.get("MCGROUP_PROBE"):
        skip("no mcgroup-probe given (MCGROUP_PROBE): another machine's build is tested with mcprobe alone")


def group_probe():
    """This tree's mcgroup-probe, where a test of it was not skipped."""
    require_group_probe()
    path = os.environ["MCGROUP_PROBE"]
    if not os.access(path, os.X_OK):
        sys.exit("MCGROUP_PROBE must name the built mcgroup-probe")
    return path


def require_lab(*tools):
    """Skips the test, saying why, where namespaces cannot be made."""
    if os.geteuid() != 0:
        skip("needs root to make network namespaces")
    for tool in ("ip", "unshare", "mount") + tools:
        if shutil.which(tool) is None:
            skip("needs " + tool)
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        skip("cannot make network namespaces: " + probe.stderr.decode().strip())


class Host(netlab.Host):
    """A lab host that also runs the probe under a terminal of its own."""

    def start_probe(self, *wrapper, bytes_per_second=None, program=None):
        """Starts the probe on this host, behind the given command prefix
        (setpriv, say), on a terminal that shows all it gets, or only so many
        bytes a second, as a slow console does. The program is the build
        under test, or another (its emulator first, if it has one)."""
        return self.lab.track(Probe(self, list(wrapper), bytes_per_second, program=program))

    def start_console(self, *command):
        """Starts any program on a terminal of its own on this host, with no
        witness: its terminal process is the program itself."""
        return self.lab.track(Probe(self, list(command), None, witnessed=False))


class Lab(netlab.Lab):
    """The lab's network, and the probes and Wine prefixes started on it,
    which it ends first on its way out."""

    host_kind = Host

    def __init__(self, name=None):
        super().__init__(name)
        self.probes = []
        self.wines = []

    def __exit__(self, *exc):
        for probe in self.probes:
            probe.kill()
        for wine in self.wines:
            wine.stop()
        super().__exit__(*exc)

    def track(self, probe):
        self.probes.append(probe)
        return probe


class Probe(Terminal):
    """The probe under a pseudo-terminal of its own, behind the witness,
    which records the terminal's settings, the exit status and what was left
    in the terminal's input."""

    def __init__(self, host, wrapper, bytes_per_second=None, witnessed=True, program=None):
        program = program or probe_command()
        self.emulated = len(program) > 1
        self.witnessed = witnessed
        self.result_path = os.path.join(host.lab.dir, "%s-%d.json" % (host.name, len(host.lab.probes)))
        if witnessed:
            command = [sys.executable, WITNESS, self.result_path, *wrapper, *program]
        else:
            command = wrapper
        super().__init__(host, command, bytes_per_second)

    def expect_start(self, expected):
        """Waits for the first lines and checks that they are exactly these."""
        self.wait_for(expected)
        assert self.screen().startswith(expected), "%s began %r" % (self.host.name, self.screen())

    def probe_pid(self, seconds=15):
        """The probe's own process ID, once it runs."""
        if not self.witnessed:
            return self.pid
        path = self.result_path + ".pid"
        within(seconds, "the probe to start", lambda: os.path.exists(path) and open(path).read())
        return int(open(path).read())

    def program_pid(self, seconds=15):
        return self.probe_pid(seconds)

    def wait_exit(self, seconds=15):
        """Waits for the witness's report of how the probe ended."""
        def ended():
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            return pid != 0
        within(seconds, "the probe on %s to end" % self.host.name, ended)
        self.pid = 0
        self.reader.join(5)
        if not os.path.exists(self.result_path):
            raise AssertionError("no report from the witness on %s; screen: %r" % (self.host.name, self.screen()))
        with open(self.result_path) as f:
            result = json.load(f)
        # Sanitizer reports and any other complaint land here. qemu-user
        # speaks for the program it ran when a signal ends it.
        stderr = result["stderr"]
        if self.emulated:
            stderr = re.sub(r"(?m)^qemu: uncaught target signal \d+ .*\n", "", stderr)
        assert stderr == "", "standard error on %s: %s" % (self.host.name, stderr)
        return result


class Wine:
    """A Wine prefix of a host's own, booted and kept running inside the
    host's namespace: Wine's server makes the sockets, in its own namespace."""

    def __init__(self, host):
        self.host = host
        # Wine's server keeps its sockets under TMPDIR: in the lab, they go
        # with it.
        self.env = ["env", "-u", "DISPLAY", "WINEDEBUG=-all", "TMPDIR=" + host.etc,
                    "WINEPREFIX=" + os.path.join(host.etc, "wine")]
        self.drive = os.path.join(host.etc, "wine", "drive_c")
        host.lab.wines.append(self)
        self.booting = subprocess.Popen(host.argv(*self.env, "wineboot", "-i"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def argv(self, *command):
        return self.host.argv(*self.env, *command)

    def ready(self):
        """Waits for the boot (once more if it failed, as it now and then
        does) and starts a program that keeps the prefix's desktop alive, so
        that a console started later sees its keys at once."""
        for attempt in range(3):
            if self.booting.wait(120) == 0:
                break
            self.booting = subprocess.Popen(self.argv("wineboot", "-i"),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            raise AssertionError("Wine would not boot on " + self.host.name)
        self.host.background(*self.env, "wine", "cmd", "/c", "set /p wait=")

    def stop(self):
        run(*self.argv("wineserver", "-k"), check=False)


class Pane:
    """A program in a pane of the lab's tmux server, read as a screen."""

    def __init__(self, host, name, argv, width=132):
        self.host = host
        self.name = name
        # A shell of the pane's own reports the program's status: tmux now
        # and then leaves its dead children unreaped, status unknown.
        self.status_path = os.path.join(host.lab.dir, name + ".status")
        report = 'status=$1; shift; "$@"; echo $? > "$status"'
        command = ["sh", "-c", report, "sh", self.status_path] + list(argv)
        tmux(host.lab, "new-session", "-d", "-s", name, "-x", str(width), "-y", "50", shlex.join(command))

    def screen(self):
        """The pane's lines from the first, without tmux's own note that the
        program ended, and without the blank lines at the bottom."""
        text = tmux(self.host.lab, "capture-pane", "-p", "-J", "-S", "-", "-t", self.name).stdout
        lines = [line.rstrip() for line in text.split("\n") if not line.startswith("Pane is dead")]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def wait_for(self, line, seconds=30):
        try:
            within(seconds, repr(line), lambda: line in self.screen(), interval=0.1)
        except AssertionError as e:
            raise AssertionError("%s on %s; screen: %r" % (e, self.name, self.screen()))

    def wait_keys_armed(self, seconds=30):
        """Waits until the program's console has put the terminal into
        non-canonical mode, so that a key is seen rather than echoed."""
        tty = tmux(self.host.lab, "display-message", "-p", "-t", self.name, "#{pane_tty}").stdout.strip()
        fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            within(seconds, "raw console input on " + self.name,
                   lambda: not termios.tcgetattr(fd)[3] & termios.ICANON, interval=0.1)
        finally:
            os.close(fd)

    def press(self, key):
        tmux(self.host.lab, "send-keys", "-t", self.name, key)

    def wait_exit(self, seconds=30):
        """The program's exit status, as its shell saw it."""
        def status():
            if not os.path.exists(self.status_path):
                return None
            text = open(self.status_path).read().strip()
            return text and [int(text)]
        try:
            return within(seconds, self.name + " to end", status, interval=0.1)[0]
        except AssertionError as e:
            raise AssertionError("%s; screen: %r" % (e, self.screen()))


class Shell:
    """An interactive shell with job control on a terminal of its own on a
    host, driven by typing, as a user drives it. Its prompt is "$ "."""

    # bash as users have it, but with line editing off, so that the terminal
    # shows the modes a command gets while the prompt waits; dash, which
    # leaves a stopped job's modes as the job left them; and zsh, also
    # without its line editor, which keeps a stopped job's modes and puts
    # them back at fg.
    KINDS = {"bash": ["bash", "--norc", "--noprofile", "--noediting", "-i"],
             "dash": ["dash", "-i"],
             "zsh": ["zsh", "-f", "+Z", "-i"]}

    def __init__(self, host, kind):
        self.kind = kind
        self.console = host.start_console("env", "PS1=$ ", "TERM=dumb", *self.KINDS[kind])
        self.console.wait_for(b"$ ")
        self.pid = self.console.pid

    def modes(self):
        return self.console.terminal_modes()

    def screen(self):
        return self.console.screen()

    def type(self, text):
        """Types the text; gives where its echo begins on the screen."""
        mark = len(self.screen())
        self.console.press(text)
        return mark

    def wait_prompt(self, mark, seconds=10):
        """Waits for a prompt after the screen's offset mark."""
        try:
            within(seconds, "a prompt from %s" % self.kind, lambda: b"$ " in self.screen()[mark:])
        except AssertionError as e:
            raise AssertionError("%s; screen since: %r" % (e, self.screen()[mark:]))

    def run(self, line):
        """Runs a command line and waits for the next prompt."""
        mark = self.type(line + b"\n")
        self.wait_prompt(mark + len(line) + 1)

    def last_status(self):
        mark = self.type(b"echo status=$?\n")
        found = within(5, "the status from %s" % self.kind,
                       lambda: re.search(rb"\nstatus=(\d+)", self.screen()[mark:]))
        return int(found.group(1))

    def assert_clean(self):
        """The probe's standard error shares the terminal: no sanitizer may
        have spoken there."""
        for complaint in (b"Sanitizer", b"runtime error"):
            assert complaint not in self.screen(), "%s: %r" % (self.kind, self.screen())

    def job_pid(self, seconds=10):
        """The process ID of the shell's one child."""
        path = "/proc/%d/task/%d/children" % (self.pid, self.pid)
        children = within(seconds, "a job in %s" % self.kind, lambda: open(path).read().split())
        assert len(children) == 1, children
        return int(children[0])


# Where termios's lists of a terminal's modes hold the local and the input
# flags.
LFLAG, IFLAG = 3, 0


def key_mode(modes):
    """Whether the terminal is in the probe's key mode: no line editing, no
    echo and no flow control, so that every key reaches it at once."""
    return not modes[LFLAG] & (termios.ICANON | termios.ECHO) and not modes[IFLAG] & termios.IXON


def end_by_key(*probes):
    """A key in each probe's terminal ends its run with status 0."""
    for probe in probes:
        probe.press(b"x")
        assert probe.wait_exit()["status"] == 0, "%s: %r" % (probe.host.name, probe.screen()[-300:])


def lines_from(data, address):
    return re.findall(rb'Received packet from ' + re.escape(address.encode()) + rb': "[^"]*"\r\n', data)


def main(test):
    """Runs one test function; a failure prints where and why."""
    try:
        test()
    except (AssertionError, LabError) as e:
        print("FAILED: %s" % e, flush=True)
        sys.exit(1)
    print("passed", flush=True)


def main_all(namespace):
    """Runs every test_ function of a module, each on its own; a failure
    prints which and why, and the rest still run."""
    failed = 0
    for name, test in sorted(namespace.items()):
        if name.startswith("test_") and callable(test):
            try:
                test()
                print("ok   " + name, flush=True)
            except (AssertionError, LabError) as e:
                failed += 1
                print("FAIL %s: %s" % (name, e), flush=True)
    sys.exit(1 if failed else 0)
