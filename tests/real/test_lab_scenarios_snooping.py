"""The lab's snooping switch (`--switch snooping`: IGMP snooping on the
bridge, a querier host on it, a 20 s membership interval), driven headless
with timed commands on standard input, three labs at once:

    +------------- bridge namespace -------------+
    |  br0: mcast_snooping 1, no querier of its own |
    |   v1      v2      v3      vq                |
    +---|-------|-------|-------|-----------------+
       h1      h2      h3      q (a bridge whose querier is on, IGMPv3,
                                  a query every 5 s)

- the querier unplugged: every host loses every other within one
  membership interval and two cycles, and the verdict, which counts from
  when the switch forgets them, shows every host isolated;
- the querier unplugged, then plugged in again: every host hears every
  other within two cycles of its return, and the verdict is a full mesh;
- `deaf 2`, host 2's input dropping IGMP queries: h2 hears nobody else
  while the others still hear it;
- `deaf 2`, then `hear 2`: h2 hears the others again once it has answered
  the next query, and the verdict is a full mesh.

The hosts' logs (--log) give when each greeting arrived."""

import contextlib
import os
import re
import shutil
import tempfile
import time

import lab
from runs import CYCLE, host_names, missing_pairs, read_log, simulated

from netlab.sim import scenes

HOSTS = 3
ADDRESSES = ["198.18.0.%d" % i for i in range(1, HOSTS + 1)]
RECEIVED = re.compile(r'Received packet from (\S+): "Hello World!"$')


def cycles(folder, index):
    """Host h<index>'s cycles from its log: (time of the drain's first line,
    the senders it held)."""
    found = []
    for at, text in read_log(os.path.join(folder, "%03d-h%d.log" % (index, index))):
        if text == "Multicast sent to group 234.5.6.7":
            found.append([None, set()])
        elif found and (RECEIVED.match(text) or text == "No packets received"):
            found[-1][0] = found[-1][0] or at
            if RECEIVED.match(text):
                found[-1][1].add(RECEIVED.match(text).group(1))
    return [(at, senders) for at, senders in found if at is not None]


def command_time(doc, command):
    entries = [e["since"] for e in doc["timeline"] if e["text"].startswith(command + ": ")]
    assert len(entries) == 1, doc["timeline"]
    return entries[0]


def shape_between(folder, start, end, heard):
    """Every host's cycles that drained between start and end, at least
    one each, held exactly the senders heard(index) gives."""
    for index in range(1, HOSTS + 1):
        within = [(at, senders) for at, senders in cycles(folder, index) if start < at < end]
        assert within, "h%d: no cycle between +%.1f and +%.1f s" % (index, start, end)
        for at, senders in within:
            assert senders == heard(index), "h%d at +%.1f s heard %s" % (index, at, sorted(senders))


def first_change(folder, after, holds):
    """The earliest time after `after` from which every host's cycles hold."""
    times = []
    for index in range(1, HOSTS + 1):
        later = [(at, senders) for at, senders in cycles(folder, index) if at > after]
        since = [at for k, (at, _) in enumerate(later) if all(holds(index, s) for _, s in later[k:])]
        times.append(since[0] - after if since else float("inf"))
    return max(times)


def only_itself(index):
    return {ADDRESSES[index - 1]}


def everyone(index):
    return set(ADDRESSES)


def test():
    membership = scenes.MEMBERSHIP
    with contextlib.ExitStack() as stack:
        runs, logs = {}, {}
        for tag in ("off", "back", "deaf", "hear"):
            logs[tag] = tempfile.mkdtemp(prefix="mcprobe-snooping-")
            stack.callback(shutil.rmtree, logs[tag], True)
            # Where a second command follows, five cycles keep the verdict
            # from coming before it.
            cycles_judged = "5" if tag in ("back", "hear") else "3"
            runs[tag] = stack.enter_context(simulated(tag, "--switch", "snooping", "--verdict", cycles_judged, "--json",
                                                      "--log", logs[tag], hosts=HOSTS))
        for run in runs.values():
            run.wait_started()
            run.wait_sends("h1 198.18.0.1", 2)
        runs["off"].send("querier off\n")
        runs["back"].send("querier off\n")
        runs["deaf"].send("deaf 2\n")
        runs["hear"].send("deaf 2\n")
        # Past the membership interval and two cycles, and a few seconds
        # more, well before the switch floods again (60 s after the last
        # query).
        time.sleep(membership + 2 * CYCLE + 4)
        runs["back"].send("querier on\n")
        runs["hear"].send("hear 2\n")
        docs = {}
        for tag, run in runs.items():
            status, docs[tag] = run.verdict()
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())
        check_off(docs["off"], logs["off"])
        check_back(docs["back"], logs["back"])
        check_deaf(docs["deaf"])
        check_hear(docs["hear"], logs["hear"])


def check_off(doc, folder):
    off = command_time(doc, "querier off")
    assert doc["status"] == 1, doc["verdict"]
    assert [h["state"] for h in doc["hosts"]] == ["isolated"] * HOSTS, [h["line"] for h in doc["hosts"]]
    assert all("as is every host" in h["line"] for h in doc["hosts"]), doc["hosts"][0]["line"]
    # The headline names the row of the README's table that fits.
    assert doc["verdict"].endswith("; every host hears only itself"), doc["verdict"]
    assert missing_pairs(doc) == {("h%d" % r, a) for r in range(1, HOSTS + 1) for a in ADDRESSES
                                  if a != ADDRESSES[r - 1]}, doc["missing"]
    shape_between(folder, off + scenes.MEMBERSHIP + 2 * CYCLE, doc["elapsed"], only_itself)
    # The verdict's cycles count from when the switch forgets the members.
    judged = doc["elapsed"] - off
    assert scenes.MEMBERSHIP <= judged <= scenes.MEMBERSHIP + 2 + 3 * CYCLE + 20, judged
    lost = first_change(folder, off, lambda index, senders: senders == only_itself(index))
    print("querier off at +%.1f s: every host lost every other %.1f s after it; %s" % (
        off, lost, doc["verdict"]), flush=True)


def check_back(doc, folder):
    off, on = command_time(doc, "querier off"), command_time(doc, "querier on")
    assert doc["status"] == 0, doc["verdict"]
    shape_between(folder, off + scenes.MEMBERSHIP + 2 * CYCLE, on, only_itself)
    shape_between(folder, on + 2 * CYCLE, doc["elapsed"], everyone)
    back = first_change(folder, on, lambda index, senders: senders == everyone(index))
    print("querier on at +%.1f s, %.1f s after it went off: every host hears every other %.1f s after it; %s" % (
        on, on - off, back, doc["verdict"]), flush=True)


def check_deaf(doc):
    deaf = command_time(doc, "deaf 2")
    assert doc["status"] == 1, doc["verdict"]
    assert [h["state"] for h in doc["hosts"]] == ["explained", "receive side", "explained"], \
        [h["line"] for h in doc["hosts"]]
    assert missing_pairs(doc) == {("h2", "198.18.0.1"), ("h2", "198.18.0.3")}, doc["missing"]
    assert host_names(doc["hosts"][1]["heard_by"]) == ["h1", "h2", "h3"], doc["hosts"][1]
    print("deaf 2 at +%.1f s: %s, verdict %.1f s after it" % (deaf, doc["verdict"], doc["elapsed"] - deaf),
          flush=True)


def check_hear(doc, folder):
    deaf, hear = command_time(doc, "deaf 2"), command_time(doc, "hear 2")
    assert doc["status"] == 0, doc["verdict"]
    shape_between(folder, deaf + scenes.MEMBERSHIP + 2 * CYCLE, hear,
                  lambda index: only_itself(index) if index == 2 else everyone(index))
    # h2 answers the next query, at most a query interval and a response
    # time away.
    shape_between(folder, hear + scenes.QUERY_INTERVAL + scenes.RESPONSE + 2 * CYCLE, doc["elapsed"],
                  everyone)
    back = first_change(folder, hear, lambda index, senders: senders == everyone(index))
    print("deaf 2, then hear 2 at +%.1f s: h2 hears every other %.1f s after it; %s" % (hear, back, doc["verdict"]),
          flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
