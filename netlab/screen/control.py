"""The control line: its grammar, the lab's own commands and the network's
faults, each mistake named; where its lines come from (the window's
control pane through a socket, standard input, the scene's own timed
commands); and what each command does, one do_ method per verb, found by
the name its row in the grammar gives. The faults themselves are the
simulated network's (sim/faults.py); the client the control pane runs is
here too."""

import json
import os
import re
import selectors
import shutil
import signal
import socket
import sys
import time

from netlab.base.command import Command
from netlab.base.probe import PROBE
from netlab.base.errors import LabError, Mistake, Signalled
from netlab.base.text import printable, wrapped
from netlab.sim import faults

LAB = [
    Command("show", "N", "draws host N's console in the matrix's place, read only (matrix goes back)"),
    Command("matrix", "", "shows the matrix again"),
    Command("end", "N", "presses a key in host N's console, ending its probe"),
    Command("restart", "N", "starts host N's probe again, ending it first if it runs"),
    Command("help", "", "lists the commands"),
    Command("quit", "", "ends every probe and leaves the lab, removing all it made"),
]
BY_VERB = {command.verb: command for command in LAB + faults.FAULTS}

# No command is longer than this: input without line ends is cut into lines
# of this length, so that what waits of it cannot grow without bound.
LINE_BYTES = 4096
# What the control pane sends for Ctrl+C: a line no command can be.
INTERRUPT = b"\x03"
# A probe has this long to end once a key was pressed in its pane.
CLOSING_SECONDS = 5
# Between screenfuls of an answer longer than the control pane.
MORE = "-- more: Enter, or q --"
# A row of the listing: the command's usage, then its text after a gap.
USAGE = re.compile(r"\S+(?: \S+)*  +(?=\S)")


# The grammar.

class Parsed:
    def __init__(self, command, argument, indexes, fault=False):
        self.command, self.argument, self.indexes, self.fault = command, argument, indexes, fault


def rows(scene):
    """The lab's commands, then the network's faults (none over ssh)."""
    return LAB + (faults.available(scene) if scene else [])


def listing(scene):
    """Every command with one line each."""
    width = max(len(row.usage()) for row in rows(scene))
    lines = ["%-*s  %s" % (width, row.usage(), row.help) for row in rows(scene)]
    if scene is None:
        lines.append("(the network's faults, cut N and the rest, are for simulated hosts)")
    return lines


def brief(scene):
    return "commands: " + ", ".join(row.usage() for row in rows(scene))


def parse(line, hosts, scene):
    """The command of a line, with the host numbers it names (from 0); None
    for an empty line. Raises Mistake with what is wrong."""
    words = line.split()
    if not words:
        return None
    verb, rest = words[0], words[1:]
    command = BY_VERB.get(verb)
    if command is None:
        raise Mistake("no command %r: help lists them" % verb[:40])
    fault = verb in faults.BY_VERB
    if fault and scene is None:
        raise Mistake("%s works on simulated hosts only" % verb)
    if fault and command.scene and not scene.offers(command.scene):
        raise Mistake("%s needs %s" % (verb, faults.NEEDS[command.scene]))
    if command.takes == "on|off":
        if len(rest) != 1 or rest[0] not in ("on", "off"):
            raise Mistake("%s takes on or off: %s" % (verb, command.usage()))
        return Parsed(command, rest[0], [], fault)
    wanted = len(command.takes.split())
    if len(rest) != wanted:
        raise Mistake("%s takes %s: %s" % (verb, ("%d host numbers" % wanted if wanted > 1 else "a host number")
                                           if wanted else "nothing", command.usage()))
    indexes = []
    for word in rest:
        # Decimal digits are what int() reads: a superscript is a digit too,
        # but no number.
        if not word.isdecimal() or not 1 <= int(word) <= hosts:
            raise Mistake("no host %s: the hosts are 1\u2013%d" % (word[:12], hosts) if hosts > 1 else
                          "no host %s: the only host is 1" % word[:12])
        indexes.append(int(word) - 1)
    return Parsed(command, None, indexes, fault)


# Where the lines come from.

def bounded(pending):
    """What waits of the control line's input, with its last line, the one
    whose end has not come, cut where it runs too long: it is no command,
    and is taken as the line it is."""
    tail = pending.rpartition(b"\n")[2]
    if len(tail) <= LINE_BYTES:
        return pending
    return pending[:len(pending) - len(tail)] + tail[:LINE_BYTES] + b"\n"


def waiting(file):
    """Whether a read of file would not wait."""
    with selectors.DefaultSelector() as selector:
        try:
            selector.register(file, selectors.EVENT_READ)
        except PermissionError:
            return True
        return bool(selector.select(0))


def on_pane(verb):
    """A verb on host N's pane, given the host's console: a host that never
    had a pane (its login failed first) says so instead."""
    def checked(self, index):
        console = self.lab.consoles[index]
        if index in self.lab.pending:
            return ["%s has no pane yet: its check goes on" % console.name]
        if index not in self.lab.panes:
            return ["%s has no pane: %s" % (console.name, printable(console.failure or ""))]
        return verb(self, index, console)
    return checked


class Control:
    """The control line of one run of the lab (a screen.run.Run): the
    socket the control pane talks to, standard input, and the commands."""

    def __init__(self, lab):
        self.lab = lab
        self.faults = faults.Faults(lab.net, lab.scene, getattr(lab, "traffic", PROBE))
        self.listener = None
        self.clients = {}
        self.stdin_watched = self.stdin_file = False
        self.stdin_open = not sys.stdin.isatty() or lab.headless()
        self.stdin_partial = b""

    def listen(self, folder):
        self.path = os.path.join(folder, "control.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        # The control line changes the network: for the lab's own user only.
        os.chmod(self.path, 0o600)
        self.listener.listen(4)
        self.lab.selector.register(self.listener, selectors.EVENT_READ, "listener")

    def watch_stdin(self, attached):
        """Standard input is read while it is open and no terminal of the
        user's shows the window."""
        wanted = self.stdin_open and not attached
        if wanted == self.stdin_watched:
            return
        self.stdin_watched = wanted
        if not wanted:
            if not self.stdin_file:
                self.lab.selector.unregister(sys.stdin)
            return
        try:
            self.lab.selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
        except PermissionError:
            # epoll takes no plain file (commands from a file, /dev/null),
            # which never makes a read wait: it is read as if always ready.
            self.stdin_file = True

    def always_ready(self):
        """What is ready though no wait says so: standard input from a file."""
        return [(sys.stdin, "stdin")] if self.stdin_watched and self.stdin_file else []

    def take(self, item, kind):
        if kind == "listener":
            client, _ = self.listener.accept()
            self.clients[client] = b""
            self.lab.selector.register(client, selectors.EVENT_READ, "client")
        elif kind == "client":
            self.take_client(item)
        elif kind == "stdin" and self.stdin_open:
            self.take_stdin()

    def take_client(self, client):
        data = client.recv(4096)
        if not data:
            del self.clients[client]
            self.lab.selector.unregister(client)
            client.close()
            return
        self.clients[client] = bounded(self.clients[client] + data)
        while b"\n" in self.clients[client]:
            line, self.clients[client] = self.clients[client].split(b"\n", 1)
            if line == INTERRUPT:
                raise Signalled(signal.SIGINT)
            _, answer = self.obey(line.decode("utf-8", "replace"))
            try:
                client.sendall(json.dumps(answer).encode() + b"\n")
            except OSError:
                pass

    def take_stdin(self, at_start=False):
        """Commands from standard input; at the start, only those already
        waiting, which then act before any probe starts."""
        if not self.stdin_open or (at_start and sys.stdin.isatty()):
            return
        while self.stdin_open:
            if at_start and not waiting(sys.stdin):
                return
            data = os.read(sys.stdin.fileno(), 4096)
            if not data:
                self.stdin_open = False
                # The last line may have no line end of its own.
                data = b"\n" if self.stdin_partial else b""
            self.stdin_partial = bounded(self.stdin_partial + data)
            while b"\n" in self.stdin_partial:
                line, self.stdin_partial = self.stdin_partial.split(b"\n", 1)
                self.take_stdin_line(line.decode("utf-8", "replace"))
            if not at_start:
                return

    def take_stdin_line(self, line):
        # After a mistake the lines that wait are only checked, so that one
        # run names every mistake they hold.
        good, answer = self.check(line) if self.lab.leaving == "mistake" else self.obey(line)
        for text in answer:
            self.lab.clear_progress()
            print(("mcprobe-lab: " if not good else "") + printable(text), file=sys.stderr, flush=True)
        if not good and self.lab.args.verdict is not None:
            # A script's typo must not pass as a verdict on a network it
            # never changed.
            self.lab.leaving = "mistake"

    def take_timed(self, line):
        _, answer = self.obey(line)
        if self.lab.headless():
            for text in answer:
                self.lab.clear_progress()
                print(printable(text), file=sys.stderr, flush=True)

    def close(self):
        for client in self.clients:
            client.close()
        if self.listener:
            self.listener.close()

    # The commands.

    def check(self, line):
        try:
            parse(line, len(self.lab.consoles), self.lab.scene)
        except Mistake as e:
            return False, [str(e)]
        return True, []

    def obey(self, line):
        """Carries out a line of the control line; gives its answer's lines,
        and whether it was a command written right."""
        try:
            parsed = parse(line, len(self.lab.consoles), self.lab.scene)
        except Mistake as e:
            return False, [str(e)]
        if parsed is None:
            return True, []
        if parsed.fault:
            return True, [self.fault(line.split(), parsed)]
        return True, getattr(self, parsed.command.method())(*parsed.indexes)

    def fault(self, words, parsed):
        """A fault on the network. Some take effect only later, when the
        switch's timers run out: the verdict's cycles count from then."""
        lab = self.lab
        hosts = [lab.net.hosts[i] for i in parsed.indexes]
        try:
            outcome = self.faults.apply(parsed.command, hosts, parsed.argument)
        except LabError as e:
            outcome = faults.failed(str(e))
        if outcome.due is None:
            return outcome.text
        lab.since = time.monotonic() + outcome.due
        lab.changed = time.monotonic()
        for host in outcome.restarts:
            self.restart(host.index - 1)
        lab.note("%s: %s" % (" ".join(words), outcome.text))
        lab.mark(" ".join(words))
        return outcome.text

    def restart(self, index):
        """Starts a host's probe again, with a console of its own: a probe
        finds its own address when it starts. Before the probes start there
        is nothing to do. A transport may have to put the probe on its host
        again."""
        lab = self.lab
        if not os.path.exists(lab.window.go):
            return
        target, old = lab.targets[index], lab.consoles[index]
        # The old probe must have let go of port 15 before the new one binds
        # it: a key ends it within about a second, and its wrapper says so.
        if old.ended is None:
            lab.window.press_key(lab.panes[index])
        deadline = time.monotonic() + CLOSING_SECONDS
        while old.ended is None and time.monotonic() < deadline:
            lab.read_panes(0.2)
        if lab.transport:
            target.argv = lab.transport.again(index, target, old.lingering())
        lab.follow(index, lab.window.respawn(lab.panes[index], target.log, target.argv))
        lab.consoles[index] = old.again(time.monotonic())
        # The old probe's greetings may still be in the others' drains.
        lab.consoles[index].sends = list(old.sends)

    @on_pane
    def do_show(self, index, console):
        self.lab.show(index)
        return ["%s's console is above, read only: matrix goes back" % console.name]

    def do_matrix(self):
        self.lab.show(None)
        return ["the matrix"]

    @on_pane
    def do_end(self, index, console):
        if console.ended is not None:
            return ["%s has ended already" % console.name]
        self.lab.window.press_key(self.lab.panes[index])
        return ["pressed a key in %s's pane" % console.name]

    @on_pane
    def do_restart(self, index, console):
        lab = self.lab
        if not os.path.exists(lab.window.go):
            return ["%s's probe has not started yet: it starts with the others" % console.name]
        lab.changed = time.monotonic()
        self.restart(index)
        lab.since = time.monotonic()
        lab.note("restart %d: %s's probe started again" % (index + 1, console.name))
        lab.mark("restart %d" % (index + 1))
        return ["started %s's probe again" % console.name]

    def do_help(self):
        return listing(self.lab.scene)

    def do_quit(self):
        self.lab.leaving = "quit"
        return ["leaving"]


def pane_rows(text, width):
    """A line of an answer as the control pane's rows, broken between
    words; a row of the listing goes on under its text, not its usage."""
    usage = USAGE.match(text)
    indent = usage.end() if usage and usage.end() <= width // 2 else 4
    return wrapped(text, width, indent)


def screenfuls(lines, width, height):
    """The answer's rows, in pieces that leave the pane's last row for the
    prompt."""
    shown = [row for line in lines for row in pane_rows(printable(line), width)]
    size = max(1, height - 1 if height else len(shown))
    return [shown[at:at + size] for at in range(0, len(shown), size)]


def show(lines, paged=True):
    """An answer in the control pane, a screenful at a time: the pane has
    a few rows, and help has many."""
    width, height = shutil.get_terminal_size()
    pieces = screenfuls(lines, width, height if paged else 0)
    for n, piece in enumerate(pieces):
        print("\n".join(piece), flush=True)
        if n == len(pieces) - 1:
            return
        try:
            more = input(MORE)
        except EOFError:
            more = "q"
        # The prompt goes again, so that only the answer stays on screen.
        sys.stdout.write("\x1b[1A\x1b[2K")
        if more.strip().lower().startswith("q"):
            return


def client(path, help_text):
    """The control pane: each command goes to the lab, its answer comes
    back. Ctrl+C here ends the lab as its SIGINT does."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(path)
    replies = connection.makefile("r")
    # The hint is no answer to wait on: it is never paged.
    show([help_text], paged=False)
    while True:
        try:
            try:
                line = input("lab> ")
            except EOFError:
                line = "quit"
            connection.sendall(line.encode() + b"\n")
            answer = replies.readline()
            if not answer:
                return
            show(json.loads(answer))
        except KeyboardInterrupt:
            print("\ninterrupted: the lab ends", flush=True)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            connection.sendall(INTERRUPT + b"\n")
            # The lab ends the window with it.
            replies.read()
            return
