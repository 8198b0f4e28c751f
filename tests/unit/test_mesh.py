"""The count rule and the shapes, on console text made up as the probes
print it: drifting cycles, lines cut across reads, ssh's messages and the
probe's failure lines. No network: the consoles are fed bytes with times."""

import random

import lab
from netlab import mesh

SENT = b"Multicast sent to group 234.5.6.7\r\n"
PORT = b"Using UDP port 15, press any key to exit\r\nAttempting to join multicast group 234.5.6.7... done\r\n\r\n"


def greeting(address):
    return b'Received packet from %s: "Hello World!"\r\n' % address.encode()


def simulate(count, seconds, hears, periods=None, phases=None, fails=(), seed=0, change=None, greets_from=None):
    """The consoles of `count` probes over `seconds`, each cycle a send and,
    100 ms later, a drain of what arrived since the drain before, where
    hears(receiver, sender) says whether a greeting gets through, and from
    change = (time, hears) on, the other one does; greets_from maps a probe
    that greets from an address not its own to that address. Gives the
    consoles and the end time."""
    rng = random.Random(seed)
    periods = periods or [mesh.CYCLE + rng.uniform(0, 0.08) for _ in range(count)]
    phases = phases or [rng.uniform(0, 0.3) for _ in range(count)]
    addresses = ["198.18.0.%d" % (i + 1) for i in range(count)]
    consoles = [mesh.Console("h%d" % (i + 1), addresses[i], created=0.0) for i in range(count)]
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
        if kind == "start":
            consoles[i].feed(PORT, t)
        elif kind == "send" and i in fails:
            consoles[i].feed(b"Packet failed to be sent\r\nWSAGetLastError 10013: Permission denied\r\n", t)
        elif kind == "send":
            consoles[i].feed(SENT, t)
            now_hears = change[1] if change and t >= change[0] else hears
            for r in range(count):
                if now_hears(r, i):
                    queues[r].append((greets_from or {}).get(i, addresses[i]))
        else:
            text = b"".join(greeting(a) for a in queues[i]) or b"No packets received\r\n"
            queues[i] = []
            # Lines reach the lab in pieces, cut anywhere.
            cut = rng.randrange(len(text))
            consoles[i].feed(text[:cut], t)
            consoles[i].feed(text[cut:], t + 0.001)
    return consoles, seconds


def verdict(consoles, now, cycles=3):
    return mesh.Report(consoles, now, cycles=cycles, needed=cycles)


def test_drift_never_flags_a_healthy_pair():
    # Cycles that drift across each other by up to 80 ms a cycle, over many
    # phases and window ends, with windows of 3 and of 8.
    for seed in range(60):
        for cycles, seconds in ((3, 11.0 + seed % 7 * 0.45), (8, 30.0 + seed % 5 * 0.7)):
            consoles, now = simulate(6, seconds, lambda r, s: True, seed=seed)
            report = verdict(consoles, now, cycles)
            bad = [(k, v) for k, v in report.cells.items() if v != mesh.HEARD]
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
        ("isolated", lambda r, s: (r == 4) == (s == 4), (), {4: "isolated", 0: "ok"}, 1),
        ("own firewall", lambda r, s: r != 1, (), {1: "own firewall"}, 1),
        ("sends fail", lambda r, s: True, (5,), {5: "sends fail", 0: "ok"}, 1),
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
        doc = mesh.document(report, None, 0, now)
        for receiver in consoles:
            for sender in consoles:
                missing = [receiver.name, sender.address] in doc["missing"]
                assert missing == (not hears(int(receiver.name[1:]) - 1, int(sender.name[1:]) - 1)
                                   or int(sender.name[1:]) - 1 in fails), (what, receiver.name, sender.name)


def test_lossy_and_late():
    # Every second greeting from h2 to h1 lost: lossy, and not in "hears".
    lost = {"n": 0}

    def hears(r, s):
        if (r, s) != (0, 1):
            return True
        lost["n"] += 1
        return lost["n"] % 2 == 0
    consoles, now = simulate(3, 30.0, hears, seed=3)
    report = verdict(consoles, now, 8)
    assert report.cells["h1", "198.18.0.2"] == mesh.LOSSY
    assert report.lines["h1"][0] == "lossy" and report.status() == 1
    doc = mesh.document(report, None, 0, now)
    assert "198.18.0.2" not in doc["hosts"][0]["hears"] and doc["lossy"] == [["h1", "198.18.0.2"]]

    # A host that has shown too few cycles is no data, and so is its column.
    consoles, now = simulate(3, 14.0, lambda r, s: True, phases=[0.0, 0.1, 9.0], seed=4)
    report = verdict(consoles, now)
    assert report.lines["h3"][0] == "no data" and report.cells["h1", "198.18.0.3"] == mesh.NO_DATA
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
            end = at + 3 * mesh.CYCLE + 0.5
            consoles, _ = simulate(4, end, before, seed=seed, change=(at, after))
            report = mesh.Report(consoles, end + mesh.QUIET, cycles=3, since=at, needed=3)
            want = mesh.HEARD if after(0, 1) else mesh.NOT_HEARD
            assert report.cells["h1", "198.18.0.2"] == want, (seed, report.cells["h1", "198.18.0.2"])
            assert report.status() == (0 if after(0, 1) else 1), (seed, report.verdict())


def test_a_member_learned_late():
    # A snooping switch may learn the receivers only at its next query:
    # probes started 0.7 s apart, every greeting lost up to 3 s after the
    # first start, the verdict taken once the last has its cycles, over many
    # periods. A pair heard from then on is heard; one never heard is not
    # heard; one heard at first and lost from then on is lossy.
    everyone, nobody = (lambda r, s: True), (lambda r, s: r == s)
    but_one = lambda r, s: (r, s) != (0, 1)  # noqa: E731
    cases = [(3, 9.6, nobody, everyone, mesh.HEARD), (3, 9.6, nobody, but_one, mesh.NOT_HEARD),
             (4, 12.8, nobody, everyone, mesh.HEARD), (4, 12.8, everyone, but_one, mesh.LOSSY)]
    for seed in range(40):
        for cycles, seconds, before, after, want in cases:
            consoles, now = simulate(4, seconds, before, phases=[0.0, 0.7, 1.4, 2.1], seed=seed,
                                     change=(3.0, after))
            report = verdict(consoles, now, cycles)
            got = dict(report.cells)
            assert got.pop(("h1", "198.18.0.2")) == want, (seed, cycles, want, report.cells)
            assert set(got.values()) == {mesh.HEARD}, (seed, cycles, want, got)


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
    assert [report.lines[c.name][0] for c in consoles if c.name != "h2"] == ["ok"] * 3, report.lines
    assert report.verdict().endswith("isolated: h2"), report.verdict()


def feed(console, chunks, start=0.0, step=0.05):
    t = start
    for chunk in chunks:
        console.feed(chunk, t)
        t += step
    return t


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
          b"\x1b[0mmcprobe-lab: ended, status 0\n"],
         "no data", ["10013", "sudo mcprobe", "cap_net_bind_service"]),
        ([b"Failed to bind socket\r\nWSAGetLastError 10048: Address already in use\r\n",
          b"\x1b[0mmcprobe-lab: ended, status 0\n"],
         "no data", ["10048", "earlier probe", "pkill -x mcprobe"]),
        # A report with no text leaves its line open for the next line.
        ([PORT, SENT, b"No packets received\r\n", b"Packet failed to be sent\r\nWSAGetLastError 10065",
          b"No packets received\r\n"], None, []),
    ]
    for chunks, state, words in cases:
        console = mesh.Console("h9", "198.18.0.9", created=0.0)
        now = feed(console, chunks)
        if state is None:
            assert console.error == "WSAGetLastError 10065" and console.cycles[-1].drain is not None, console.error
            continue
        report = mesh.Report([console], now + 1)
        got_state, line = report.lines["h9"]
        assert got_state == state, (chunks, got_state, line)
        for word in words:
            assert word in line, (word, line)


def test_only_the_greeting_counts():
    # Payloads that look like a greeting but are not one, a payload cut by a
    # line end, and the lab's marker forged in a payload: foreign datagrams,
    # never greetings, and the console goes on.
    console = mesh.Console("h1", "198.18.0.1", created=0.0)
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
    report = mesh.Report([console], now + 2)
    assert "4 other datagrams" in report.lines["h1"][1]


def test_timeline_and_rendering():
    consoles, now = simulate(4, 14.0, lambda r, s: True, seed=9)
    timeline = mesh.Timeline(0, 0.0)
    timeline.update(mesh.Report(consoles, now))
    for console in consoles:
        for cycle in console.cycles:
            cycle.greetings.pop("198.18.0.2", None)
    entries = timeline.update(mesh.Report(consoles, now + 0.5))
    texts = [e["text"] for e in entries]
    assert texts == ["h1, h2, h3, h4 stopped hearing h2"], texts
    # A name from outside cannot act on the terminal.
    consoles[0].name = "evil\x1b]0;title\x07"
    report = mesh.Report(consoles, now + 0.5)
    lines = mesh.render(report, timeline, width=160, height=48)
    assert all("\x1b" not in line and "\x07" not in line for line in lines)
    assert all(len(line) <= 160 for line in lines), max(map(len, lines))
    assert any("heard by 0 of 4" in line for line in lines) and "h2: nobody hears it" in "\n".join(lines)


def test_wide_mesh_fits():
    consoles, now = simulate(100, 12.0, lambda r, s: s != 41, seed=5)
    lines = mesh.render(mesh.Report(consoles, now), None, width=160, height=48)
    assert len(lines) <= 48 and all(len(line) <= 160 for line in lines)
    assert any("h42" in line for line in lines)


if __name__ == "__main__":
    lab.main_all(globals())
