"""mcprobe-lab --engine: the run over Ansible, ClusterShell or pssh. The
engine runs the remote command on every host at once; what it prints is
gathered into each host's console as it comes, shown live on a terminal
(or as progress, headless), and judged at its end by the judge's rules."""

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
from netlab.base.probe import CYCLE
from netlab.base.text import printable
from netlab.reach import collected, inventory, remote
from netlab.reach.engines import ENGINES, Ansible, Gathering, hosts_of
from netlab.verdict.count import LIVE_CYCLES
from netlab.verdict.matrix import Report
from netlab.verdict.soak import Soak
from netlab.verdict.timeline import Timeline

# The probes wait this long, and a little more for a big fleet, for the
# engine to reach every host: Ansible's start spread was 3.4 s at 100 hosts
# and 8.7 s at 200, clush's and pssh's about 1 s and 2 s.
LEAD = 3.0
LEAD_PER_HOST = 0.04
# The engine is ended if it runs this long past the probes' end.
OVERRUN = 30

def run(args, held):
    """mcprobe-lab --engine: gives the exit status."""
    kind = ENGINES[args.engine]
    inventory.need(kind.tool)
    hosts = hosts_of(args)
    options = [word for option in args.ssh_option for word in ("-o", option)]
    engine = kind(hosts, options, held.run, args.inventory) if kind is Ansible else kind(hosts, options, held.run)
    cycles = args.verdict or (LIVE_CYCLES if args.soak else 3)
    # Started together, every probe's first drain is judged already: one
    # cycle more, and the drain's quiet, leave K complete ones.
    seconds = (args.soak or cycles * CYCLE) + CYCLE + 1.5
    start_at = time.time() + LEAD + LEAD_PER_HOST * len(hosts)
    command = remote.line(args.command, seconds, start_at)
    argv = engine.argv(command, start_at - time.time() + seconds + OVERRUN)
    gathering = Gathering(engine, max(64, cycles + 2))
    account = None
    if args.soak:
        # A streaming engine's lines are counted as they come, each
        # receiver by its place: every host has its console from the start.
        for host in hosts:
            gathering.host(engine.prefix(host))
        account = Soak(args.soak, args.max_loss, start_at, start_at)
        account.start = start_at
    print("lab %s: %d hosts through %s, fan-out %d, the probes start at %s" % (
        args.name, len(hosts), args.engine, len(hosts), time.strftime("%H:%M:%S", time.localtime(start_at))),
        file=sys.stderr, flush=True)
    if args.log:
        # What the engine printed, as it came: mcprobe-lab judge reads it.
        args.log = logs.Folder(args.log)
        args.log.raw = args.log.create(args.engine + ".out")
    status = drive(argv, engine, gathering, args, start_at + seconds + OVERRUN, account)
    if args.log:
        args.log.raw.close()
    gathering.flush()
    if not engine.streams:
        if os.path.isdir(engine.tree):
            collected.folder(engine.tree, gathering.gathered, gathering.keep)
    expected = [h.name for h in hosts]
    found, unexpected = judge.matched(expected, gathering.gathered)
    if unexpected:
        print("mcprobe-lab: %d hosts in %s's output were not expected and are not judged: %s" % (
            len(unexpected), args.engine, printable(", ".join(unexpected[:6]))), file=sys.stderr, flush=True)
    report, timeline, first, now = judge.judge(found, cycles if account else args.verdict or 0)
    if account:
        timeline = soaked(account, report, found, gathering.episodes, now)
    clear(args)
    if status is not None and status > 1 and not any(h.console.started for h in found):
        print("mcprobe-lab: %s ended with status %d%s" % (args.engine, status, "".join(
            "\n  " + line for line in gathering.said)), file=sys.stderr, flush=True)
    if args.verdict is None and account is None:
        report.cycles = report.cycles or cycles
        print("\n".join(outputs.render(report, timeline, title="mcprobe lab through " + args.engine)), flush=True)
        return FULL_MESH
    outputs.print_verdict(args, report, timeline, judge.wall_clock(first), now - first)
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


def drive(argv, engine, gathering, args, deadline, account=None):
    """Runs the engine to its end, or to the deadline; shows the matrix, or
    the progress, as its lines come, and counts a soak's greetings. Gives
    its exit status."""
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
    next_show = 0
    try:
        while selector.get_map() and time.time() < deadline:
            for key, _ in selector.select(0.5):
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                gathering.take(key.data, data)
                if args.log and key.data == "out":
                    args.log.raw.buffer.write(data)
            if time.monotonic() >= next_show and engine.streams:
                next_show = time.monotonic() + 1.0
                if account:
                    consoles = [gathering.gathered[h.name].console for h in engine.hosts]
                    now = time.time()
                    gathering.episodes += [(now, one) for one in account.account(consoles, now)]
                show(args, gathering, engine, account)
        return proc.wait(max(0.1, deadline - time.time()))
    except subprocess.TimeoutExpired:
        return None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        selector.close()
        proc.stdout.close()
        proc.stderr.close()


def show(args, gathering, engine, account=None):
    """The live matrix on a terminal, or the headless run's progress."""
    consoles = [gathering.gathered[h.name].console for h in engine.hosts if h.name in gathering.gathered
                and gathering.gathered[h.name].console.created is not None]
    if not consoles:
        return
    now = time.time()
    if account and not sys.stdout.isatty():
        if sys.stderr.isatty():
            sys.stderr.write("\r" + outputs.soak_progress(account) + "\x1b[K")
            sys.stderr.flush()
        return
    if args.verdict is not None:
        if sys.stderr.isatty():
            sys.stderr.write("\r" + outputs.progress(consoles, args.verdict or 3, float("-inf"), now) + "\x1b[K")
            sys.stderr.flush()
        return
    if not sys.stdout.isatty():
        return
    size = shutil.get_terminal_size()
    report = Report(consoles, now)
    report.soak = account
    lines = outputs.render(report, None, width=size.columns, height=size.lines - 1,
                           title="mcprobe lab through " + args.engine)
    sys.stdout.write("\x1b[H\x1b[2J" + "\n".join(lines) + "\n")
    sys.stdout.flush()


def clear(args):
    if (args.verdict is not None or args.soak) and sys.stderr.isatty():
        sys.stderr.write("\r\x1b[K")
        sys.stderr.flush()
