"""mcprobe-lab --engine: the run over Ansible, ClusterShell or pssh. The
engine runs the remote command on every host at once; what it prints is
gathered into each host's console as it comes, shown live on a terminal
(or as progress, headless), and judged at its end by the judge's rules.
Headless, an engine that streams is ended as soon as the consoles hold
the verdict: its ssh sessions hang up, and each probe gets its key."""

import dataclasses
import json
import os
import selectors
import shutil
import signal
import subprocess
import sys
import time

from netlab import judge, outputs
from netlab.base import logs
from netlab.base.errors import FULL_MESH, LabError
from netlab.base.probe import ADDRESS, PROBE, Traffic
from netlab.base.text import printable
from netlab.reach import collected, remote, ssh
from netlab.reach.engines import ENGINES, Gathering, hosts_of
from netlab.verdict.console import Console
from netlab.verdict.count import LIVE_CYCLES, window
from netlab.verdict.matrix import Early, Report
from netlab.verdict.soak import Soak
from netlab.verdict.timeline import Timeline

# The probes wait this long, and a little more for a big fleet, for the
# engine to reach every host: Ansible's start spread was 3.4 s at 100 hosts
# and 8.7 s at 200, clush's and pssh's about 1 s and 2 s.
LEAD = 3.0
LEAD_PER_HOST = 0.04
# The engine is ended if it runs this long past the probes' end.
OVERRUN = 30
# The consoles are read for the verdict once the engine has printed nothing
# for this long, and no oftener than every CHECK: each probe prints a
# drain in one go, so that no host's line is then cut in two, nor a drain.
SETTLED = 0.3
CHECK = 1.0


@dataclasses.dataclass
class Settings(outputs.Given):
    """What a run over an engine takes of the command line, besides where
    its verdict goes: the run's name, the engine, the hosts' source, the
    ssh options and the probe's command, and how the run ends."""
    name: str = None
    engine: str = None
    inventory: str = None
    nodeset: str = None
    hosts_file: str = None
    ssh_option: tuple = ()
    command: str = "mcprobe"
    # The run's traffic, and what goes to mcgroup-probe with it.
    traffic: Traffic = PROBE
    busy_ok: bool = False
    source_specific: bool = False
    verdict: int = None
    soak: float = None
    max_loss: float = 0.0


def run(settings, held):
    """mcprobe-lab --engine: gives the exit status."""
    kind = ENGINES[settings.engine]
    hosts = hosts_of(settings.inventory, settings.nodeset, settings.hosts_file)
    options = [word for option in settings.ssh_option for word in ("-o", option)]
    engine = kind(hosts, options, held.run, settings.inventory)
    cycles = settings.verdict or (LIVE_CYCLES if settings.soak else 3)
    # Started together, every probe's first drain is judged already: one
    # cycle more, and the drain's quiet, leave K complete ones.
    cycle = settings.traffic.interval
    # mcgroup-probe listens a cycle before its first send.
    seconds = (settings.soak or cycles * cycle) + cycle * (1 if settings.traffic.own else 2) + 1.5
    start_at = time.time() + LEAD + LEAD_PER_HOST * len(hosts)
    arguments = remote.traffic_words(settings.traffic, settings.busy_ok,
                                     sources_of(hosts) if settings.source_specific else ())
    command = remote.line(settings.command, seconds, start_at, arguments=arguments)
    argv = engine.argv(command, start_at - time.time() + seconds + OVERRUN)
    gathering = Gathering(engine, max(64, cycles + 2), settings.traffic)
    account = None
    if settings.soak:
        # A streaming engine's lines are counted as they come, each
        # receiver by its place: every host has its console from the start.
        for host in hosts:
            gathering.host(engine.prefix(host))
        account = Soak(settings.soak, settings.max_loss, start_at, start_at)
        account.start = start_at
    print("lab %s: %d hosts through %s, fan-out %d, the probes start at %s" % (
        settings.name, len(hosts), settings.engine, len(hosts), time.strftime("%H:%M:%S", time.localtime(start_at))),
        file=sys.stderr, flush=True)
    raw = None
    if settings.log:
        # What the engine printed, as it came, and the hosts it was to
        # reach: mcprobe-lab judge reads the folder whole.
        settings.log = logs.Folder(settings.log)
        with settings.log.create(collected.HOSTS_FILE) as f:
            json.dump({"engine": settings.engine, "hosts": [h.name for h in hosts]}, f, indent=1)
            f.write("\n")
        raw = settings.log.create(settings.engine + ".out")
    due = None
    if engine.streams and settings.verdict is not None and not settings.soak:
        due = Due([h.name for h in hosts], gathering, settings.verdict)
    status, drawn = drive(argv, engine, gathering, settings, start_at + seconds + OVERRUN, account, raw, due)
    if raw:
        raw.close()
    gathering.flush()
    engine.end(gathering)
    if settings.log:
        engine.keep(settings.log)
    return verdict(settings, hosts, gathering, account, cycles, status, drawn)


def sources_of(hosts):
    """Every host's address, for --source-specific: an engine reaches its
    hosts by name, and only a name that is an address says which one a
    host sends from."""
    named = [h.name for h in hosts if not ADDRESS.match(ssh.split_host(h.name)[1])]
    if named:
        raise LabError("--source-specific through an engine joins each host by its address, and %s name no "
                       "address: list the hosts by address" % printable(", ".join(named[:3])))
    return [ssh.split_host(h.name)[1] for h in hosts]


def verdict(settings, hosts, gathering, account, cycles, status, drawn=False):
    """The verdict on what the engine gathered, given as asked, on a screen
    of its own where the live matrix was drawn; gives the exit status."""
    found, unexpected = judge.matched([h.name for h in hosts], gathering.gathered)
    if unexpected:
        print("mcprobe-lab: %d hosts in %s's output were not expected and are not judged: %s" % (
            len(unexpected), settings.engine, printable(", ".join(unexpected[:6]))), file=sys.stderr, flush=True)
    report, timeline, first, now = judge.judge(found, cycles if account else settings.verdict or 0)
    if account:
        timeline = soaked(account, report, found, gathering.episodes, now)
    clear(settings, drawn)
    if status is not None and status > 1 and not any(h.console.started for h in found):
        print("mcprobe-lab: %s ended with status %d%s" % (settings.engine, status, "".join(
            "\n  " + line for line in gathering.said)), file=sys.stderr, flush=True)
    if settings.verdict is None and account is None:
        report.cycles = report.cycles or cycles
        print("\n".join(outputs.render(report, timeline, title="mcprobe lab through " + settings.engine)),
              flush=True)
        return FULL_MESH
    outputs.print_verdict(settings, report, timeline, judge.wall_clock(first), now - first)
    return outputs.status(report)


def soaked(account, report, found, episodes, now):
    """The soak's last counts, on the report; its timeline, every loss
    episode in it."""
    consoles = [host.console for host in found]
    report.soak = account
    account.finished = True
    episodes += [(now, one) for one in account.account(consoles, now) + account.ongoing(consoles)]
    timeline = Timeline(account.started_wall, account.started, keep=1000)
    for at, (receiver, sender, episode) in episodes:
        timeline.add(at, account.entry(receiver, sender, episode))
    timeline.update(report)
    return timeline


def drive(argv, engine, gathering, settings, deadline, account=None, raw=None, due=None):
    """Runs the engine to its end, or to the deadline, or, where due is
    given, until it tells that the consoles hold the verdict; shows the
    matrix, or the progress, as its lines come, and counts a soak's
    greetings; raw, where given, takes its standard output as it came.
    Gives its exit status, None where it was ended, and whether it drew
    the live matrix."""
    os.makedirs(os.path.join(engine.folder, "tmp"), exist_ok=True)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=engine.env(), start_new_session=True)
    except OSError as e:
        raise LabError("cannot run %s: %s" % (argv[0], e.strerror))
    selector = selectors.DefaultSelector()
    for pipe, which in ((proc.stdout, "out"), (proc.stderr, "err")):
        os.set_blocking(pipe.fileno(), False)
        selector.register(pipe, selectors.EVENT_READ, which)
    next_show = next_check = heard = 0
    drawn = False
    try:
        while selector.get_map() and time.time() < deadline:
            for key, _ in selector.select(min(0.5, SETTLED)):
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                heard = time.monotonic()
                gathering.take(key.data, data)
                if raw and key.data == "out":
                    raw.buffer.write(data)
            if due and time.monotonic() >= max(next_check, heard + SETTLED):
                next_check = time.monotonic() + CHECK
                gathering.flush()
                if due(time.time()):
                    # Nothing read after: the verdict is on what was checked.
                    return None, drawn
            if time.monotonic() >= next_show and engine.streams:
                next_show = time.monotonic() + 1.0
                if account:
                    consoles = [gathering.gathered[h.name].console for h in engine.hosts]
                    now = time.time()
                    gathering.episodes += [(now, one) for one in account.account(consoles, now)]
                drawn = show(settings, gathering, engine, account) or drawn
        return proc.wait(max(0.1, deadline - time.time())), drawn
    except subprocess.TimeoutExpired:
        return None, drawn
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        selector.close()
        proc.stdout.close()
        proc.stderr.close()


class Due:
    """Whether the consoles gathered so far hold the verdict, as the live
    lab decides it: with K, once every host has shown K complete cycles or
    gives no data for good; without, as soon as the consoles hold the
    answer. A host the engine has said nothing of is waited for."""

    def __init__(self, names, gathering, cycles):
        self.names, self.gathering, self.cycles = names, gathering, cycles
        self.early = Early()

    def __call__(self, now):
        hosts = judge.matched(self.names, self.gathering.gathered)[0]
        consoles = [console_of(host, now) for host in hosts]
        if not self.cycles:
            return self.early.due(consoles, now, float("-inf")) is not None
        return all(self.shown(host, console, now) for host, console in zip(hosts, consoles))

    def shown(self, host, console, now):
        if console.failure or host.ended:
            return True
        if console.started is None:
            return False
        if console.no_data(now):
            return True
        return len(window(console, self.cycles, float("-inf"), now)[1]) >= self.cycles


def console_of(host, now):
    """The gathered host's console, or, for one that sent nothing yet, one
    that waits for its probe, or that failed where the engine said so."""
    if host.console.created is not None:
        return host.console
    console = Console(host.name, created=now)
    if host.notes:
        console.failure = "nothing gathered from it"
    return console


def show(settings, gathering, engine, account=None):
    """The live matrix on a terminal, or the headless run's progress; gives
    whether it drew the matrix."""
    consoles = [gathering.gathered[h.name].console for h in engine.hosts if h.name in gathering.gathered
                and gathering.gathered[h.name].console.created is not None]
    if not consoles:
        return False
    now = time.time()
    if account and not sys.stdout.isatty():
        if sys.stderr.isatty():
            sys.stderr.write("\r" + outputs.soak_progress(account) + "\x1b[K")
            sys.stderr.flush()
        return False
    if settings.verdict is not None:
        if sys.stderr.isatty():
            sys.stderr.write("\r" + outputs.progress(consoles, settings.verdict or 3, float("-inf"), now) + "\x1b[K")
            sys.stderr.flush()
        return False
    if not sys.stdout.isatty():
        return False
    size = shutil.get_terminal_size()
    report = Report(consoles, now)
    report.soak = account
    lines = outputs.render(report, None, width=size.columns, height=size.lines - 1,
                           title="mcprobe lab through " + settings.engine)
    sys.stdout.write("\x1b[H\x1b[2J" + "\n".join(lines) + "\n")
    sys.stdout.flush()
    return True


def clear(settings, drawn):
    """The progress line goes, and so does the live matrix: the last
    drawing of it, cut off by the answer below, would read as a second."""
    if drawn:
        sys.stdout.write("\x1b[H\x1b[2J")
        sys.stdout.flush()
    if (settings.verdict is not None or settings.soak) and sys.stderr.isatty():
        sys.stderr.write("\r\x1b[K")
        sys.stderr.flush()
