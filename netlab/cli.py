"""The command line: what the user asked for, checked, and the lab that
answers it, simulated or over a transport to real hosts."""

import argparse
import contextlib
import dataclasses
import errno
import ipaddress
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import traceback

from netlab import VERSION, fleet, judge, outputs
from netlab.outputs import metrics, page
from netlab.base import files, lock, logs
from netlab.base.errors import LAB_FAILED, SIGNALLED, LabError, Refused, Signalled
from netlab.base.probe import INTERVAL_MIN, PAYLOAD_MAX, PROBE, WINDOWS_STARTUP, Traffic
from netlab.base.text import names
from netlab.reach import copy, engines, inventory, remote, ssh, ssh_transport
from netlab.reach.transport import Target
from netlab.screen import control, window
from netlab.screen.run import go, on_signal
from netlab.sim import wine
from netlab.sim.network import Lab, Names, end_namespaces
from netlab.sim.scenes import Scene
from netlab.verdict import shapes, soak

PACKAGE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.dirname(PACKAGE)
SCRIPTS = os.path.join(SOURCE, "scripts")
# The transports to real hosts, by name; each says which options choose it.
TRANSPORTS = {kind.name: kind for kind in (ssh_transport.Ssh,)}


@dataclasses.dataclass
class Live(outputs.Given):
    """What the run loop takes of the command line, besides where its
    verdict goes: the lab's name, and how the run ends."""
    name: str = None
    verdict: int = None
    soak: float = None
    max_loss: float = 0.0
    metrics: tuple = None
    traffic: Traffic = PROBE


def chosen(args):
    """The name of the transport to real hosts that the options choose, or
    None for simulated hosts."""
    for name, kind in TRANSPORTS.items():
        if any(getattr(args, option, None) for option in kind.chosen_by):
            return name
    return None


def record(kind, args):
    """A lower layer's settings, kind a dataclass, from the parsed
    arguments: each field the option of its name, else its default."""
    return kind(**{field.name: getattr(args, field.name, field.default) for field in dataclasses.fields(kind)})


def fail(message):
    # One line, whatever a tool that failed printed.
    message = "; ".join(line.strip() for line in str(message).splitlines() if line.strip())
    print("mcprobe-lab: " + message, file=sys.stderr, flush=True)
    sys.exit(LAB_FAILED)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        fail(message + " (mcprobe-lab --help lists the options)")


def cycles(text):
    """--verdict's K. Without K the option's value is 0, which a K typed
    can never be."""
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("K is a number of cycles: %r" % text[:20])
    # Probes started together send close to the edges of their first
    # windows, where a greeting may fall on either side: two cycles cannot
    # tell a missing pair from a late one.
    if not 3 <= count <= 1000:
        raise argparse.ArgumentTypeError("K is from 3 to 1000 cycles")
    return count


def soak_duration(text):
    try:
        return soak.duration(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def metrics_address(text):
    try:
        return metrics.address_and_port(text)
    except LabError as e:
        raise argparse.ArgumentTypeError(str(e))


def percentage(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError("P is a percentage from 0 to 100: %r" % text[:20])
    return value


def prefix(text):
    """A multicast prefix, IPv4 or IPv6, in its plain form."""
    try:
        network = ipaddress.ip_network(text, strict=False)
    except ValueError:
        raise argparse.ArgumentTypeError("not a prefix: %r (like 239.0.0.0/8 or ff05::/16)" % text[:60])
    if not network.is_multicast:
        raise argparse.ArgumentTypeError("%s holds no multicast group: a boundary is of groups (224.0.0.0/4, "
                                         "ff00::/8)" % network)
    return str(network)


def rate(text):
    """--ssh-rate's N."""
    if not text.isdigit() or not 1 <= int(text) <= 1000:
        raise argparse.ArgumentTypeError("N is from 1 to 1000 logins: %r" % text[:20])
    return int(text)


def group_address(text):
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        raise argparse.ArgumentTypeError("G is a multicast group, such as 239.1.2.3: %r" % text[:40])
    if not address.is_multicast:
        raise argparse.ArgumentTypeError("%s is no multicast group (IPv4 224.0.0.0/4, IPv6 ff00::/8)" % address)
    return str(address)


def whole(low, high, what):
    def check(text):
        if not text.isdigit() or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError("%s is from %d to %d: %r" % (what, low, high, text[:20]))
        return int(text)
    return check


def interval(text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1
    if not INTERVAL_MIN <= seconds <= 3600 or round(seconds, 3) != seconds:
        raise argparse.ArgumentTypeError("S is a cycle from 0.1 to 3600 seconds, in steps of 0.001: %r" % text[:20])
    return seconds


def source_address(text):
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        raise argparse.ArgumentTypeError("S is a sender's IPv4 or IPv6 address: %r" % text[:40])


def payload(text):
    if not text or len(text.encode("utf-8", "surrogateescape")) > PAYLOAD_MAX:
        raise argparse.ArgumentTypeError("TEXT is 1 to %d bytes" % PAYLOAD_MAX)
    return text


def traffic_arguments(parser, judged=False, remote=False):
    """The options that run mcgroup-probe on the user's own traffic in the
    probe's place; the judge takes those its consoles' lines name, and
    the remote command each source by its address, as it knows no hosts."""
    parser.add_argument("--group", type=group_address, metavar="G",
                        help="run mcgroup-probe on group G instead of mcprobe on 234.5.6.7" if not judged else
                        "the consoles are mcgroup-probe's, of group G (without it, the consoles' own start and "
                        "join lines name their group and port, where they all agree)")
    parser.add_argument("--port", type=whole(1, 65535, "P"), metavar="P",
                        help="with --group: the UDP port (default 15)" if not judged else
                        "with --group: the UDP port (its start lines name it too; default 15)")
    if judged:
        parser.add_argument("--interval", type=interval, metavar="S",
                            help="the copies' cycle in seconds (default 3.1)")
        return
    parser.add_argument("--ttl", type=whole(0, 255, "N"), metavar="N", help="with --group: the TTL (default 7)")
    parser.add_argument("--interval", type=interval, metavar="S",
                        help="with --group: the cycle in seconds, 0.1 to 3600 (default 3.1)")
    parser.add_argument("--payload", type=payload, metavar="TEXT",
                        help="with --group: what each copy sends (default Hello World!)")
    if remote:
        parser.add_argument("--source", type=source_address, action="append", default=[], metavar="S",
                            help="with --group: join (S, G) rather than G from any source; may be given again")
    else:
        parser.add_argument("--source-specific", action="store_true",
                            help="with --group: every host joins (S, G) for each host S, rather than G from any "
                            "source")
        parser.add_argument("--only-sources", action="append", default=[], metavar="N=LIST",
                            help="with --source-specific: host N joins the sources of hosts LIST only (numbers "
                            "and ranges, 1-2,4), and so hears those alone; may be given again")
    parser.add_argument("--busy-ok", action="store_true",
                        help="with --group: send into a group that already carries others' traffic (mcgroup-probe "
                        "refuses, and its host gives no data, without it)")
    if not remote:
        parser.add_argument("--group-probe", metavar="PATH",
                            help="the mcgroup-probe to run with --group (default: the one beside the probe)")


def traffic_of(parser, args):
    """The run's traffic: the probe's own without --group, else the
    user's, refused where the lab cannot run it yet."""
    given = [option for option in ("port", "ttl", "interval", "payload") if getattr(args, option, None) is not None]
    given += [option for option in ("source_specific", "group_probe", "only_sources", "busy_ok")
              if getattr(args, option, None)]
    if args.group is None:
        if given:
            parser.error("--%s goes with --group" % given[0].replace("_", "-"))
        return PROBE
    return Traffic(args.group, PROBE.port if args.port is None else args.port,
                   PROBE.ttl if getattr(args, "ttl", None) is None else args.ttl,
                   PROBE.interval if args.interval is None else args.interval,
                   getattr(args, "payload", None) or PROBE.payload, own=False)


def lab_parser():
    parser = Parser(prog="mcprobe-lab", description="mcprobe on many hosts at once, and who hears whom: "
                    "simulated hosts, or real ones over ssh. mcprobe-lab attach [--name NAME] goes back to the "
                    "window of a lab that runs; mcprobe-lab judge ... gives the verdict on consoles gathered by "
                    "others, and mcprobe-lab remote ... prints the command an engine runs on every host (each "
                    "takes --help).",
                    epilog="The control line's commands for the field's failures: with --switch snooping, "
                    "querier on|off (unplug the querier), deaf N / hear N (host N drops IGMP and MLD queries, or "
                    "takes them); with --router static, router on|off (the router's static route for the group, "
                    "given or taken); "
                    "on any simulated network, drop-multicast on|off (the switch drops the group, as cloud networks "
                    "do), wrong-route N (host N's group route on a second link), uplink N (its default route to an "
                    "uplink), pin N (its name pinned to its own address in /etc/hosts). See mcprobe-lab(1).")
    parser.add_argument("--hosts", type=int, default=3, help="how many simulated hosts (default 3, at most 250)")
    traffic_arguments(parser)
    parser.add_argument("--probe", help="the mcprobe to run on simulated hosts (default: the built or installed one)")
    parser.add_argument("--windows", metavar="LIST", help="simulated: the hosts that run the Windows build under Wine: "
                        "numbers and ranges (2,4-6), or all")
    parser.add_argument("--windows-probe", metavar="EXE", help="with --windows: the Windows build to run, mcgroup-probe.exe "
                        "with --group (default: the built one of the source tree, build/windows/mcprobe.exe or "
                        "mcgroup-probe.exe)")
    parser.add_argument("--switch", choices=("plain", "snooping"), default="plain",
                        help="simulated: a plain switch, or one that snoops IGMP with a querier host on it")
    parser.add_argument("--querier-leaves", type=int, metavar="SECONDS",
                        help="with --switch snooping: unplug the querier SECONDS after the probes start, as when the "
                        "router that queried goes away; the switch forgets the members a membership interval later")
    parser.add_argument("--segments", type=int, choices=(1, 2), default=1,
                        help="simulated: the hosts in two halves, behind a router that forwards unicast only")
    parser.add_argument("--tunnel", choices=("vxlan",), help="with --segments 2: the halves are two sites of one "
                        "subnet, bridged through VXLAN")
    parser.add_argument("--router", choices=("static",), help="with --segments 2: the router forwards the group "
                        "between the halves, as one with a static multicast route does (control line: router on|off)")
    parser.add_argument("--scope-boundary", type=prefix, action="append", default=[], metavar="PREFIX",
                        help="with --router static: the router keeps the groups of PREFIX (239.0.0.0/8, ff05::/16) "
                        "on their own segment, as at the edge of an administrative scope; may be given again")
    parser.add_argument("--version", action="version", version="mcprobe-lab " + VERSION)
    parser.add_argument("--name", help="the lab's name: prefix of its namespaces and tmux server "
                        "(default: one of the run's own, mcplabPID)")
    parser.add_argument("--ssh", nargs="+", action="extend", default=[], metavar="HOST",
                        help="real hosts, as ssh takes them; may be given again")
    parser.add_argument("--hosts-file", metavar="FILE", help="real hosts, one a line, # comments; - for standard input")
    parser.add_argument("--command", default="mcprobe", help="what to run on each real host (default mcprobe)")
    parser.add_argument("--ssh-option", action="append", default=[], metavar="OPTION",
                        help="passed to ssh as -o OPTION; may be given again")
    parser.add_argument("--ssh-rate", type=rate, default=ssh.RATE, metavar="N",
                        help="at most N ssh logins in their handshake at once (default %d: a stock sshd, or a "
                        "bastion, drops connections beyond 10 that have not logged in yet)" % ssh.RATE)
    parser.add_argument("--accept-new-host-keys", action="store_true",
                        help="take the keys of hosts not met before (StrictHostKeyChecking=accept-new)")
    parser.add_argument("--copy", action="store_true",
                        help="put the static probe for its machine (uname -m) on each real host that lacks one, "
                        "in a private temporary folder, run it from there and remove it at the end")
    parser.add_argument("--dist", metavar="DIR",
                        help="with --copy: the folder of static probes, mcprobe-VERSION-MACHINE "
                        "(default: dist/ of the source tree, which scripts/release.sh fills)")
    parser.add_argument("--sudo", action="store_true",
                        help="run the probe on real hosts through sudo (a password prompt shows in the host's pane)")
    parser.add_argument("--verdict", type=cycles, nargs="?", const=0, metavar="K",
                        help="headless: print the verdict and exit 0, 1 or 2; without K as soon as it is known, "
                        "with K once K cycles are judged")
    parser.add_argument("--soak", type=soak_duration, metavar="DURATION",
                        help="run for DURATION (seconds, or like 10m, 2h, 1h30m, or forever), or until quit, "
                        "counting every "
                        "pair's greetings; then the verdict: exit 1 if a pair lost more than --max-loss")
    parser.add_argument("--max-loss", type=percentage, default=0.0, metavar="P",
                        help="with --soak: the most a pair may lose, in percent (default 0: any lost greeting fails)")
    output_arguments(parser, "with --verdict or --soak: ")
    parser.add_argument("--log", metavar="DIR", help="keep each host's console and the timeline in DIR")
    parser.add_argument("--metrics", type=metrics_address, metavar="[ADDR:]PORT",
                        help="serve OpenMetrics for Prometheus at http://ADDR:PORT/metrics while the lab runs "
                        "(ADDR 127.0.0.1 unless given)")
    parser.add_argument("--engine", choices=sorted(engines.ENGINES),
                        help="reach the hosts through this engine instead of the lab's own ssh view: the hosts from "
                        "--inventory, --nodeset or --hosts-file (then [user@]host[:port], one a line)")
    parser.add_argument("--inventory", metavar="FILE", help="with --engine: an Ansible inventory")
    parser.add_argument("--nodeset", metavar="EXPR", help="with --engine: a ClusterShell node set")
    return parser


def arguments(argv=None):
    parser = lab_parser()
    args = parser.parse_args(argv)
    args.command_line = ("mcprobe-lab",) + tuple(sys.argv[1:] if argv is None else argv)
    if (args.inventory or args.nodeset) and not args.engine:
        parser.error("--inventory and --nodeset go with --engine")
    if args.engine and (args.ssh or args.copy or args.sudo):
        parser.error("--engine takes its hosts from --inventory, --nodeset or --hosts-file, and no --copy or --sudo")
    if args.engine and not engines.ENGINES[args.engine].streams and args.soak is not None:
        # Ansible gives each host's output only at the host's end: a soak
        # would have to keep every cycle of every host until then.
        parser.error("--soak goes with the engines that stream (%s), not with %s" % (", ".join(
            sorted(name for name, kind in engines.ENGINES.items() if kind.streams)), args.engine))
    if args.engine and sum(bool(x) for x in (args.inventory, args.nodeset, args.hosts_file)) != 1:
        parser.error("--engine takes one of --inventory, --nodeset and --hosts-file")
    if args.engine and args.soak == soak.FOREVER:
        parser.error("--soak forever goes with the lab's own runs: an engine's command has an end")
    if args.engine and args.metrics:
        parser.error("--metrics goes with the lab's own runs (simulated, --ssh or --hosts-file), not --engine")
    if args.soak is not None and args.verdict is not None:
        parser.error("--soak and --verdict end the run two ways: give one")
    if (args.format or args.output or args.report) and args.verdict is None and args.soak is None:
        parser.error("--json, --format, --output and --report go with --verdict or --soak")
    if args.max_loss and args.soak is None:
        parser.error("--max-loss goes with --soak")
    formats_and_outputs(parser, args)
    args.transport = chosen(args)
    args.traffic = traffic_of(parser, args)
    if not args.traffic.own and args.copy:
        parser.error("--copy brings mcprobe only: it does not go with --group")
    if not args.traffic.own and args.command == "mcprobe":
        # The default, which names the probe: the user's traffic is
        # mcgroup-probe's (on Windows, its .exe, as its shell finds it).
        args.command = "mcgroup-probe"
    if args.only_sources and not args.source_specific:
        parser.error("--only-sources goes with --source-specific")
    if args.only_sources and (args.transport or args.engine):
        parser.error("--only-sources goes with simulated hosts")
    if args.segments == 2 and not args.tunnel and not args.traffic.own and shapes.link_scoped(args.traffic.group):
        parser.error("--group %s is a link's own group, which no router forwards: run each segment's hosts "
                     "alone, or --tunnel vxlan for two sites of one link" % args.traffic.group)
    check_name(parser, args.name)
    if args.querier_leaves is not None and (args.switch != "snooping" or args.querier_leaves < 0):
        parser.error("--querier-leaves takes SECONDS from 0, and goes with --switch snooping")
    if args.tunnel and args.segments != 2:
        parser.error("--tunnel goes with --segments 2")
    if args.router and (args.segments != 2 or args.tunnel):
        parser.error("--router static goes with --segments 2, and no --tunnel: the router joins the two segments")
    if args.scope_boundary and not args.router:
        parser.error("--scope-boundary goes with --router static: it is the router that keeps the boundary")
    if args.transport and (args.switch != "plain" or args.segments != 1 or args.tunnel):
        parser.error("--switch, --segments, --tunnel and --router are for simulated hosts")
    copying_arguments(parser, args)
    windows_arguments(parser, args)
    args.only_sources = only_sources(parser, args.only_sources, args.hosts)
    try:
        optional_tools(args)
    except LabError as e:
        fail(str(e))
    return args


def optional_tools(args):
    """The programs the run needs beyond the lab's own, checked before it
    starts rather than found missing halfway: each with its Debian package."""
    needed = []
    if args.windows:
        needed.append(("--windows", "wine", "wine wine64"))
    if args.engine:
        kind = engines.ENGINES[args.engine]
        needed.append(("--engine " + args.engine, kind.tool, kind.package))
    for option, tool in (("--inventory", "ansible-inventory"), ("--nodeset", "nodeset")):
        if getattr(args, option[2:]):
            needed.append((option, tool, inventory.PACKAGES[tool]))
    missing = [(option, tool, package) for option, tool, package in needed if shutil.which(tool) is None]
    if missing:
        raise LabError("not installed: %s: apt-get install %s" % (
            ", ".join("%s (for %s)" % (tool, option) for option, tool, _ in missing),
            " ".join(dict.fromkeys(package for _, _, package in missing))))


def output_arguments(parser, goes_with=""):
    """How a verdict is given, the same for the live lab and the judge."""
    parser.add_argument("--format", choices=sorted(outputs.FORMATS), action="append",
                        help=goes_with + "how the verdict is given (default text); may be given again, "
                        "with --output")
    parser.add_argument("--json", dest="format", action="append_const", const="json",
                        help=goes_with + "one JSON document (--format json)")
    parser.add_argument("--output", metavar="FILE",
                        help="the verdict in its --format into FILE, and as text to standard output; with several "
                        "formats, into FILE with each one's ending (.txt .json .csv .xml .md)")
    parser.add_argument("--report", action="append", metavar="FILE",
                        help=goes_with + "FILE.html, one page that needs no other file (the matrix as a "
                        "heatmap, each lossy pair's loss over time, the host lines, the timeline, the settings), or "
                        "FILE.png or FILE.svg, the matrix alone; may be given again")


def formats_and_outputs(parser, args):
    """The formats asked for, and where each goes: with --output, into the
    file, or with several formats into the file's name with each one's
    ending, while standard output gets the text; without, to standard
    output, which takes one."""
    for path in args.report or []:
        if os.path.splitext(path)[1].lower() not in outputs.REPORTS:
            parser.error("--report %s: its name ends in .html, .png or .svg" % path[:60])
        if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
            parser.error("--report %s: no such folder" % path[:60])
        refused("--report", path)
    if args.report:
        # Told before the run, rather than after it.
        try:
            page.matplotlib()
        except RuntimeError as e:
            parser.error(str(e))
    formats = list(dict.fromkeys(args.format or ["text"]))
    args.outputs = []
    if args.output is None:
        if len(formats) > 1:
            parser.error("several formats go to files: give --output FILE")
        args.format = formats[0]
        return
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.output))):
        parser.error("--output %s: no such folder" % args.output[:60])
    stem = args.output
    if len(formats) > 1 and outputs.by_extension(stem):
        stem = os.path.splitext(stem)[0]
    args.outputs = [(name, stem if len(formats) == 1 else stem + outputs.ENDINGS[name]) for name in formats]
    args.format = "text"
    for _, path in args.outputs:
        refused("--output", path)


def refused(option, path):
    # Told before the run, rather than after an hour's soak.
    try:
        files.check(option, path)
    except LabError as e:
        fail(str(e))


def windows_arguments(parser, args):
    if args.windows_probe and args.windows is None:
        parser.error("--windows-probe goes with --windows")
    if args.windows is None:
        return
    if args.transport:
        parser.error("--windows is for simulated hosts")
    try:
        args.windows = wine.chosen(args.windows, args.hosts)
    except ValueError as e:
        parser.error(str(e))


def only_sources(parser, given, count):
    """--only-sources N=LIST, each: the host numbers whose sources host N
    joins, by N."""
    chosen = {}
    for item in given:
        host, equals, sources = item.partition("=")
        if not equals or not host.isdigit() or not 1 <= int(host) <= count or int(host) in chosen:
            parser.error("--only-sources takes N=LIST, N a host from 1 to %d given once: %r" % (count, item[:20]))
        try:
            chosen[int(host)] = wine.chosen(sources, count, "--only-sources")
        except ValueError as e:
            parser.error(str(e))
    return chosen


def windows_probe(args):
    """The Windows build: the one given, or this tree's, built for the
    purpose with mingw-w64; with --group, mcgroup-probe's."""
    program = "mcprobe" if args.traffic.own else "mcgroup-probe"
    if args.windows_probe:
        exe = os.path.abspath(args.windows_probe)
        if not args.traffic.own and os.path.basename(exe).lower() == "mcprobe.exe":
            fail("--group runs mcgroup-probe.exe on the Windows hosts: give its path to --windows-probe, not %s" % exe)
    elif os.path.exists(os.path.join(SOURCE, "CMakePresets.json")):
        exe = os.path.join(SOURCE, "build", "windows", program + ".exe")
        if not os.path.exists(exe):
            script = ". '%s/packages.sh' && need_packages g++-mingw-w64-x86-64 wine wine64" % SCRIPTS
            subprocess.run(["sh", "-c", script], check=True, stdout=sys.stderr)
            subprocess.run(["cmake", "--preset", "windows"], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", "--preset", "windows", "--target", program], cwd=SOURCE,
                           check=True, stdout=subprocess.DEVNULL)
    else:
        fail("--windows needs the Windows build: give --windows-probe EXE")
    if not os.path.isfile(exe):
        fail("no Windows build at %s" % exe)
    return exe


def check_name(parser, name):
    # The name starts the names of namespaces and of the tmux socket.
    if name is not None and not re.fullmatch(r"[A-Za-z0-9_]{1,32}", name):
        parser.error("--name takes 1 to 32 letters, digits or _")


def copying_arguments(parser, args):
    if (args.copy or args.sudo) and not args.transport:
        parser.error("--copy and --sudo go with --ssh or --hosts-file")
    if args.dist is not None and not args.copy:
        parser.error("--dist goes with --copy")
    if args.copy or args.sudo:
        try:
            copy.split_command(args.command, args.sudo)
        except ValueError as e:
            parser.error(str(e))
    if not args.copy:
        return
    args.dist = os.path.abspath(args.dist or os.path.join(SOURCE, "dist"))
    if not os.path.isdir(args.dist):
        fail("--copy takes the static probes from %s, which is not a folder: a source tree makes it with "
             "scripts/release.sh; elsewhere give --dist DIR, a folder of mcprobe-VERSION-MACHINE files" % args.dist)
    try:
        found = copy.artefacts(args.dist) or copy.windows_artefact(args.dist)
    except OSError as e:
        fail("cannot read %s: %s" % (args.dist, e.strerror))
    if not found:
        fail("--copy found no probes (mcprobe-VERSION-MACHINE, or mcprobe-VERSION.exe for Windows) in %s" % args.dist)


def default_probe():
    """The probe of this tree, built for the purpose; installed, the
    installed one."""
    if not os.path.exists(os.path.join(SOURCE, "CMakeLists.txt")):
        beside = os.path.join(os.path.dirname(os.path.dirname(SOURCE)), "bin", "mcprobe")
        probe = beside if os.access(beside, os.X_OK) else shutil.which("mcprobe")
        if not probe:
            fail("no mcprobe installed: give --probe PATH")
        return probe
    script = ". '%s/packages.sh' && need_packages cmake g++ make tmux iproute2 nftables" % SCRIPTS
    subprocess.run(["sh", "-c", script], check=True, stdout=sys.stderr)
    tree = os.path.join(SOURCE, "build", "release")
    subprocess.run(["cmake", "-S", SOURCE, "-B", tree, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(tree, "mcprobe")


def group_probe(args, probe):
    """mcgroup-probe, for --group: the one given, or the one beside the
    probe the run would take, as both are built and installed together."""
    path = os.path.abspath(args.group_probe or os.path.join(os.path.dirname(probe), "mcgroup-probe"))
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        fail("--group runs mcgroup-probe, and there is none at %s: give --group-probe PATH" % path)
    return path


def traffic_options(host, traffic, hosts, args):
    """mcgroup-probe's options on a simulated host: the traffic, and with
    --source-specific a source for each host, its own included (as every
    copy hears itself), or for those --only-sources gives it."""
    if not args.source_specific:
        return traffic.options()
    chosen = args.only_sources.get(host.index)
    sources = [other.address_for(traffic.group) for other in hosts if chosen is None or other.index in chosen]
    return traffic.options(sources=sources)


def traffic_argv(host, probe, traffic, hosts, args):
    """A simulated host's command: mcprobe, or mcgroup-probe on the
    traffic."""
    if traffic.own:
        return host.argv(probe)
    return host.argv(probe, *traffic_options(host, traffic, hosts, args))


def remove_stale(held):
    """What a run of this name made and left behind when it was killed, as
    its record lists it: a namespace or a tmux server whose name only starts
    as the lab's is another's, and stays. Only a lab that holds the name's
    lock may call it: no live lab has the name."""
    made = held.made()
    names = Names(held.name)
    if shutil.which("tmux"):
        for socket in made.get("tmux", []):
            window.kill_server(socket)
    # A killed lab's probes may still run in its namespaces; they go too.
    namespaces = [netns for netns in made.get("netns", []) if names.owns(netns)]
    if namespaces and os.geteuid() == 0 and shutil.which("ip"):
        end_namespaces(namespaces)
    for path in made.get("folder", []):
        lock.remove(path)
    held.forget()


@contextlib.contextmanager
def named(args):
    """The lab's name, held for the whole run, with its folder; what dead
    labs left goes first, this name's included."""
    try:
        held = lock.take(args.name) if args.name else lock.take_default()
    except Refused as e:
        fail(str(e))
    args.name = held.name
    try:
        lock.remove_dead(remove_stale)
        remove_stale(held)
        held.make_folder()
        yield held
    except Refused as e:
        fail(str(e))
    finally:
        held.release()


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            fail("needs %s (apt-get install %s)" % (tool, {"ip": "iproute2", "ssh": "openssh-client"}.get(tool, tool)))


# Open files a run needs, in the lab and in its tmux server alike: each
# host's pane, pipe and log, with room for what the lab opens besides.
FILES_PER_HOST = 4
FILES_BESIDE = 64


def raise_open_files(hosts):
    """Raises this process's limit on open files, which the tmux server
    and every ssh inherit, to what the hosts need, as far as the hard limit
    allows; says so where that is not far enough."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = FILES_BESIDE + FILES_PER_HOST * hosts
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    if hard != resource.RLIM_INFINITY and hard < needed:
        print("mcprobe-lab: %d hosts need about %d open files, and this user may open only %d (ulimit -Hn): "
              "some hosts may fail; raise the hard limit (limits.conf, or LimitNOFILE for a service) or run "
              "fewer hosts" % (hosts, needed, hard), file=sys.stderr, flush=True)


def simulated(args):
    if not 1 <= args.hosts <= 250:
        fail("from 1 to 250 hosts")
    if os.geteuid() != 0:
        fail("simulated hosts are network namespaces: run the lab as root")
    need("tmux", "ip", "unshare")
    raise_open_files(args.hosts)
    probe = os.path.abspath(args.probe) if args.probe else default_probe()
    if not os.path.isfile(probe) or not os.access(probe, os.X_OK):
        fail("no probe at %s" % probe)
    if not args.traffic.own:
        probe = group_probe(args, probe)
    if args.segments == 2 and args.hosts < 2:
        fail("--segments 2 needs two hosts or more")
    exe = windows_probe(args) if args.windows else None
    with named(args) as held:
        open_log(args)
        with Lab(args.name, held.run, held.record) as net, Scene(net, args.switch, args.segments, args.tunnel,
                                                   args.querier_leaves, args.router,
                                                   args.scope_boundary, args.traffic) as scene:
            scene.add_hosts(args.hosts)
            held.record("tmux", net.names.tmux_socket)
            server = window.Server(net.names.tmux_socket, net.dir)
            net.closing.append(server.kill)
            on_windows = [h for h in net.hosts if h.index in (args.windows or ())]
            if on_windows:
                # Said before the wait, which no window shows yet.
                print("starting Wine on %s (first start takes about 15 s)" % names(h.name for h in on_windows),
                      file=sys.stderr, flush=True)
            options = None if args.traffic.own else lambda h: traffic_options(h, args.traffic, net.hosts, args)
            windows = wine.windows_hosts(net, on_windows, exe, options)
            targets = [Target(h.name, h.address_for(args.traffic.group), windows.get(h.index) or
                              traffic_argv(h, probe, args.traffic, net.hosts, args),
                              startup=WINDOWS_STARTUP if h.index in windows else None, windows=h.index in windows)
                       for h in net.hosts]
            return go(record(Live, args), server, net.dir, targets, net, scene, held=held)


def real_hosts(args):
    hosts = list(args.ssh)
    if args.hosts_file:
        try:
            hosts += inventory.host_lines(args.hosts_file)
        except LabError as e:
            fail(str(e))
    if not hosts:
        fail("no hosts given")
    # A host given twice is one host: a second row would only repeat it.
    hosts = list(dict.fromkeys(hosts))
    for host in hosts:
        if ssh.bad_host(host):
            fail(ssh.bad_host(host))
    return hosts


def over_transport(args, kind):
    hosts = real_hosts(args)
    # Headless, the lab reads each host's terminal itself: no window.
    headless = args.verdict is not None
    need(*(() if headless else ("tmux",)), *kind.tools)
    raise_open_files(len(hosts))
    with named(args) as held:
        open_log(args)
        with kind(record(kind.Settings, args), hosts) as transport:
            server = None
            if not headless:
                held.record("tmux", Names(args.name).tmux_socket)
                server = window.Server(Names(args.name).tmux_socket, held.run)
            transport.begin(held.run)
            targets = [Target(host, pending=True) for host in hosts]
            return go(record(Live, args), server, held.run, targets, transport=transport, held=held)


def through_engine(args):
    with named(args) as held:
        return fleet.run(record(fleet.Settings, args), held)


def attach_parser():
    parser = Parser(prog="mcprobe-lab attach", description="attaches to the window of a lab that runs")
    parser.add_argument("--name", help="the lab's name; may be left out while only one lab runs")
    return parser


def attach(argv):
    """mcprobe-lab attach [--name X]: the window of a lab that runs, again."""
    parser = attach_parser()
    args = parser.parse_args(argv)
    check_name(parser, args.name)
    try:
        live, _ = lock.labs()
    except Refused as e:
        fail(str(e))
    names = [name for name, _ in live]
    if args.name and args.name not in names:
        fail("no lab named %s runs%s" % (args.name, as_user()))
    if not args.name and not names:
        fail("no lab runs%s" % as_user())
    if not args.name and len(names) > 1:
        fail("%d labs run: %s; say which with --name" % (len(live), ", ".join(
            "%s (pid %s)" % (name, pid or "?") for name, pid in live)))
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        fail("attach needs a terminal")
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}
    os.execvpe("tmux", ["tmux", "-L", Names(args.name or names[0]).tmux_socket, "attach", "-t", "lab"], env)


def hosts_source(parser, required=False):
    """The options that name a fleet's hosts, as the engines know them."""
    group = parser.add_mutually_exclusive_group(required=required)
    group.add_argument("--inventory", metavar="FILE", help="an Ansible inventory, read through ansible-inventory")
    group.add_argument("--nodeset", metavar="EXPR", help="a ClusterShell node set, expanded by nodeset -e")
    group.add_argument("--hosts-file", metavar="FILE", help="a pssh host file: [user@]host[:port], one a line")
    return group


def judge_parser():
    parser = Parser(prog="mcprobe-lab judge", description="the verdict on consoles gathered by others: the lab's "
                    "--log folder, an Ansible -t tree, pssh's -o folder, a clush or pssh -P stream (host: line), "
                    "or one file per host, each line stamped by the lab or by mcprobe-lab remote")
    parser.add_argument("--verdict", type=cycles, metavar="K", help="judge the last K cycles (default: every cycle seen)")
    output_arguments(parser)
    group = hosts_source(parser)
    group.add_argument("--expect", action="append", metavar="HOSTS",
                       help="the hosts expected, separated by commas; may be given again")
    traffic_arguments(parser, judged=True)
    parser.add_argument("paths", nargs="+", metavar="DIR|FILE")
    return parser


def judging(argv):
    """mcprobe-lab judge: the verdict on consoles gathered by an engine, or
    by the lab's own --log."""
    parser = judge_parser()
    args = parser.parse_args(argv)
    args.command_line = ("mcprobe-lab", "judge") + tuple(argv)
    formats_and_outputs(parser, args)
    # Without --group the consoles' own lines name their traffic, and
    # --interval gives their cycle.
    args.learn = args.group is None and args.port is None
    if args.learn:
        args.interval, interval = None, args.interval
    args.traffic = traffic_of(parser, args)
    if args.learn:
        args.interval = interval
    args.transport = chosen(args)
    settings = record(judge.Settings, args)
    sys.exit(judge.run(settings, judge.expected_hosts(settings)))


def remote_parser():
    parser = Parser(prog="mcprobe-lab remote", description="prints the command an engine runs on every host "
                    "(needs there: %s; on Windows: %s)" % (remote.NEEDS, remote.WINDOWS_NEEDS))
    parser.add_argument("--shell", choices=("sh", "cmd", "powershell"), default="sh",
                        help="the hosts' login shell: a POSIX one (default, csh and fish too), cmd.exe, whose "
                        "line hands the work to PowerShell, or PowerShell; run a Windows form with no terminal")
    parser.add_argument("--seconds", type=float, default=remote.SECONDS,
                        help="how long the probe runs before its key (default %d)" % remote.SECONDS)
    parser.add_argument("--start-at", type=float, metavar="EPOCH",
                        help="every probe starts at this time (seconds since the epoch, on each host's clock)")
    parser.add_argument("--command", help="the probe on the hosts (default mcprobe; with --group, mcgroup-probe; "
                        "on Windows, the program's path as it is)")
    traffic_arguments(parser, remote=True)
    return parser


def remote_command(argv):
    """mcprobe-lab remote: the one command for an engine to run on every
    host."""
    parser = remote_parser()
    args = parser.parse_args(argv)
    if not 1 <= args.seconds <= 86400:
        parser.error("--seconds is from 1 to 86400")
    if args.source and args.group is None:
        parser.error("--source goes with --group")
    traffic = traffic_of(parser, args)
    command = args.command or ("mcprobe" if traffic.own else "mcgroup-probe")
    try:
        print(remote.line(command, args.seconds, args.start_at, args.shell,
                          remote.traffic_words(traffic, args.busy_ok, args.source)))
    except ValueError as error:
        parser.error(str(error))


# The subcommands, each with its own options: mcprobe-lab(1) documents them.
SUBCOMMANDS = {"attach": attach_parser, "judge": judge_parser, "remote": remote_parser}


def as_user():
    # Labs are per user, and simulated ones are root's.
    return "" if os.geteuid() == 0 else " for this user (simulated labs run as root: sudo)"


def open_log(args):
    """The --log folder, opened once the run's other checks have passed."""
    if args.log is not None:
        args.log = logs.Folder(args.log)


def crashed(error, log):
    """A fault of the lab's own code. Scripts read 1 and 2 as verdicts on
    the network, so it ends the lab as any failure to run does, with one
    line; the traceback goes only where it was asked for: to standard error
    with MCPROBE_LAB_DEBUG=1, and to the --log folder."""
    where = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    shown = []
    if os.environ.get("MCPROBE_LAB_DEBUG", "") not in ("", "0"):
        sys.stderr.write(where)
        shown.append("above")
    if isinstance(log, logs.Folder):
        try:
            with log.create("traceback.txt") as f:
                f.write(where)
            shown.append("in " + os.path.join(log.path, "traceback.txt"))
        except LabError:
            pass
    fail("the lab failed: %s: %s (%s)" % (type(error).__name__, error, " and ".join(shown) if shown else
                                          "MCPROBE_LAB_DEBUG=1 shows where"))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "view":
        try:
            window.view(sys.argv[2])
        except KeyboardInterrupt:
            pass
        return
    if len(sys.argv) == 4 and sys.argv[1] == "control":
        try:
            control.client(sys.argv[2], sys.argv[3])
        except OSError:
            pass
        return
    if sys.argv[1:2] == ["attach"]:
        attach(sys.argv[2:])
    args = None
    try:
        # The judge and the remote command end as the lab does: one line
        # and status 3 for any failure, their input's faults among them.
        if sys.argv[1:2] == ["remote"]:
            return remote_command(sys.argv[2:])
        if sys.argv[1:2] == ["judge"]:
            return judging(sys.argv[2:])
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, on_signal)
        args = arguments()
        if args.engine:
            sys.exit(through_engine(args))
        sys.exit(over_transport(args, TRANSPORTS[args.transport]) if args.transport else simulated(args))
    except Signalled as e:
        sys.exit(SIGNALLED + e.signum)
    except OSError as e:
        if e.errno == errno.EPIPE:
            # The reader went (`| head`): what stays in the buffer goes
            # nowhere, and the lab ends quietly as any writer a pipe's
            # reader left does, by its signal's number.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            sys.exit(SIGNALLED + signal.SIGPIPE)
        fail("%s%s" % ("%s: " % e.filename if e.filename else "", e.strerror or e))
    except RecursionError as e:
        # A RuntimeError, but never one the lab raises to say why it stops.
        crashed(e, getattr(args, "log", None))
    except (RuntimeError, subprocess.CalledProcessError, LabError) as e:
        fail(str(e))
    except Exception as e:
        crashed(e, getattr(args, "log", None))
