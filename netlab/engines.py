"""The lab over the engine a fleet is already run with: Ansible, ClusterShell
(clush) or pssh runs the remote command on every host at once, with a
fan-out as wide as the fleet and a start that every probe waits for, and
the lab judges what comes back: live, line by line, where the engine
streams (clush, pssh -P), at the end where it does not (Ansible's -t tree).

Hosts and their texts only ever go to an engine as data: in argv lists, a
JSON inventory or a host file of the run's own."""

import json
import os
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import time

from netlab import collected, inventory, judge, logs, outputs, remote
from netlab.count import LIVE_CYCLES
from netlab.matrix import Report
from netlab.network import LabError
from netlab.probe import CYCLE
from netlab.soak import Soak
from netlab.text import printable
from netlab.timeline import Timeline

# The probes wait this long, and a little more for a big fleet, for the
# engine to reach every host: Ansible's start spread was 3.4 s at 100 hosts
# and 8.7 s at 200, clush's and pssh's about 1 s and 2 s.
LEAD = 3.0
LEAD_PER_HOST = 0.04
# The engine is ended if it runs this long past the probes' end.
OVERRUN = 30


class Engine:
    """One engine: the tool it runs, the package it is in, and whether its
    output streams in `host: line` form."""

    tool = package = None
    streams = True

    def __init__(self, hosts, options, folder):
        self.hosts, self.options, self.folder = hosts, options, folder

    def argv(self, command, seconds):
        """The engine's command line; seconds is how long it may take."""
        raise NotImplementedError

    def env(self):
        return dict(os.environ)

    def prefix(self, host):
        """How the engine names the host in its output."""
        return host.address

    def one(self, what):
        """The one user or port clush takes for every host."""
        found = {getattr(h, what) for h in self.hosts}
        if len(found) > 1:
            raise LabError("%s takes one %s for every host; the hosts have %d: give them an ssh configuration, "
                           "or use --engine pssh or ansible" % (self.tool, what, len(found)))
        return found.pop()


class Clush(Engine):
    tool, package = "clush", "clustershell"

    def argv(self, command, seconds):
        # clush reads -w as a node set: a name with its syntax in it
        # ("[1-9]", "@group", "!x") would reach other hosts than those given.
        for host in self.hosts:
            if not PLAIN.fullmatch(host.address):
                raise LabError("clush would read %r as a node set: give plain names or addresses, or use "
                               "--engine pssh" % printable(host.address))
        ssh = list(self.options)
        user, port = self.one("user"), self.one("port")
        if port:
            ssh += ["-p", str(port)]
        argv = ["clush", "-f", str(len(self.hosts)), "--nostdin", "-w", ",".join(h.address for h in self.hosts)]
        if ssh:
            argv += ["-o", " ".join(shlex.quote(word) for word in ssh)]
        if user:
            argv += ["-l", user]
        return argv + ["--", command]


class Pssh(Engine):
    tool, package = "parallel-ssh", "pssh"

    def argv(self, command, seconds):
        path = os.path.join(self.folder, "pssh-hosts")
        with open(path, "w") as f:
            f.write("".join("%s%s%s\n" % ("%s@" % h.user if h.user else "", h.address,
                                          ":%d" % h.port if h.port else "") for h in self.hosts))
        options = [word for option in self.options[1::2] for word in ("-O", option)]
        return ["parallel-ssh", "-P", "-p", str(len(self.hosts)), "-t", str(int(seconds)), "-h", path,
                *options, "--", command]


class Ansible(Engine):
    tool, package = "ansible", "ansible-core"
    streams = False

    def __init__(self, hosts, options, folder, path=None):
        super().__init__(hosts, options, folder)
        self.path = path
        self.tree = os.path.join(folder, "tree")

    def argv(self, command, seconds):
        # The command goes to Ansible as a template: it must hold nothing
        # that Jinja reads.
        if re.search(r"\{[{%#]", command):
            raise LabError("the remote command holds a Jinja template's marks, which Ansible would expand")
        path = self.path
        if path is None:
            # Ansible expands templates in an inventory's values too.
            if any(re.search(r"[{}]", text or "") for h in self.hosts for text in (h.name, h.address, h.user)):
                raise LabError("a host's name holds '{' or '}', which Ansible would read as a template")
            path = os.path.join(self.folder, "inventory.json")
            hosts = {h.name: {k: v for k, v in (("ansible_host", h.address), ("ansible_user", h.user),
                                                ("ansible_port", h.port)) if v is not None} for h in self.hosts}
            with open(path, "w") as f:
                json.dump({"all": {"hosts": hosts}}, f)
        argv = ["ansible", "all", "-i", path, "-m", "raw", "-a", command, "-f", str(len(self.hosts)),
                "-t", self.tree, "-T", "30"]
        if self.options:
            # In one word: a value that starts with '-' is an option to argparse.
            argv.append("--ssh-common-args=" + " ".join(shlex.quote(word) for word in self.options))
        return argv

    def env(self):
        # Its connections of its own, in the run's folder: none shared with
        # another run's hosts of the same address.
        env = dict(os.environ, ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.folder, "cp"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.folder, "tmp"), ANSIBLE_NOCOLOR="1")
        return env

    def prefix(self, host):
        return host.name


ENGINES = {"ansible": Ansible, "clush": Clush, "pssh": Pssh}
PLAIN = re.compile(r"[A-Za-z0-9._-]+")
# A stream's own lines: pssh's status line for each host.
PSSH_STATUS = re.compile(r"\[\d+\] \d\d:\d\d:\d\d \[(SUCCESS|FAILURE)\] (\S+)(.*)$")


def hosts_of(args):
    if args.inventory:
        return inventory.from_inventory(args.inventory)
    if args.nodeset:
        return inventory.from_nodeset(args.nodeset)
    if args.hosts_file:
        return inventory.from_hosts_file(args.hosts_file)
    raise LabError("--engine needs the hosts: --inventory FILE, --nodeset EXPR or --hosts-file FILE")


class Gathering:
    """The engine's output, read as it comes, into each host's console."""

    def __init__(self, engine, keep):
        self.engine = engine
        self.keep = keep
        self.names = {engine.prefix(h): h.name for h in engine.hosts}
        self.gathered = {}
        self.partial = {}
        self.stream = collected.Stream(self.gathered, keep, self.names)
        # The engine's last words on its standard error.
        self.said = []
        # A soak's loss episodes that ended as the lines came, with when.
        self.episodes = []

    def host(self, prefix):
        return collected.host_of(self.gathered, self.names.get(prefix, prefix), self.keep)

    def take(self, which, data):
        lines = (self.partial.get(which, b"") + data).split(b"\n")
        self.partial[which] = lines.pop()[-65536:]
        for raw in lines:
            text = raw.decode("utf-8", "replace")
            if which == "err" and text.strip():
                self.said = (self.said + [printable(text.strip())])[-3:]
            self.line(text)

    def line(self, text):
        text = text.replace("\r", "")
        status = PSSH_STATUS.match(text)
        if status:
            if status.group(1) == "FAILURE":
                self.host(status.group(2)).note("pssh: " + status.group(3).strip())
            return
        if text.startswith("clush: "):
            # clush: HOST: exited with exit code N
            rest = text[len("clush: "):]
            who, _, said = rest.partition(": ")
            if who in self.names:
                self.host(who).note("clush: " + said)
            return
        self.stream.line(text)

    def flush(self):
        self.stream.flush()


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
        return 0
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
