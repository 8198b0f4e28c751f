"""The count rule and the shapes, on console text made up as the probes
print it: drifting cycles, lines cut across reads, ssh's messages and the
probe's failure lines. No network: the consoles are fed bytes with times."""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import lab
from made_up import PORT, SENT, greeting, losing, simulate, verdict
from netlab import outputs
from netlab.base import probe
from netlab.reach.transport import Target
from netlab.screen import run
from netlab.verdict import count, matrix
from netlab.verdict.console import QUIET, Console
from netlab.verdict.timeline import Timeline

FAILED = b"Packet failed to be sent\r\n"


def test_drift_never_flags_a_healthy_pair():
    # Cycles that drift across each other by up to 6 ms a cycle, over many
    # phases and window ends, with windows of 3 and of 8.
    for seed in range(60):
        for cycles, seconds in ((3, 11.0 + seed % 7 * 0.45), (8, 30.0 + seed % 5 * 0.7)):
            consoles, now = simulate(6, seconds, lambda r, s: True, seed=seed)
            report = verdict(consoles, now, cycles)
            bad = [(k, v) for k, v in report.cells.items() if v != count.HEARD]
            assert not bad, "seed %d, %d cycles: %r" % (seed, cycles, bad)
            assert report.status() == 0 and all(report.lines[c.name][0] == "ok" for c in consoles)


def test_shapes():
    n = 6
    half = {0, 1, 2}
    cases = [
        # (what, hears(receiver, sender), sends that fail, {host: state}, status)
        ("full mesh", lambda r, s: True, (), {i: "ok" for i in range(n)}, 0),
        ("receive side", lambda r, s: r != 2 or s == 2, (), {2: "receive side"}, 1),
        ("send side", lambda r, s: s != 3 or r == 3, (), {3: "send side"}, 1),
        ("isolated", lambda r, s: (r == 4) == (s == 4), (), {4: "isolated", 0: "explained"}, 1),
        ("own firewall", lambda r, s: r != 1, (), {1: "own firewall"}, 1),
        ("sends fail", lambda r, s: True, (5,), {5: "sends fail", 0: "explained"}, 1),
        ("one pair", lambda r, s: (r, s) != (0, 4), (), {0: "missing pairs", 4: "missing pairs", 1: "ok"}, 1),
        ("halves", lambda r, s: (r in half) == (s in half), (), {i: "partition" for i in range(n)}, 1),
    ]
    for what, hears, fails, states, status in cases:
        consoles, now = simulate(n, 14.0, hears, fails=fails, seed=len(what))
        report = verdict(consoles, now)
        for index, state in states.items():
            got = report.lines["h%d" % (index + 1)]
            assert got[0] == state, "%s: h%d is %r, not %r" % (what, index + 1, got, state)
        assert report.status() == status, "%s: status %d" % (what, report.status())
        doc = outputs.document(report, None, 0, now)
        for receiver in consoles:
            for sender in consoles:
                missing = {"receiver": {"name": receiver.name, "address": receiver.address},
                           "sender": {"name": sender.name, "address": sender.address}} in doc["missing"]
                assert missing == (not hears(int(receiver.name[1:]) - 1, int(sender.name[1:]) - 1)
                                   or int(sender.name[1:]) - 1 in fails), (what, receiver.name, sender.name)


def test_lossy_and_late():
    # Every second greeting from h2 to h1 lost: lossy, and not in "hears".
    consoles, now = simulate(3, 30.0, losing(2, 1), seed=3)
    report = verdict(consoles, now, 8)
    assert report.cells["h1", "198.18.0.2"] == count.LOSSY
    assert report.lines["h1"][0] == "lossy" and report.status() == 1
    doc = outputs.document(report, None, 0, now)
    h1, h2 = ({"name": c.name, "address": c.address} for c in consoles[:2])
    assert h2 not in doc["hosts"][0]["hears"] and doc["lossy"] == [{"receiver": h1, "sender": h2}]

    # A host that has shown too few cycles is no data, and so is its column.
    consoles, now = simulate(3, 14.0, lambda r, s: True, phases=[0.0, 0.1, 9.0], seed=4)
    report = verdict(consoles, now)
    assert report.lines["h3"][0] == "no data" and report.cells["h1", "198.18.0.3"] == count.NO_DATA
    assert report.status() == 2


def test_a_change_mid_run():
    # A verdict of 3 cycles after a change at 9.7 s judges only what came
    # after it, over many phases: a pair cut then is not heard (never
    # merely lossy), a pair healed then is heard, and the verdict can be
    # taken 3 drains after the change.
    cut = (lambda r, s: True, lambda r, s: (r, s) != (0, 1))
    healed = (lambda r, s: (r, s) != (0, 1), lambda r, s: True)
    for seed in range(40):
        for before, after in (cut, healed):
            at = 9.7 + seed % 10 * 0.31
            end = at + 3 * probe.CYCLE + 0.5
            consoles, _ = simulate(4, end, before, seed=seed, change=(at, after))
            report = matrix.Report(consoles, end + QUIET, cycles=3, since=at, needed=3)
            want = count.HEARD if after(0, 1) else count.NOT_HEARD
            assert report.cells["h1", "198.18.0.2"] == want, (seed, report.cells["h1", "198.18.0.2"])
            assert report.status() == (0 if after(0, 1) else 1), (seed, report.verdict())


def printed(name, address, cycles, started):
    """A console that showed these cycles: (send time, drain time, the
    addresses of the greetings in the drain, and what else it printed)."""
    console = Console(name, address, created=0.0)
    console.feed(PORT, started)
    for sent, drained, heard, *more in cycles:
        console.feed(SENT, sent)
        console.feed(b"".join(greeting(a) for a in heard) + b"".join(more) or b"No packets received\r\n", drained)
    return console


def test_forged_lines():
    # A payload can print lines of its own on a console. Sent from
    # 198.18.0.9 into every drain of h1, which does not hear h3, each form
    # that can be told apart makes h1's drains no evidence: no greeting
    # from h3, no send line and no send failure counts, h1's line names the
    # sender, and the verdict is no pass.
    def datagram(payload):
        return b'Received packet from 198.18.0.9: "%s"\r\n' % payload
    forged_greeting = b'Received packet from 198.18.0.3: "Hello World!'
    forged, foreign = "forged lines in its console from ", "foreign datagrams in its console from "
    cases = [
        # (what, printed in each drain of h1, how h1's line names the sender, the sender)
        ("a bare LF", datagram(b"\n" + forged_greeting), forged, "198.18.0.9"),
        ("no closing quote", datagram(b"x\r\n" + forged_greeting), forged, "198.18.0.9"),
        ("after a foreign datagram", datagram(b"x") + datagram(b'x"\r\n' + forged_greeting), foreign, "198.18.0.9"),
        ("more greetings than sent", greeting("198.18.0.3") * 2, forged, "198.18.0.3"),
        ("a send line", datagram(b"\r\nMulticast sent to group 234.5.6.7\r\n" + forged_greeting), forged,
         "198.18.0.9"),
        ("a send failure", datagram(b"\r\nPacket failed to be sent\r\nWSAGetLastError 10013: Permission denied\r\n"
                                    + forged_greeting), forged, "198.18.0.9"),
    ]
    times = [0.1 + i * probe.CYCLE for i in range(5)]
    for what, payload, named, sender in cases:
        h1 = printed("h1", "198.18.0.1", [(t, t + 0.1, ["198.18.0.1"], payload) for t in times], 0.09)
        h3 = printed("h3", "198.18.0.3", [(t + 0.01, t + 0.11, ["198.18.0.1", "198.18.0.3"]) for t in times], 0.09)
        report = verdict([h1, h3], times[-1] + 0.1 + QUIET, 4)
        # A send line straight after a foreign datagram's may be the probe's
        # own or the datagram's: the cycle it begins is forged either way.
        assert all(c.sent or c.forged for c in h1.cycles), what
        assert all(c.forged for c in h1.cycles[5:]), what
        assert report.cells["h1", "198.18.0.3"] != count.HEARD, (what, report.cells)
        assert report.cells["h3", "198.18.0.1"] == count.HEARD, (what, report.cells)
        state, line = report.lines["h1"]
        assert state not in ("ok", "sends fail") and named + sender in line, (what, state, line)
        assert report.status() != 0 and not report.verdict().startswith("full mesh"), (what, report.verdict())
        # Nothing forged, and the same lab passes.
        clean = printed("h1", "198.18.0.1", [(t, t + 0.1, ["198.18.0.1", "198.18.0.3"]) for t in times], 0.09)
        assert verdict([clean, h3], times[-1] + 0.1 + QUIET, 4).status() == 0





def test_foreign_traffic():
    # What foreign senders cost, h1 and h3 hearing each other but where
    # said: a stray datagram costs its drain and no verdict; a foreign host
    # that answers with a greeting of its own and then a forged one, to a
    # deaf h1, buys no pass; another probe that greets is named as one; a
    # flood of greetings from strangers is a flood.
    peers = {"198.18.0.1", "198.18.0.3"}
    times = [0.1 + i * probe.CYCLE for i in range(5)]
    stray = b'Received packet from 198.18.0.200: "x"\r\n'
    relay = (b'Received packet from 198.18.0.200: "Hello World!"\r\n'
             b'Received packet from 198.18.0.3: "Hello World!"\r\n')
    colleague = greeting("10.0.0.50")
    crowd = b"".join(greeting("10.1.%d.%d" % (i // 200, i % 200 + 1)) for i in range(300))
    everyone = ["198.18.0.1", "198.18.0.3"]
    cases = [
        # (what, h1's drain in cycle c, status, h1's state, in the notes or h1's line)
        ("stray", lambda c: (everyone, stray if c == 2 else b""), 0, "ok",
         "foreign datagrams from 198.18.0.200 (1)"),
        # Its first line is a whole greeting: named as another probe would be.
        ("relay to the deaf", lambda c: (["198.18.0.1"], relay), 2, "unconfirmed",
         "another probe greets from 198.18.0.200: 1 pair unconfirmed"),
        ("another probe", lambda c: (["198.18.0.1"], colleague + greeting("198.18.0.3")), 2, "unconfirmed",
         "another probe greets from 10.0.0.50: 1 pair unconfirmed"),
        ("a crowd", lambda c: (["198.18.0.1"], crowd), 2, "flooded", "flooded"),
    ]
    for what, drain, status, state, words in cases:
        h1 = Console("h1", "198.18.0.1", created=0.0)
        h1.peers = peers
        h1.feed(PORT, 0.09)
        for c, t in enumerate(times):
            heard, more = drain(c)
            h1.feed(SENT, t)
            h1.feed(b"".join(greeting(a) for a in heard) + more, t + 0.1)
        h3 = printed("h3", "198.18.0.3", [(t + 0.01, t + 0.11, everyone) for t in times], 0.09)
        report = verdict([h1, h3], times[-1] + 0.1 + QUIET, 4)
        said = (what, report.verdict(), report.notes, report.lines["h1"])
        assert report.status() == status and report.lines["h1"][0] == state, said
        assert any(words in text for text in report.notes + [report.lines["h1"][1]]), said
        assert "forged" not in " ".join(report.notes + [report.lines["h1"][1]]), said
        assert report.cells["h1", "198.18.0.3"] != count.HEARD or status == 0, said


def test_a_login_that_prints_the_probe_s_lines():
    # Over ssh the lab's own line with the host's address comes first:
    # what a login printed before it is not the probe's.
    h1 = Console("h1", created=0.0, marked=False)
    h1.feed(PORT + b"Received packet from 198.18.0.9: \"Hello World!\"\r\n", 0.05)
    h1.feed(b"\x1b[0mmcprobe-lab: own address 198.18.0.1 (ssh)\r\n" + PORT, 0.08)
    assert h1.address == "198.18.0.1" and h1.started == 0.08, (h1.address, h1.started)


def test_drift_measured_on_a_loaded_machine():
    # Consoles of healthy 24-host labs under load, two of each, where one
    # host's greetings crossed the other's drain. drift: h14's cycle, a
    # little longer than h23's, took it past h4's greeting, which stayed
    # right before the drain: none in one drain, first in the next. jitter:
    # h14's greetings at h6's drain's very edge, last, none, last and
    # first, none. twice: h1 crossed h14's drain at the start, and later
    # came twice in one drain and then in none. Each heard; and with one
    # greeting gone from a drain where the sender's place is steady, lossy.
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
    cases = [("drift", "023-h23.log", "h23", "h14", "198.18.0.14", 3),
             ("jitter", "006-h6.log", "h6", "h14", "198.18.0.14", 2),
             ("twice", "014-h14.log", "h14", "h1", "198.18.0.1", 2)]
    folder = tempfile.mkdtemp(prefix="drift-")
    try:
        for fixture, log, receiver, sender, address, steady in cases:
            for gone, want in ((None, count.HEARD), (steady, count.LOSSY)):
                shutil.rmtree(folder)
                shutil.copytree(os.path.join(fixtures, fixture), folder)
                if gone is not None:
                    path = os.path.join(folder, log)
                    lines = open(path).read().split("\n")
                    at = [i for i, line in enumerate(lines) if "from %s:" % address in line][gone]
                    open(path, "w").write("\n".join(lines[:at] + lines[at + 1:]))
                done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--json", "--verdict", "8", folder],
                                      capture_output=True, text=True, cwd=lab.SOURCE)
                pairs = {(p["receiver"]["name"], (p["sender"] or {}).get("name")): p["state"]
                         for p in json.loads(done.stdout)["pairs"]}
                assert pairs[receiver, sender] == want, (fixture, gone, pairs[receiver, sender])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def faults(cut=(), deaf=(), mute=(), block=(), drop=()):
    """hears() for a lab with these faults, by host index: cut off the
    bridge, deaf to the group, muted on the bridge, blocked both ways (its
    sends fail), and single pairs (sender, receiver) dropped."""
    def hears(r, s):
        if r == s:
            return r not in block
        if r in cut or s in cut or r in deaf or r in block or s in mute or s in block:
            return False
        return (s, r) not in drop
    return hears


def test_several_faults_named_each():
    # Two to four faults at once, the ground truth set by the hosts'
    # traffic itself: each faulty host has the line of its own fault, the
    # ends of a dropped pair name it, and no other host is blamed.
    cases = [
        dict(cut=(2,), deaf=(1,), block=(6,), drop=((0, 7),)),
        dict(deaf=(1,), mute=(4,)),
        dict(cut=(2,), deaf=(5,)),
        dict(mute=(1, 3)),
        dict(deaf=(0,), drop=((2, 4),)),
        dict(deaf=(1, 6), mute=(3,), cut=(5,)),
        dict(cut=(0, 7), drop=((3, 4),)),
        dict(block=(2,), mute=(5,), deaf=(4,)),
    ]
    want = {"cut": "isolated", "deaf": "receive side", "mute": "send side", "block": "sends fail"}
    for case in cases:
        consoles, now = simulate(8, 20.0, faults(**case), fails=case.get("block", ()), seed=3)
        report = verdict(consoles, now, 4)
        lines = {i: report.lines["h%d" % (i + 1)] for i in range(8)}
        said = (case, report.verdict(), lines)
        faulty = set()
        for kind, hosts in case.items():
            if kind == "drop":
                for sender, receiver in hosts:
                    assert "does not hear h%d" % (sender + 1) in lines[receiver][1], said
                    assert "is not heard by h%d" % (receiver + 1) in lines[sender][1], said
                    faulty |= {sender, receiver}
                continue
            for host in hosts:
                assert lines[host][0] == want[kind], (host, said)
                faulty.add(host)
        assert all(lines[i][0] in ("explained", "ok") for i in range(8) if i not in faulty), said
        assert report.status() == 1, said


def test_a_loss_mid_window():
    # h7's drains and the greetings from h2 in each, as a lab of probes
    # started together showed them, h2 sending 20 ms before h7: the loss at
    # 19.48 s lies mid-window, with greetings at both edges. Lossy over 8.
    drains = [(0.87, 0), (3.97, 0), (7.07, 1), (10.18, 1), (13.28, 1), (16.38, 1), (19.48, 0), (22.58, 1)]
    h7 = printed("h7", "198.18.0.7", [(t - 0.1, t, ["198.18.0.7"] + ["198.18.0.2"] * n) for t, n in drains], 0.76)
    h2 = printed("h2", "198.18.0.2", [(t - 0.12, t - 0.02, ["198.18.0.2", "198.18.0.7"]) for t, _ in drains], 0.74)
    report = verdict([h2, h7], 22.58 + QUIET, 8)
    assert report.cells["h7", "198.18.0.2"] == count.LOSSY, report.cells
    assert report.status() == 1 and report.lines["h7"][0] == "lossy", report.verdict()


def test_a_long_window_of_sends_at_the_drains():
    # Sends that each lie within a few milliseconds of the other probe's
    # drain may be in either of two drains, all through a window of 1000
    # cycles: the count rule places them all without running out of stack.
    for phase in (0.09, 0.1, 0.11):
        consoles, now = simulate(2, 1001 * probe.CYCLE, lambda r, s: True, periods=[probe.CYCLE] * 2,
                                 phases=[0.0, phase], keep=1002)
        report = verdict(consoles, now + QUIET, 1000)
        assert report.status() == 0, (phase, report.verdict())


def test_every_second_or_third_greeting_lost():
    # Probes started together, as the lab starts them, with cycles that
    # drift by up to 6 ms a cycle: a pair that loses every 2nd or every 3rd
    # greeting is lossy over any window of 3 or more, and no other pair is
    # flagged.
    for every in (2, 3):
        for cycles in (3, 4, 5, 8):
            for seed in range(30):
                hears = losing(every, every)
                rng = random.Random(seed)
                phases = [rng.uniform(0, 0.05) for _ in range(4)]
                seconds = (cycles + 1) * probe.CYCLE + 1.0 + seed % 7 * 0.45
                consoles, now = simulate(4, seconds, hears, phases=phases, seed=seed)
                report = verdict(consoles, now, cycles)
                cells = dict(report.cells)
                said = (every, cycles, seed, cells)
                assert cells.pop(("h1", "198.18.0.2")) in (count.LOSSY, count.NOT_HEARD), said
                assert set(cells.values()) == {count.HEARD}, said


def shown_by(consoles, t):
    """The consoles as they were at t."""
    seen = [Console(c.name, c.address, created=0.0) for c in consoles]
    for copy, console in zip(seen, consoles):
        copy.started, copy.last_seen = console.started, t
        copy.sends = [x for x in console.sends if x <= t]
        copy.cycles = [c for c in console.cycles if c.start <= t and (c.drain or 0) <= t]
    return seen


def test_settling():
    # The live matrix, redrawn every quarter second across a change at
    # 9.7 s, over many phases: a host that has shown no drain since the
    # change settles and keeps what it showed, and every other line tells
    # what the change made, never a loss that nothing made.
    cut = (lambda r, s: True, lambda r, s: (r, s) != (0, 1), {"ok", "explained", "missing pairs", "settling"})
    healed = (lambda r, s: (r, s) != (0, 1), lambda r, s: True, {"ok", "explained", "missing pairs", "settling"})
    for seed in range(20):
        for before, after, allowed in (cut, healed):
            at = 9.7 + seed % 10 * 0.31
            consoles, end = simulate(4, at + 3 * probe.CYCLE, before, seed=seed, change=(at, after))
            shown = matrix.Report(shown_by(consoles, at), at)
            t = at
            while t < end - 0.5:
                t += 0.25
                shown = matrix.Report(shown_by(consoles, t), t, since=at, before=shown)
                states = {state for state, _ in shown.lines.values()}
                assert states <= allowed, (seed, t, shown.lines)
                assert count.LOSSY not in shown.cells.values(), (seed, t, shown.cells)
                for key, state in shown.cells.items():
                    if key[0] not in shown.settling and state != count.NO_DATA:
                        assert state == (count.HEARD if after(int(key[0][1:]) - 1, int(key[1].split(".")[3]) - 1)
                                         else count.NOT_HEARD), (seed, t, key, state)
            assert not shown.settling, (seed, shown.settling)


def test_flooded():
    # A flood of datagrams from 198.18.0.9 fills h1's drains, and its own
    # greetings and h3's are lost in it: h1 is flooded, not a host whose
    # own firewall drops the group, and the verdict says its pairs cannot be
    # judged.
    flood = b'Received packet from 198.18.0.9: "flood"\r\n' * 300
    times = [0.1 + i * probe.CYCLE for i in range(5)]
    h1 = printed("h1", "198.18.0.1", [(t, t + 0.1, [], flood) for t in times], 0.09)
    h3 = printed("h3", "198.18.0.3", [(t + 0.01, t + 0.11, ["198.18.0.1", "198.18.0.3"]) for t in times], 0.09)
    report = verdict([h1, h3], times[-1] + 0.1 + QUIET, 4)
    state, line = report.lines["h1"]
    assert state == "flooded" and "198.18.0.9" in line, (state, line)
    assert report.lines["h3"][0] == "explained" and report.status() == 2, (report.lines, report.verdict())


class Snooped(Console):
    """A host behind a snooping switch."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.learning = True


def test_an_honest_start():
    # Probes that start one after another, and a host still logging in over
    # ssh: until a host has shown its cycles its row says so, the headline
    # counts the probes up, and nobody is "no data" or blamed before its
    # own time is up.
    phases = [0.0, 0.7, 1.4, 2.1]
    for at in (1.0, 2.0, 5.0):
        consoles, now = simulate(4, at, lambda r, s: True, phases=phases, seed=1)
        late = Console("h5", created=0.0, marked=False)
        late.start_wait = 60
        late.feed(b"Warning: Permanently added 'h5' to the list of known hosts.\r\n", 0.5)
        report = matrix.Report(consoles + [late], now)
        running = len([c for c in consoles if c.started is not None])
        assert report.verdict().startswith("starting: %d of 5 probes running" % running), (at, report.verdict())
        assert report.lines["h5"] == ("starting", "logging in, %d s" % at), report.lines["h5"]
        assert not [c for c, (state, _) in report.lines.items() if state in ("no data", "missing pairs")], \
            (at, report.lines)
        shown = outputs.matrix_lines(report, None, None)
        assert not any("heard by 0 of" in line for line in shown), shown


def test_a_full_receive_queue():
    # A segment larger than h1's queue holds: each drain stops at the same
    # 256 greetings, and those of h3 and h4, which hear each other, are
    # never among them. The queue is named, not h3, h4 or the network.
    crowd = ["198.18.1.%d" % i for i in range(1, 256)]
    times = [0.1 + i * probe.CYCLE for i in range(5)]
    h1 = printed("h1", "198.18.0.1", [(t, t + 0.1, ["198.18.0.1"] + crowd) for t in times], 0.09)
    pair = ["198.18.0.1", "198.18.0.3", "198.18.0.4"]
    h3 = printed("h3", "198.18.0.3", [(t + 0.01, t + 0.11, pair) for t in times], 0.09)
    h4 = printed("h4", "198.18.0.4", [(t + 0.02, t + 0.12, pair) for t in times], 0.09)
    report = verdict([h1, h3, h4], times[-1] + 0.1 + QUIET, 4)
    state, line = report.lines["h1"]
    assert state == "queue full" and "each drain holds about 256 greetings" in line, (state, line)
    assert "net.core.rmem_max" in line and report.lines["h3"][0] == "explained", report.lines


def test_a_steady_fault_in_a_large_segment_is_no_full_queue():
    # 300 hosts, one that nobody hears and one pair cut: every drain of
    # every other host holds the same count, as a full queue's would, but
    # each misses only what no queue explains.
    hosts = ["198.18.%d.%d" % (i // 250, i % 250 + 1) for i in range(300)]
    mute, cut = hosts[2], (hosts[3], hosts[4])
    times = [0.1 + i * probe.CYCLE for i in range(5)]
    consoles = []
    for i, own in enumerate(hosts):
        heard = [a for a in hosts if (a != mute or a == own) and (own, a) != cut]
        consoles.append(printed("h%d" % (i + 1), own, [(t + i * 1e-4, t + 0.1, heard) for t in times], 0.09))
    report = verdict(consoles, times[-1] + 0.2 + QUIET, 4)
    full = [name for name, (state, _) in report.lines.items() if state == "queue full"]
    assert not full and report.lines["h3"][0] == "send side" and report.lines["h4"][0] == "missing pairs", \
        (full[:5], report.lines["h3"], report.lines["h4"])


def test_a_member_learned_late():
    # A snooping switch may learn the receivers only at its next query:
    # probes started 0.7 s apart, every greeting lost up to 3 s after the
    # first start, the verdict taken once the last has its cycles, over many
    # periods. A pair heard from then on is heard; one never heard is not
    # heard; one heard at first and lost from then on is lossy.
    everyone, nobody = (lambda r, s: True), (lambda r, s: r == s)
    but_one = lambda r, s: (r, s) != (0, 1)  # noqa: E731
    cases = [(3, 9.6, nobody, everyone, count.HEARD), (3, 9.6, nobody, but_one, count.NOT_HEARD),
             (4, 12.8, nobody, everyone, count.HEARD), (4, 12.8, everyone, but_one, count.LOSSY)]
    for seed in range(40):
        for cycles, seconds, before, after, want in cases:
            consoles, now = simulate(4, seconds, before, phases=[0.0, 0.7, 1.4, 2.1], seed=seed,
                                     change=(3.0, after), make=Snooped)
            report = verdict(consoles, now, cycles)
            got = dict(report.cells)
            assert got.pop(("h1", "198.18.0.2")) == want, (seed, cycles, want, report.cells)
            assert set(got.values()) == {count.HEARD}, (seed, cycles, want, got)
        # Learned late, then every second greeting lost: the losses after
        # the first greeting heard are not forgiven.
        consoles, now = simulate(4, 12.8, nobody, phases=[0.0, 0.7, 1.4, 2.1], seed=seed,
                                 change=(3.0, losing(2, 1)), make=Snooped)
        assert verdict(consoles, now, 4).cells["h1", "198.18.0.2"] in (count.LOSSY, count.NOT_HEARD), seed


def test_field_shapes():
    # Every host hears only itself: the network drops the group. One host
    # greets from its second address, which only it hears: its own column
    # is not heard, and its line names the address and the fix.
    consoles, now = simulate(4, 14.0, lambda r, s: r == s, seed=1)
    report = verdict(consoles, now)
    assert [report.lines[c.name][0] for c in consoles] == ["isolated"] * 4
    assert all("as is every host" in report.lines[c.name][1] and "ping" in report.lines[c.name][1]
               for c in consoles), report.lines
    consoles, now = simulate(4, 14.0, lambda r, s: (r == 1) == (s == 1), seed=2, greets_from={1: "198.19.0.2"})
    report = verdict(consoles, now)
    state, line = report.lines["h2"]
    assert state == "isolated" and "greets from 198.19.0.2, not from its own 198.18.0.2" in line, line
    assert "/etc/hosts" in line and "ip route get 234.5.6.7" in line, line
    assert [report.lines[c.name][0] for c in consoles if c.name != "h2"] == ["explained"] * 3, report.lines
    assert report.verdict().endswith("greets from another link: h2"), report.verdict()
    # Two hosts whose group traffic leaves by second links on one segment,
    # where they hear each other: each greets from an address of no host,
    # neither hears its own, and the host left on the lab's link has no
    # shape of its own.
    second = {1: "198.19.0.2", 2: "198.19.0.3"}
    consoles, now = simulate(3, 14.0, lambda r, s: (r in second) == (s in second), seed=3, greets_from=second)
    report = verdict(consoles, now)
    assert [report.lines[c.name][0] for c in consoles] == ["explained", "isolated", "isolated"], report.lines
    for name, own in (("h2", "198.18.0.2"), ("h3", "198.18.0.3")):
        assert "greets from 198.19.0.2 or 198.19.0.3" in report.lines[name][1], report.lines[name]
        assert "not from its own %s" % own in report.lines[name][1], report.lines[name]


def feed(console, chunks, start=0.0, step=0.05):
    """Feeds the chunks a step apart, and each send line a cycle after the
    one before, as the probe prints them."""
    t = start
    for index, chunk in enumerate(chunks):
        if chunk.startswith((SENT, FAILED)) and SENT in b"".join(chunks[:index]):
            t += probe.CYCLE
        console.feed(chunk, t)
        t += step
    return t


def test_the_session_a_restart_ends():
    # (how the pane's program ended, whether its session may still hold a probe)
    cases = [(None, True), (b"255", True), (b"255: Timeout, server 198.18.0.9 not responding.", True),
             (b"0", False), (b"143", False)]
    for end, lingers in cases:
        console = Console("h9", "198.18.0.9", created=0.0)
        chunks = [b"\x1b[0mmcprobe-lab: session 4242\n", b"\x1b[0mmcprobe-lab: own address 198.18.0.9\n", PORT, SENT]
        feed(console, chunks + ([b"\x1b[0mmcprobe-lab: ended, status " + end + b"\n"] if end else []))
        assert console.lingering() == (4242 if lingers else None), (end, console.lingering())
    # A host that marks no session (a Windows one) has none to end.
    console = Console("h9", "198.18.0.9", created=0.0)
    feed(console, [b"\x1b[0mmcprobe-lab: own address 198.18.0.9\n", PORT, SENT])
    assert console.lingering() is None


def test_canned_consoles():
    # (what the pane showed, cut into reads; the host's state; words its line must hold)
    cases = [
        ([b"ssh: connect to host 198.18.0.9 port 22: No route to host\r\n",
          b"\x1b[0mmcprobe-lab: ended, status 255: ssh: connect to host 198.18.0.9 port 22: No route to host\n"],
         "no data", ["No route to host", "status 255"]),
        ([b"sh: 1: mcprobe: not found\r\n", b"\x1b[0mmcprobe-lab: ended, status 127\n"],
         "no data", ["not found", "--command"]),
        ([b"sh: 1: /home/me/mcprobe: Permission denied\r\n", b"\x1b[0mmcprobe-lab: ended, status 126\n"],
         "no data", ["could not be run", "closed to this user"]),
        ([b"Failed to bind socket\r\nWSAGetLastError 10013: Perm", b"ission denied\r\n",
          b"\x1b[0mmcprobe-lab: ended, status 3\n"],
         "no data", ["10013", "sudo mcprobe", "cap_net_bind_service", "ended with status 3"]),
        ([b"Failed to bind socket\r\nWSAGetLastError 10048: Address already in use\r\n",
          b"\x1b[0mmcprobe-lab: ended, status 3\n"],
         "no data", ["10048", "earlier probe", "pkill -x mcprobe", "ended with status 3"]),
        # ssh's own status once the probe ran: its connection went (a
        # link down), with or without a word from ssh.
        ([PORT, SENT, b"Shared connection to 198.18.0.9 closed.\r\n", b"\x1b[0mmcprobe-lab: ended, status 255\n"],
         "no data", ["its ssh connection ended, not its probe (status 255)", "went away"]),
        ([PORT, SENT, b"\x1b[0mmcprobe-lab: ended, status 255: Timeout, server 198.18.0.9 not responding.\n"],
         "no data", ["its ssh connection ended, not its probe (status 255)", "not responding"]),
        # A report with no text leaves its line open for the next line.
        ([PORT, SENT, b"No packets received\r\n", b"Packet failed to be sent\r\nWSAGetLastError 10065",
          b"No packets received\r\n"], None, []),
    ]
    for chunks, state, words in cases:
        console = Console("h9", "198.18.0.9", created=0.0)
        now = feed(console, chunks)
        if state is None:
            assert console.error == "WSAGetLastError 10065" and console.cycles[-1].drain is not None, console.error
            continue
        report = matrix.Report([console], now + 1)
        got_state, line = report.lines["h9"]
        assert got_state == state, (chunks, got_state, line)
        for word in words:
            assert word in line, (word, line)


def test_only_the_greeting_counts():
    # Payloads that look like a greeting but are not one, a payload cut by a
    # line end, and the lab's marker forged in a payload: foreign datagrams,
    # never greetings, and the console goes on.
    console = Console("h1", "198.18.0.1", created=0.0)
    now = feed(console, [PORT, SENT,
                         b'Received packet from 198.18.0.7: "Hello World!!"\r\n',
                         b'Received packet from 198.18.0.7: "Hello World"\r\n',
                         b'Received packet from 198.18.0.7: "a\r\n\x1b[0mmcprobe-lab: ended"\r\n',
                         # The greeting is only the first line of this one.
                         b'Received packet from 198.18.0.7: "Hello World!"\r\nand more"\r\n',
                         b'Received packet from 198.18.0.1: "Hello World!"\r\n', SENT])
    assert console.cycles[-2].greetings == {"198.18.0.1": 1}
    assert console.foreign["198.18.0.7"] == 4
    assert console.ended is None
    report = matrix.Report([console], now + 2)
    assert "4 other datagrams" in report.lines["h1"][1]


def test_timeline_and_rendering():
    consoles, now = simulate(4, 14.0, lambda r, s: True, seed=9)
    timeline = Timeline(0, 0.0)
    timeline.update(matrix.Report(consoles, now))
    for console in consoles:
        for cycle in console.cycles:
            cycle.greetings.pop("198.18.0.2", None)
    entries = timeline.update(matrix.Report(consoles, now + 0.5))
    texts = [e["text"] for e in entries]
    assert texts == ["h1, h2, h3, h4 stopped hearing h2"], texts
    # A name from outside cannot act on the terminal.
    consoles[0].name = "evil\x1b]0;title\x07"
    report = matrix.Report(consoles, now + 0.5)
    lines = outputs.render(report, timeline, width=160, height=48)
    assert all("\x1b" not in line and "\x07" not in line for line in lines)
    assert all(len(line) <= 160 for line in lines), max(map(len, lines))
    assert any("heard by 0 of 4" in line for line in lines) and "h2: nobody hears it" in "\n".join(lines)


def test_wide_mesh_fits():
    consoles, now = simulate(100, 12.0, lambda r, s: s != 41, seed=5)
    lines = outputs.render(matrix.Report(consoles, now), None, width=160, height=48)
    assert len(lines) <= 48 and all(len(line) <= 160 for line in lines)
    assert any("h42" in line for line in lines)


def early(count, hears, seed, phases=None, step=0.05, until=30.0, stall=0.001):
    """The verdict without a count of cycles, asked every step as the
    consoles fill: when it was first due, and its report. hears may be a
    losing() of its own for each run."""
    decide = matrix.Early()
    t = 1.0
    while t < until:
        consoles, now = simulate(count, t, hears() if hears in LOSERS else hears, phases=phases, seed=seed,
                                 stall=stall)
        report = decide.due(consoles, now, float("-inf"))
        if report:
            return now, report
        t += step
    raise AssertionError("no verdict in %.0f s (seed %d)" % (until, seed))


EVERY_SECOND = lambda: losing(2, 1)  # noqa: E731
LOSERS = (EVERY_SECOND,)


def test_the_verdict_as_soon_as_it_is_known():
    # Without a count of cycles, a full mesh is known about two cycles after
    # the last probe started (two drains judged after its first), and a
    # muted or deaf host three cycles after;
    # over many phases, in step as the lab starts them or spread over a
    # cycle. A console that stalls in the middle of every drain for longer
    # than the lab waits for a drain's lines delays the answer, by up to a
    # cycle, but never turns the greetings still to come into a missing
    # pair.
    cases = [
        # (what, hears, a stall in each drain, the bound after the last start, status, {host: state})
        ("full mesh", lambda r, s: True, 0.001, 2 * probe.CYCLE + 0.5, 0, {}),
        ("muted", lambda r, s: s != 1 or r == 1, 0.001, 3 * probe.CYCLE + 1, 1, {1: "send side"}),
        ("deaf", lambda r, s: r != 2 or s == 2, 0.001, 3 * probe.CYCLE + 1, 1, {2: "receive side"}),
        ("stalls", lambda r, s: True, 0.6, 3 * probe.CYCLE + 0.5, 0, {}),
        ("stalls, muted", lambda r, s: s != 1 or r == 1, 0.6, 4 * probe.CYCLE + 1, 1, {1: "send side"}),
        # A loss seen is never a full mesh, though a later drain heard all.
        ("every 2nd lost", EVERY_SECOND, 0.001, 4 * probe.CYCLE + 1, 1, {0: "lossy"}),
    ]
    for seed in range(30):
        phases = [0.0, 0.02, 0.05, 0.03, 0.01] if seed % 2 else [seed % 7 * 0.4, 0.0, 1.3, 2.9, 0.6]
        for what, hears, stall, bound, status, states in cases:
            at, report = early(5, hears, seed, phases=phases, stall=stall)
            assert report.status() == status, (what, seed, report.verdict())
            assert at <= max(phases) + bound, (what, seed, at - max(phases))
            for index, state in states.items():
                assert report.lines["h%d" % (index + 1)][0] == state, (what, seed, report.lines)


def test_the_time_allowed_counts_from_each_host():
    # The probes start 30 s after the lab did (one slow login held up the
    # preflight): the verdict still waits for their cycles, with K and
    # without, and finds a full mesh.
    for cycles in (3, 0):
        args = argparse.Namespace(verdict=cycles, log=None)
        targets = [Target("h%d" % i, "198.18.0.%d" % i) for i in (1, 2, 3)]
        lab_run = run.Run(args, None, "/nonexistent", targets)
        lab_run.started = lab_run.since = 0.0
        at = 29.5
        while at < 60:
            consoles, now = simulate(3, at, lambda r, s: True, phases=[30.0, 30.1, 30.2], seed=cycles)
            for console in consoles:
                console.created = 29.9
            lab_run.consoles = consoles
            if lab_run.verdict_due(now):
                break
            at += 0.25
        report = lab_run.verdict(at)
        assert report.status() == 0 and at > 30 + probe.CYCLE, (cycles, at, report.verdict())


class Recorded(Console):
    """A console that keeps the bytes it was fed, with their times."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.fed = []

    def feed(self, data, now):
        self.fed.append((now, data))
        return super().feed(data, now)


def replayed(recorded, reads):
    """The consoles fed the same bytes again, read as reads(index, fed)
    gives them: (time, bytes) in order."""
    consoles = []
    for index, one in enumerate(recorded):
        # The lab makes the console before its probe starts.
        console = Console(one.name, one.address, created=min([0.0] + [t for t, _ in one.fed[:1]]))
        for t, data in reads(index, one.fed):
            console.feed(data, t)
        consoles.append(console)
    return consoles


def late_batches(seed, end):
    """Reads as a loaded machine makes them: the bytes cut anywhere, each
    piece read up to 2.9 s late, many pieces at once."""
    def reads(index, fed):
        rng = random.Random(seed * 100 + index)
        data = b"".join(d for _, d in fed)
        times = [t for t, d in fed for _ in d]
        out, at, read = [], 0, 0.0
        while at < len(data):
            size = rng.choice((1, 7, 40, 300, 5000))
            # Never before the piece's last byte was written.
            read = max(read, times[min(at + size, len(data)) - 1] + rng.uniform(0, 2.9))
            out.append((min(read, end), data[at:at + size]))
            at += size
        return out
    return reads


def test_read_late_or_in_one_batch_judged_alike():
    # The same consoles judged as read live, with one host's read in one
    # batch at the end, with every host's read late in pieces cut anywhere,
    # and with every host's read in one batch: the same cells and verdict.
    cases = [
        ("full mesh", lambda r, s: True, 0),
        ("h1 misses h2", lambda r, s: (r, s) != (0, 1), 1),
        ("h2 deaf", lambda r, s: r != 1 or s == 1, 1),
        ("nobody hears h3", lambda r, s: s != 2 or r == 2, 1),
        ("h1 loses every 2nd from h2", losing(2, 1), 1),
    ]
    for seed in range(6):
        for what, hears, status in cases:
            recorded, seconds = simulate(5, 7 * probe.CYCLE + 0.5 + seed * 0.37, hears, seed=seed, make=Recorded)
            # Up to a cycle before the probes all stop at once.
            cutoff = seconds - probe.CYCLE
            for one in recorded:
                one.fed = [(t, d) for t, d in one.fed if t <= cutoff]
            end = cutoff + 0.5
            now = end + QUIET + 0.1
            live = verdict(replayed(recorded, lambda i, fed: fed), now, 4)
            assert live.status() == status, (what, seed, live.verdict())
            one_batch = lambda index, fed: [(end, b"".join(d for _, d in fed))]  # noqa: E731
            for how, reads in (("h1 in one batch", lambda i, fed: one_batch(i, fed) if i == 0 else fed),
                               ("all late, in pieces", late_batches(seed, end)),
                               ("all in one batch each", one_batch)):
                again = verdict(replayed(recorded, reads), now, 4)
                assert again.cells == live.cells and again.status() == status, (
                    what, seed, how, live.verdict(), again.verdict(),
                    {k: (v, again.cells[k]) for k, v in live.cells.items() if again.cells[k] != v})


if __name__ == "__main__":
    lab.main_all(globals())
