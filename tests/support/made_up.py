"""Consoles of probes made up as they print, cycle by cycle: drifting
cycles, lines cut across reads, a chosen pair losing greetings; the
verdict and a soak's accounting on them, and the soak's formats. No
network: the consoles are fed bytes with times."""

import random

from netlab import outputs
from netlab.base import probe
from netlab.verdict import count, matrix, soak
from netlab.verdict.console import Console
from netlab.verdict.timeline import Timeline

SENT = b"Multicast sent to group 234.5.6.7\r\n"
PORT = b"Using UDP port 15, press any key to exit\r\nAttempting to join multicast group 234.5.6.7... done\r\n\r\n"
# The hosts of a soak made up by soaked().
SOAK_HOSTS = 4


def greeting(address):
    return b'Received packet from %s: "Hello World!"\r\n' % address.encode()


def simulate(count, seconds, hears, periods=None, phases=None, fails=(), seed=0, change=None, greets_from=None,
             keep=64, stall=0.001, tick=None, make=Console):
    """The consoles of `count` probes over `seconds`, each cycle a send and,
    100 ms later, a drain of what arrived since the drain before, where
    hears(receiver, sender) says whether a greeting gets through, and from
    change = (time, hears) on, the other one does; greets_from maps a probe
    that greets from an address not its own to that address; each drain
    reaches the lab in two pieces, `stall` seconds apart; tick(consoles,
    time), where given, is called before each event, as the lab looks at
    the consoles while they fill. Gives the consoles and the end time."""
    rng = random.Random(seed)
    # The lab's probes keep cycles within about 3 ms of each other (measured
    # on a loaded machine): twice that here.
    periods = periods or [probe.CYCLE + rng.uniform(0, 0.006) for _ in range(count)]
    phases = phases or [rng.uniform(0, 0.3) for _ in range(count)]
    addresses = ["198.18.0.%d" % (i + 1) for i in range(count)]
    consoles = [make("h%d" % (i + 1), addresses[i], created=0.0) for i in range(count)]
    for console in consoles:
        console.keep = keep
    events = []
    for i in range(count):
        events.append((phases[i] - 0.01, i, "start"))
        t = phases[i]
        while t < seconds:
            events.append((t, i, "send"))
            events.append((t + 0.1, i, "drain"))
            t += periods[i]
    events.sort()
    queues = [[] for _ in range(count)]
    for t, i, kind in events:
        if tick:
            tick(consoles, t)
        if kind == "start":
            consoles[i].feed(PORT, t)
        elif kind == "send" and i in fails:
            consoles[i].feed(b"Packet failed to be sent\r\nWSAGetLastError 10013: Permission denied\r\n", t)
        elif kind == "send":
            consoles[i].feed(SENT, t)
            now_hears = change[1] if change and t >= change[0] else hears
            for r in range(count):
                # A probe that has not started has not joined the group.
                if now_hears(r, i) and t >= phases[r]:
                    queues[r].append((greets_from or {}).get(i, addresses[i]))
        else:
            text = b"".join(greeting(a) for a in queues[i]) or b"No packets received\r\n"
            queues[i] = []
            # Lines reach the lab in pieces, cut anywhere.
            cut = rng.randrange(len(text))
            consoles[i].feed(text[:cut], t)
            if t + stall < seconds:
                consoles[i].feed(text[cut:], t + stall)
    return consoles, seconds


def losing(every, first):
    """hears() for a lab where h1 loses every `every`th greeting from h2,
    the first of them the `first`th; every other pair hears all."""
    sent = {"n": 0}

    def hears(r, s):
        if (r, s) != (0, 1):
            return True
        sent["n"] += 1
        return sent["n"] % every != first % every
    return hears


def verdict(consoles, now, cycles=3):
    return matrix.Report(consoles, now, cycles=cycles, needed=cycles)


def outages(*spans, lossy=None):
    """hears() for a lab where, for the sends numbered first to last (each
    pair's own count), the pairs of each span's list (by place; None for
    every pair but a host's own) are lost; and, where lossy is given, that
    pair loses every third greeting all along."""
    sent = {}

    def hears(r, s):
        n = sent[r, s] = sent.get((r, s), 0) + 1
        if (r, s) == lossy and n % 3 == 0:
            return False
        return r == s or not any(first <= n < last and (pairs is None or (r, s) in pairs)
                                 for first, last, pairs in spans)
    return hears


def soaked(seconds, hears, **kw):
    """The consoles of a simulated soak, its accounting done once a second
    as they fill, and the live report at the end with the soak on it."""
    account = soak.Soak(seconds, 0, 0.0, 0.0)
    account.start = 0.0
    account.finished = True
    due = [0.0]

    def tick(consoles, t):
        if t >= due[0]:
            due[0] = t + 1
            account.account(consoles, t)
    consoles, now = simulate(SOAK_HOSTS, seconds, hears, tick=tick, **kw)
    account.account(consoles, now)
    report = matrix.Report(consoles, now, cycles=count.LIVE_CYCLES)
    report.soak = account
    return account, report


def formats(report):
    doc = outputs.document(report, Timeline(0.0, 0.0), 0.0, 150.0)
    args = outputs.Given()
    return doc, {name: make(args, report, None, doc) for name, make in outputs.FORMATS.items() if name != "text"}


def renamed(item, suffix):
    """A document with every host's name given the suffix."""
    if isinstance(item, dict):
        return {k: v + suffix if k == "name" and v else renamed(v, suffix) for k, v in item.items()}
    return [renamed(v, suffix) for v in item] if isinstance(item, list) else item
