"""The run loop: the window, the hosts' consoles as they arrive, the live
matrix, and the verdict. The control line's commands act on it from
screen/control.py."""

import os
import re
import selectors
import signal
import subprocess
import sys
import time

from netlab import outputs
from netlab.base.errors import FULL_MESH, LAB_FAILED, SIGNALLED, Signalled
from netlab.base.probe import PROBE
from netlab.base.text import escaped, printable
from netlab.outputs import colour, metrics
from netlab.screen import control, headless, window
from netlab.screen.control import CLOSING_SECONDS
from netlab.verdict import shapes
from netlab.verdict.console import MARK_ADDRESS, START_WAIT, Console
from netlab.verdict.count import LIVE_CYCLES, judged, window as judged_window
from netlab.verdict.matrix import EARLY_CYCLES, Early, Report, early_report
from netlab.verdict.soak import FOREVER, Soak
from netlab.verdict.timeline import Timeline

# The lab's start, from which the timeline runs: before the hosts were made
# or checked.
STARTED = (time.time(), time.monotonic())
# The verdict waits for a host's cycles this long after its probe started
# (or the last change, if later), beyond the cycles themselves.
VERDICT_SLACK = 20
# How often the run loop looks whether the verdict is due, at most.
CHECK = 0.25

# The lab's line with a host's address, as a pane's bytes hold it.
# IPv4, or IPv6 for a run on an IPv6 group.
OWN_ADDRESS = re.compile(re.escape(MARK_ADDRESS.encode()) +
                         rb"(\d{1,3}(?:\.\d{1,3}){3}(?![\d.])|[0-9a-fA-F]*:[0-9a-fA-F:]*[0-9a-fA-F](?![0-9a-fA-F:]))")

# The lab's own package: its panes and views run its __main__.py by path.
PACKAGE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


class Run:
    """One run of the lab: the window, the hosts' consoles as they arrive,
    the live matrix, and the verdict; its control line is self.control."""

    def __init__(self, args, server, folder, targets, net=None, scene=None, transport=None, held=None):
        self.args = args
        self.transport, self.held = transport, held
        # The host whose console the window shows in the matrix's place.
        self.shown = None
        self.server = server
        self.folder = folder
        self.targets = targets
        self.net, self.scene = net, scene
        self.started_wall, self.started = STARTED
        self.since = self.started
        # The last change, from which the live matrix judges, and the
        # report it showed last.
        self.changed = float("-inf")
        self.last_report = None
        # Over ssh the lab's line with the host's address comes first.
        self.traffic = getattr(args, "traffic", PROBE)
        self.consoles = [Console(t.name, t.address, created=self.started, startup=t.startup,
                                 marked=t.address is not None, traffic=self.traffic) for t in targets]
        # The run's addresses, as they become known: a greeting from any
        # other is no host's.
        self.peers = {t.address for t in targets if t.address}
        for console, target in zip(self.consoles, targets):
            console.peers = self.peers
            console.local = transport is None
            console.start_wait = START_WAIT + console.startup
            console.failure = target.failure
            console.windows = target.windows
            console.keep = max(64, (args.verdict or 0) + 2)
            # A snooping switch learns a host only from its reports.
            console.learning = getattr(args, "switch", None) == "snooping"
        soak = getattr(args, "soak", None)
        self.soak = Soak(soak, args.max_loss, self.started_wall, self.started, self.traffic) if soak else None
        # Prometheus' page, where asked: its counts are the soak's, or a
        # soak's of the run's own, which gives no verdict.
        self.counts, self.metrics = self.soak, None
        if getattr(args, "metrics", None):
            self.counts = self.soak or Soak(FOREVER, 0.0, self.started_wall, self.started, self.traffic)
            self.metrics = metrics.Server(*args.metrics)
        # A soak's timeline keeps more: each loss episode is an entry.
        self.timeline = Timeline(self.started_wall, self.started, keep=1000 if soak else 200)
        self.panes = {}
        # The readers of the panes' output by descriptor, and by host.
        self.readers = {}
        self.reader_of = {}
        # Everything the loop waits on, and the panes alone, for the waits
        # in which nothing but the consoles may act.
        self.selector = selectors.DefaultSelector()
        self.pane_selector = selectors.DefaultSelector()
        self.leaving = None
        self.logs = {}
        self.timeline_log = None
        self.state = os.path.join(folder, "matrix.txt")
        self.interval = 1.0 if len(targets) <= 32 else min(4.0, len(targets) / 32)
        self.early = Early()
        self.decided = None
        # What the scene does by itself, and when, counted from the probes'
        # start.
        self.timed = sorted(scene.timed()) if scene else []
        self.control = control.Control(self)
        # The hosts still being checked: each gets its pane, or its failure,
        # as its own check ends.
        self.pending = {index for index, target in enumerate(targets) if target.pending}
        self.check_open = bool(transport and transport.woken is not None)
        if self.check_open:
            self.selector.register(transport.woken, selectors.EVENT_READ, "check")

    def headless(self):
        """Whether the run ends by itself with a verdict, and so reads its
        commands from standard input even on a terminal. A soak on a
        terminal shows its window until it ends."""
        return self.args.verdict is not None or (self.soak is not None and not sys.stdout.isatty())

    # Setting up.

    def open(self):
        me = [sys.executable, os.path.join(PACKAGE, "__main__.py")]
        self.control.listen(self.folder)
        self.draw(["starting %d hosts..." % len(self.targets)])
        help_text = control.brief(self.scene) + "; help says what each does"
        if self.server is None:
            self.window = headless.Panes(self.folder)
        else:
            self.window = window.Window(self.server, self.folder, me + ["view", self.state],
                                        me + ["control", self.control.path, help_text])
        hosts = []
        for index, target in enumerate(self.targets):
            if target.argv is None:
                continue
            label = "%s %s" % (target.name, target.address) if target.address else target.name
            self.panes[index] = len(hosts)
            hosts.append((label, target.argv, target.log))
        self.window.add_hosts(hosts)
        if self.args.log:
            for index, console in enumerate(self.consoles):
                safe = re.sub(r"[^A-Za-z0-9._@-]", "_", console.name)[:48]
                self.logs[index] = self.args.log.create("%03d-%s.log" % (index + 1, safe))
                if console.address:
                    # A simulated host's address is the lab's: what reads
                    # the log back learns it as from a real host's line.
                    self.logs[index].write("%s %s\n" % (self.stamp(self.started), escaped(
                        MARK_ADDRESS + console.address + " (the lab's own)")))
            self.timeline_log = self.args.log.create("timeline.log")
        self.control.take_stdin(at_start=True)

        def open_readers():
            for index, pane in self.panes.items():
                self.follow(index, self.window.reader(pane))
        self.window.start(open_readers)
        now = time.monotonic()
        for console in self.consoles:
            console.created = now
        if self.check_open:
            self.arrive()

    def arrive(self):
        """The hosts whose check ended since the last look: a pane for each
        that runs a probe, the failure of each that cannot. The check's
        lines go to standard error, or, under the window, the timeline."""
        given, lines, done = self.transport.take()
        now = time.monotonic()
        started = []
        for index, target in given:
            self.targets[index] = target
            self.pending.discard(index)
            console = self.consoles[index]
            console.failure, console.created = target.failure, now
            console.windows = target.windows
            if target.startup:
                console.startup = target.startup
                console.start_wait = START_WAIT + target.startup
            if target.argv is not None:
                started.append(index)
        if started:
            panes = self.window.start_late([(self.targets[i].name, self.targets[i].argv, self.targets[i].log)
                                            for i in started])
            for index, pane in zip(started, panes):
                self.panes[index] = pane
                self.follow(index, self.window.reader(pane))
        if lines:
            if self.attached is None:
                self.clear_progress()
                print("\n".join(printable(line) for line in lines), file=sys.stderr, flush=True)
            else:
                for line in lines:
                    self.note(line.strip())
        if done:
            self.selector.unregister(self.transport.woken)
            self.check_open = False

    # What the loop waits on.

    def follow(self, index, fd):
        """Reads the host's console from fd, in place of what it read it
        from before."""
        old = self.reader_of.get(index)
        if old == fd:
            return
        if old is not None:
            self.forget(old)
        self.readers[fd], self.reader_of[index] = index, fd
        self.selector.register(fd, selectors.EVENT_READ, "pane")
        self.pane_selector.register(fd, selectors.EVENT_READ, "pane")

    def forget(self, fd):
        """No more reads from a pane's reader, which its window closes."""
        index = self.readers.pop(fd)
        del self.reader_of[index]
        self.selector.unregister(fd)
        self.pane_selector.unregister(fd)

    def wait(self, timeout):
        """What is ready within timeout, by what it is."""
        always = self.control.always_ready()
        return [(key.fileobj, key.data) for key, _ in self.selector.select(0 if always else timeout)] + always

    def read_panes(self, timeout):
        self.read_ready([key.fd for key, _ in self.pane_selector.select(timeout)], time.monotonic())

    def read_ready(self, fds, now):
        """Reads every pane that is ready, learns the hosts' addresses that
        any of it says, then feeds the consoles: a pane that started while
        the loop was busy has its address waiting beside drains that already
        hold its greetings, which would read as another probe's."""
        read = [(fd, self.read(fd)) for fd in fds if fd in self.readers]
        for fd, data in read:
            console = self.consoles[self.readers[fd]] if data and fd in self.readers else None
            if console and console.address is None and console.started is None:
                self.peers.update(found.decode() for found in OWN_ADDRESS.findall(data))
        for fd, data in read:
            if data and fd in self.readers:
                self.feed(fd, data, now)

    # The loop.

    attached = None

    def loop(self):
        attach = self.attached = None
        if sys.stdin.isatty() and sys.stdout.isatty() and not self.headless():
            env = {k: v for k, v in os.environ.items() if k != "TMUX"}
            attach = self.attached = subprocess.Popen(["tmux", "-L", self.server.socket, "attach", "-t", "lab"],
                                                      env=env)
        next_refresh = next_check = next_view = 0
        began = time.monotonic()
        if self.counts:
            self.counts.start = began
        # A drain is complete after a quiet that no line marks: the loop
        # looks at the consoles often enough to see it within a fifth of a
        # cycle, and never less often than four times a second.
        tick = min(CHECK, self.traffic.interval / 5)
        while self.leaving is None:
            self.control.watch_stdin(attached=attach is not None)
            ready = self.wait(tick)
            now = time.monotonic()
            self.read_ready([item for item, kind in ready if kind == "pane"], now)
            for item, kind in ready:
                if kind != "pane":
                    self.take(item, kind, now)
            while self.timed and now >= began + self.timed[0][0]:
                self.control.take_timed(self.timed.pop(0)[1])
            if now >= next_refresh:
                next_refresh = now + self.interval
                self.refresh(now)
            if self.shown is not None and now >= next_view:
                next_view = now + 0.5
                self.draw_console()
            if self.args.verdict is not None and now >= next_check:
                next_check = now + tick
                if self.verdict_due(now):
                    self.leaving = "verdict"
            if self.soak and now >= self.soak.start + self.soak.seconds:
                self.leaving = "soak"
            if attach is not None and attach.poll() is not None:
                attach = self.attached = None
                self.detached()
        return self.leaving

    def detached(self):
        """The user left the window: the lab runs on without the terminal,
        until quit, a signal or Ctrl+C in the control line, and says how to
        come back. A window that went away ends the lab."""
        if self.server("has-session", "-t", "lab", check=False).returncode != 0:
            self.leaving = "window closed"
            return
        # This process may lead the terminal's session: when it ends, the
        # terminal hangs up its process group, which holds the child until
        # the child has a session of its own.
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        child = os.fork()
        if child:
            print("mcprobe-lab: detached; lab %s runs on (pid %d): `%s attach --name %s` goes back to it, "
                  "quit there ends it" % (self.args.name, child, command_name(), self.args.name),
                  file=sys.stderr, flush=True)
            os._exit(0)
        os.setsid()
        signal.signal(signal.SIGHUP, on_signal)
        if self.held:
            self.held.mark()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.close(null)

    def take(self, item, kind, now):
        if kind == "check":
            self.arrive()
        else:
            self.control.take(item, kind)

    def read(self, fd):
        """What a pane's reader holds, or None."""
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return None
        except OSError:
            # A terminal whose programs have all gone reads as an error.
            data = b""
        if not data:
            # A pane's program that went for good, its wrapper too: all it
            # showed has been read.
            self.forget(fd)
        return data

    def feed(self, fd, data, now):
        index = self.readers[fd]
        lines = self.consoles[index].feed(data, now)
        log = self.logs.get(index)
        if log and lines:
            stamp = self.stamp(now)
            log.write("".join("%s %s\n" % (stamp, escaped(line)) for line in lines))
            log.flush()

    def stamp(self, now):
        since = now - self.started
        wall = self.started_wall + since
        return "%s.%03d +%.3f" % (time.strftime("%H:%M:%S", time.localtime(wall)), int(wall * 1000) % 1000, since)

    def note(self, text):
        entry = self.timeline.add(time.monotonic(), text)
        self.log_timeline([entry])

    def log_timeline(self, entries):
        if self.timeline_log:
            self.timeline_log.write("".join(printable(self.timeline.line(e, whole=True)) + "\n" for e in entries))
            self.timeline_log.flush()

    # The matrix and the verdict.

    def show(self, index):
        """Host index's console in the matrix's place, or with None, the
        matrix again."""
        self.shown = index
        if index is None:
            self.window.show_matrix()
            self.refresh(time.monotonic())
            return
        self.window.show_matrix(window.title(self.window.labels[self.panes[index]] + ", read only"))
        self.draw_console()

    def path(self):
        """What the scene knows of the way between the hosts, as it stands
        now: the router's forwarding changes with the control line."""
        if self.scene:
            return self.scene.path()
        return shapes.Path(self.traffic.group, self.traffic.ttl)

    def notes(self, report):
        report.notes = (self.scene.notes(report.now) if self.scene else []) + report.evidence
        return report.notes

    def refresh(self, now):
        report = self.last_report = Report(self.consoles, now, since=self.changed, before=self.last_report,
                                           path=self.path())
        report.soak = self.soak
        self.log_timeline(self.timeline.update(report, self.notes(report), self.since))
        self.account(now)
        if self.metrics:
            self.metrics.update(metrics.page(self.args.name, report, self.counts, time.time()))
        self.show_progress(now)
        if self.shown is not None or self.server is None:
            return
        width, height = self.window.matrix_size()
        # The pane is a terminal: colour, unless the user asked for none.
        self.draw(outputs.render(report, self.timeline, width=width, height=height, colours=colour.allowed())[:height])

    def account(self, now, ending=False):
        """The soak's counts, with each loss episode that ended in the
        timeline; at the end, the ones that go on too."""
        if self.counts and not self.soak:
            self.counts.tell(self.consoles, self.counts.account(self.consoles, now), now, ending)
        if not self.soak:
            return
        ended = self.soak.account(self.consoles, now)
        if ending:
            ended += self.soak.ongoing(self.consoles)
        for text in self.soak.tell(self.consoles, ended, now, ending):
            self.note(text)

    def mark(self, text):
        """A command or scene event, which a soak's event may follow."""
        if self.counts:
            self.counts.marks.append((time.monotonic(), text))

    def draw_console(self):
        """The shown host's console in the matrix's place: its pane's screen
        as tmux keeps it, plain text, so that no key ever goes to the probe
        and the control line stays below it."""
        console = self.consoles[self.shown]
        width, height = self.window.matrix_size()
        self.draw(["%s's console, read only: matrix goes back" % printable(console.name, 40)]
                  + self.window.screen(self.panes[self.shown], width, height - 1))

    def draw(self, lines):
        if self.server is None:
            # Headless: no window shows it.
            return
        with open(self.state + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(self.state + ".new", self.state)

    def deadline(self, console, cycles):
        """When the verdict stops waiting for a host's cycles: counted from
        its own start, so that one slow login leaves the others their time."""
        if console.started is None:
            return console.created + START_WAIT + cycles * self.traffic.interval + VERDICT_SLACK
        return max(console.started, self.since) + cycles * self.traffic.interval + VERDICT_SLACK

    def verdict_due(self, now):
        """Whether the verdict can be given: with a count of cycles, once
        every host has shown them; without, as soon as the consoles hold the
        answer. Either way, once no host is still within its time."""
        if self.pending:
            # A host still being checked is waited for: its check ends in
            # its own time.
            return False
        cycles = self.args.verdict or LIVE_CYCLES
        waiting = [console for console in self.consoles if now < self.deadline(console, cycles)]
        if not waiting:
            return True
        if not self.args.verdict:
            self.decided = self.early.due(self.consoles, now, self.since, self.path())
            return self.decided is not None
        for console in waiting:
            # A login still under way is silent, and is waited for: only an
            # end, a failure, or a probe that went quiet is final.
            if console.no_data(now) and (console.started is not None or console.ended or console.failure):
                continue
            if len(judged_window(console, cycles, self.since, now)[1]) < judged(console, cycles, self.since):
                return False
        return True

    def show_progress(self, now):
        """Headless, on a terminal: what the run has seen so far, on one
        line of standard error that the next overwrites; in a pipe or a
        log, nothing."""
        if not self.headless() or not sys.stderr.isatty():
            return
        if self.soak:
            sys.stderr.write("\r" + outputs.soak_progress(self.soak) + "\x1b[K")
            sys.stderr.flush()
            self.progress_shown = True
            return
        cycles = self.args.verdict or EARLY_CYCLES
        sys.stderr.write("\r" + outputs.progress(self.consoles, cycles, self.since, now) + "\x1b[K")
        sys.stderr.flush()
        self.progress_shown = True

    def clear_progress(self):
        if getattr(self, "progress_shown", False):
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self.progress_shown = False

    def verdict(self, now):
        """The verdict's report. A run that quit before its cycles is judged
        on the cycles it saw, and says it was cut short."""
        self.clear_progress()
        short = self.leaving == "quit" and self.args.verdict is not None and self.decided is None \
            and not self.verdict_due(now)
        if self.decided is not None:
            report = self.decided
        elif self.args.verdict == 0:
            report = early_report(self.consoles, now, self.since, self.path())
        else:
            cycles = self.args.verdict or LIVE_CYCLES
            report = Report(self.consoles, now, cycles=cycles, since=self.since, needed=1 if short else cycles,
                            path=self.path())
        report.cut_short = short
        report.soak = self.soak
        if self.soak:
            self.soak.finished = True
        self.account(now, ending=True)
        self.log_timeline(self.timeline.update(report, self.notes(report), self.since))
        return report

    def end_all(self):
        """A key in every pane still running, and a few seconds for the
        probes to see it and their sessions to close."""
        for index, pane in self.panes.items():
            if self.consoles[index].ended is None:
                self.window.press_key(pane)
        # A pane that froze will not answer in time: the server's end hangs
        # its session up.
        live = [i for i in self.panes if self.consoles[i].no_data(time.monotonic()) is None]
        deadline = time.monotonic() + CLOSING_SECONDS
        while time.monotonic() < deadline:
            if all(self.consoles[i].ended is not None for i in live):
                return
            self.read_panes(0.2)

    def close(self):
        if self.metrics:
            self.metrics.close()
        self.selector.close()
        self.pane_selector.close()
        self.window.close()
        self.control.close()
        for log in self.logs.values():
            log.close()


def command_name():
    """The lab's command as the user runs it."""
    program = sys.argv[0]
    if os.path.basename(program) == "__main__.py":
        return "python3 -m netlab"
    return "mcprobe-lab" if os.path.basename(program) == "mcprobe-lab" else program


def on_signal(signum, frame):
    raise Signalled(signum)


def tell_attached(server, name, how, signum):
    """Tells a terminal that `attach` brought back to the window how the
    lab ended: after quit, it is done, status 0."""
    if signum is not None:
        server.farewell("mcprobe-lab: lab %s ended by signal %d" % (name, signum), SIGNALLED + signum)
    elif how == "quit":
        server.farewell("mcprobe-lab: lab %s ended with quit" % name, FULL_MESH)


def go(args, server, folder, targets, net=None, scene=None, transport=None, held=None):
    """Runs the lab to its end; gives the exit status."""
    run = Run(args, server, folder, targets, net, scene, transport, held)
    leaving = {}
    try:
        run.open()
        if run.leaving is None:
            # A headless run shows no window: the server that holds its
            # panes is not the user's to look at.
            shown = server and not run.headless()
            print("lab %s: %d hosts%s%s" % (args.name, len(targets), "" if net else " over " + transport.name,
                                             ", tmux -L %s" % server.socket if shown else ""),
                  file=sys.stderr, flush=True)
        run.loop()
    except Signalled as e:
        leaving["signal"] = e.signum
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        now = time.monotonic()
        report = run.verdict(now) if "signal" not in leaving and hasattr(run, "window") else None
        # The verdict the moment it is decided: ending the probes takes a
        # second or more. Only a window on the user's terminal has it wait,
        # to come after the screen the window gives back.
        said = report is not None and not getattr(run, "attached", None) and run.leaving != "mistake" \
            and (args.verdict is not None or run.soak is not None)
        try:
            if said:
                outputs.print_verdict(args, report, run.timeline, run.started_wall, now - run.started)
        finally:
            end(run, server, args, leaving)
    if "signal" in leaving:
        return SIGNALLED + leaving["signal"]
    if run.leaving == "mistake":
        print("mcprobe-lab: no verdict: the commands above are not written right", file=sys.stderr, flush=True)
        return LAB_FAILED
    if args.verdict is None and run.soak is None:
        return FULL_MESH
    if not said:
        outputs.print_verdict(args, report, run.timeline, run.started_wall, now - run.started)
    return outputs.status(report)


def end(run, server, args, leaving):
    """The probes ended, the window closed, and the tmux server with it."""
    if hasattr(run, "window"):
        run.end_all()
        run.close()
    if server:
        if not getattr(run, "attached", None):
            tell_attached(server, args.name, run.leaving, leaving.get("signal"))
        server.kill()
    if getattr(run, "attached", None):
        # The window leaves the terminal's screen as it was: the verdict
        # goes after it, not into the screen it takes away.
        try:
            run.attached.wait(CLOSING_SECONDS)
        except subprocess.TimeoutExpired:
            pass

