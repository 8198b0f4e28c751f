"""The verdict on consoles gathered by others (an engine, or the lab's own
--log): the same count rule, shapes, timeline and outputs as the live lab,
judged at the gathering's end. Every host expected has a row: one that
sent nothing gives no data, and a host that sent but was not expected is
named, not judged."""

import dataclasses
import sys
import time

from netlab import outputs
from netlab.base.probe import PROBE, Traffic
from netlab.base.text import names, printable
from netlab.reach import collected, engines
from netlab.verdict.console import QUIET
from netlab.reach import ssh
from netlab.verdict.count import LIVE_CYCLES
from netlab.verdict.matrix import Report, early_report
from netlab.verdict.timeline import Timeline


def host_part(name):
    """A host as engines name it in their output: without the user, and,
    for pssh, without the port."""
    return ssh.split_host(name)[1]


def matched(expected, gathered):
    """Each expected host's gathered console (a new, empty one where none
    came), and the names gathered that no expected host matches."""
    by_part = {}
    for name in gathered:
        by_part.setdefault(host_part(name), []).append(name)
    hosts, used = [], set()
    for name in expected:
        found = name if name in gathered else None
        if found is None:
            candidates = [n for n in by_part.get(host_part(name), []) if n not in used]
            found = candidates[0] if len(candidates) == 1 else None
        if found is None or found in used:
            hosts.append(collected.Gathered(name, traffic=getattr(gathered, "traffic", PROBE)))
            continue
        used.add(found)
        host = gathered[found]
        host.name = host.console.name = name
        hosts.append(host)
    return hosts, [name for name in gathered if name not in used]


def end_of(hosts):
    """When the gathering ended: the last line any host sent."""
    last = [h.last for h in hosts if h.last is not None]
    return max(last) if last else 0.0


def report_at(consoles, now, cycles):
    """The verdict's report, as the headless lab gives it: over K cycles,
    or, without K, over every cycle seen."""
    if cycles:
        return Report(consoles, now, cycles=cycles, needed=cycles)
    return early_report(consoles, now, float("-inf"))


def judge(hosts, cycles):
    """The report and the timeline of gathered hosts, at their end."""
    end = end_of(hosts)
    for host in hosts:
        host.finish(end)
    consoles = [host.console for host in hosts]
    now = end + max([host.console.traffic.quiet for host in hosts] or [QUIET]) + 0.05
    report = report_at(consoles, now, cycles)
    first = min([h.first for h in hosts if h.first is not None] or [end])
    timeline = Timeline(wall_clock(first), first)
    timeline.update(report)
    return report, timeline, first, now


def wall_clock(first):
    """The wall-clock time of a stamp: the remote command's stamps are the
    epoch's; the lab's log counts from the lab's start, which is not known
    here, so the times are taken as the judge's own."""
    return first if first > 1e9 else time.time()


@dataclasses.dataclass
class Settings(outputs.Given):
    """What mcprobe-lab judge takes of its command line, besides where the
    verdict goes: the paths to read, the cycles to judge, and the hosts to
    expect, by name or from a fleet's source."""
    paths: tuple = ()
    verdict: int = None
    expect: tuple = None
    inventory: str = None
    nodeset: str = None
    hosts_file: str = None
    traffic: Traffic = PROBE
    # The consoles' traffic is learned from their own lines, without
    # --group; interval is their cycle then, where given.
    learn: bool = False
    interval: float = None


def run(settings, expected):
    """mcprobe-lab judge: gives the exit status."""
    keep = max(64, (settings.verdict or 0) + 2)
    gathered, own = collected.read(settings.paths, keep, settings.traffic)
    if settings.learn:
        traffic = collected.learned(gathered.seen, settings.interval)
        if traffic is not settings.traffic:
            settings.traffic = traffic
            gathered, own = collected.read(settings.paths, keep, traffic)
    if expected is None:
        if not own:
            raise collected.LabError("say which hosts to expect (--expect, --inventory, --nodeset or --hosts-file): "
                                     "a host that sent nothing is in no file")
        # A run over an engine records the hosts it expected; the lab's own
        # run has a file for every host.
        records = [collected.recorded(path) for path in settings.paths]
        expected = [name for names in records for name in names] if None not in records else list(gathered)
    if not expected:
        raise collected.LabError("no hosts expected")
    hosts, unexpected = matched(expected, gathered)
    if unexpected:
        print("mcprobe-lab: %d hosts in the input were not expected and are not judged: %s" % (
            len(unexpected), printable(names(unexpected))), file=sys.stderr, flush=True)
    report, timeline, first, now = judge(hosts, settings.verdict or 0)
    if settings.verdict is None:
        report.cycles = report.cycles or LIVE_CYCLES
    outputs.print_verdict(settings, report, timeline, wall_clock(first), now - first)
    return outputs.status(report)


def expected_hosts(settings):
    """The hosts to expect, from whichever list was given, or None."""
    if settings.expect:
        return [name for item in settings.expect for name in item.split(",") if name]
    if settings.inventory or settings.nodeset or settings.hosts_file:
        return [h.name for h in engines.hosts_of(settings.inventory, settings.nodeset, settings.hosts_file)]
    return None
