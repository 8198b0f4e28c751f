#!/usr/bin/env python3
"""What the live matrix costs to draw at many hosts: consoles fed from
generated lines, as a full mesh of probes would print them, with no
network, then the live report, its drawing for the window, the verdict's
report and its text and JSON document, each timed in CPU seconds (the
least of three runs, but for the timeline's update, whose first run alone
sees the changes, and the JSON document).

    bench/render.py [--hosts 100,250,1000] [--cycles 6] [--fault] [--profile N]

--fault gives the last host a firewall of its own (it hears nobody);
--profile N prints cProfile's top functions for N hosts instead.
"""

import argparse
import cProfile
import os
import pstats
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

from netlab import outputs  # noqa: E402
from netlab.base.probe import CYCLE, DRAIN_DELAY, JOIN, NOTHING, PORT_LINE, SENT  # noqa: E402
from netlab.verdict.console import Console  # noqa: E402
from netlab.verdict.matrix import Report  # noqa: E402
from netlab.verdict.timeline import Timeline  # noqa: E402


def address(index):
    return "198.18.%d.%d" % (index // 250, index % 250 + 1)


def consoles(hosts, cycles, deaf=None):
    """Consoles of hosts probes started within one cycle of each other,
    each shown `cycles` cycles, each hearing itself too; a deaf host hears nobody. Gives them with
    the time after the last drain."""
    start = 1000.0
    offsets = [CYCLE * i / hosts for i in range(hosts)]
    sends = [[start + 0.5 + offsets[i] + k * CYCLE for k in range(cycles + 1)] for i in range(hosts)]
    made = [Console("h%d" % (i + 1), address(i), created=start) for i in range(hosts)]
    for i, console in enumerate(made):
        console.keep = cycles + 2
        console.feed(("%s\r\n\r\n%sdone\r\n\r\n" % (PORT_LINE, JOIN)).encode(), start + offsets[i])
    # Every line in the order of its time, as the lab reads them.
    events = []
    for i in range(hosts):
        for k, sent in enumerate(sends[i]):
            events.append((sent, i, SENT))
            drain = sent + DRAIN_DELAY
            low = sends[i][k - 1] + DRAIN_DELAY if k else start
            heard = [] if i == deaf else [j for j in range(hosts) if any(
                low < t <= drain for t in sends[j][max(0, k - 1):k + 2])]
            lines = ['Received packet from %s: "Hello World!"' % address(j) for j in heard] or [NOTHING]
            events.append((drain, i, "\r\n".join(lines)))
    events.sort()
    for at, i, text in events:
        made[i].feed((text + "\r\n").encode(), at)
    return made, events[-1][0] + 1.5


def timed(what, times, function, repeat=3):
    """Runs function repeat times; keeps the least CPU time of them, as the
    machine may be busy with other work."""
    best = None
    for _ in range(repeat):
        began = time.process_time()
        result = function()
        spent = time.process_time() - began
        best = spent if best is None else min(best, spent)
    times[what] = best
    return result


def measure(hosts, cycles, deaf):
    made, now = consoles(hosts, cycles, deaf)
    timeline = Timeline(time.time(), now - 60)
    times = {}
    first = timed("live report", times, lambda: Report(made, now - 3.1, since=now - 40))
    timeline.update(first)
    live = timed("live report again", times, lambda: Report(made, now, since=now - 40, before=first))
    timed("timeline", times, lambda: timeline.update(live), repeat=1)
    lines = timed("window drawing", times, lambda: outputs.render(live, timeline, width=160, height=42))
    final = timed("verdict report", times, lambda: Report(made, now, cycles=3))
    timed("verdict text", times, lambda: outputs.render(final, timeline))
    doc = timed("verdict JSON", times, lambda: outputs.dumps(outputs.document(final, timeline, time.time(), 20)),
                repeat=1)
    return times, lines, final.verdict(), len(doc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", default="100,250,1000")
    parser.add_argument("--cycles", type=int, default=6)
    parser.add_argument("--fault", action="store_true")
    parser.add_argument("--profile", type=int)
    args = parser.parse_args()
    if args.profile:
        made = args.profile
        profile = cProfile.Profile()
        profile.enable()
        measure(made, args.cycles, made - 1 if args.fault else None)
        profile.disable()
        pstats.Stats(profile).sort_stats("cumulative").print_stats(30)
        return
    print("| hosts | live report | its drawing | the window's refresh | verdict report | text | JSON |")
    print("|---|---|---|---|---|---|---|")
    for hosts in [int(n) for n in args.hosts.split(",")]:
        times, _, verdict, _ = measure(hosts, args.cycles, hosts - 1 if args.fault else None)
        refresh = times["live report again"] + times["timeline"] + times["window drawing"]
        print("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
            hosts, times["live report again"], times["window drawing"], refresh, times["verdict report"],
            times["verdict text"], times["verdict JSON"]), flush=True)
        print("  (%s)" % verdict[:100], file=sys.stderr)


if __name__ == "__main__":
    main()
