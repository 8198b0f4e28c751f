"""The simulated lab as users run it, with real namespaces, the real probe
and a real tmux server: headless, a full mesh of 8 and of 32 hosts gives
exit 0, the verdict without a count of cycles gives a full mesh or names a
muted host as soon as it is known, and --log keeps each host's console, line
by line with the time it arrived, and the timeline.
"""

import os
import re
import shutil
import tempfile

import lab
from runs import CYCLE, addresses, missing_pairs, read_log, simulated


def test_full_mesh():
    for hosts in (8, 32):
        with simulated("m", "--verdict", "3", "--json", hosts=hosts) as run:
            status, doc = run.verdict()
        every = ["198.18.0.%d" % i for i in range(1, hosts + 1)]
        assert (status, doc["status"]) == (0, 0), "%d hosts: %s" % (hosts, doc["verdict"])
        assert doc["verdict"] == "full mesh: all %d hosts hear each other" % hosts, doc["verdict"]
        assert [h["state"] for h in doc["hosts"]] == ["ok"] * hosts, [h["line"] for h in doc["hosts"]]
        assert all(addresses(h["hears"]) == every for h in doc["hosts"]), doc["hosts"]
        assert (doc["missing"], doc["lossy"], doc["others"]) == ([], [], []), doc
        # Headless, the lab names no tmux server: it shows none.
        assert "lab %s: %d hosts\n" % (run.name, hosts) in run.err, run.err
        print("%d hosts: full mesh, verdict %.1f s after the start" % (hosts, doc["elapsed"]), flush=True)


def test_verdict_without_cycles():
    # As soon as it is known: a full mesh, and a muted host named, each
    # through the same JSON as a verdict of K cycles.
    cases = [("", 0, "full mesh: all 8 hosts hear each other", set()),
             ("mute 2\n", 1, "not a full mesh: 7 of 64 pairs missing, 0 lossy; send side: h2",
              {("h%d" % i, "198.18.0.2") for i in (1, 3, 4, 5, 6, 7, 8)})]
    for commands, want, verdict, missing in cases:
        with simulated("e", "--verdict", "--json", hosts=8, commands=commands) as run:
            status, doc = run.verdict()
        assert (status, doc["status"], doc["verdict"]) == (want, want, verdict), (status, doc["verdict"])
        assert missing_pairs(doc) == missing, doc["missing"]
        assert (doc["lossy"], doc["others"]) == ([], []), doc
        print("--verdict%s: exit %d, %.1f s after the start" % (" after " + commands.strip() if commands else "",
                                                                status, doc["elapsed"]), flush=True)


def test_log():
    folder = tempfile.mkdtemp(prefix="mcprobe-lablog-")
    try:
        with simulated("l", "--verdict", "3", "--json", "--log", folder, commands="drop 1 2\n") as run:
            status, doc = run.verdict()
        assert status == 1 and missing_pairs(doc) == {("h2", "198.18.0.1")}, doc["verdict"]
        assert {"001-h1.log", "002-h2.log", "003-h3.log", "timeline.log"} <= set(os.listdir(folder))
        for index in (1, 2, 3):
            path = os.path.join(folder, "%03d-h%d.log" % (index, index))
            log = read_log(path)
            times, texts = [t for t, _ in log], [text for _, text in log]
            assert times == sorted(times), path
            assert "Using UDP port 15, press any key to exit" in texts, texts
            # Times of arrival, not of writing: the sends lie a cycle apart.
            sends = [t for t, text in log if text == "Multicast sent to group 234.5.6.7"]
            assert len(sends) >= 2 and all(b - a > CYCLE - 1 for a, b in zip(sends, sends[1:])), sends
            heard = {a for a in ("198.18.0.1", "198.18.0.2", "198.18.0.3")
                     if 'Received packet from %s: "Hello World!"' % a in texts}
            assert heard == ({"198.18.0.2", "198.18.0.3"} if index == 2 else {"198.18.0.1", "198.18.0.2",
                                                                                "198.18.0.3"}), (path, heard)
            # The lab's own marker, with its escape shown as text.
            assert texts[-1] == "\\x1b[0mmcprobe-lab: ended, status 0", texts[-3:]
            assert all(ch.isprintable() for text in texts for ch in text), path
        with open(os.path.join(folder, "timeline.log")) as f:
            timeline = f.read()
        for text in ("drop 1 2: h2 no longer hears h1", "h2 does not hear h1"):
            assert re.search(r"^\d\d:\d\d:\d\d \(\+\d+:\d\d\) %s$" % re.escape(text), timeline, re.M), timeline
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test():
    test_full_mesh()
    test_verdict_without_cycles()
    test_log()


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
