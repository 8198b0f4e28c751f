"""Soaks of the simulated lab, headless, three labs at once so that the
longest sets the wall time:

- a 2-minute soak where the bridge drops every third greeting from h1 to
  h2 (nft's numgen): that pair's loss is within 5 points of 33%, its
  episodes are in the JSON, the exit status is 1, and the same verdict
  comes out as CSV, JUnit XML and Markdown, each read by a real parser;
- a short healthy soak exits 0 with every pair's loss 0;
- the querier leaving mid-soak (--querier-leaves): each pair's first
  episode starts within 2 cycles of the switch forgetting its members, as
  the switch's own table (bridge mdb) shows it, and goes on to the end."""

import csv
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import lab
from runs import CYCLE, Run

HOSTS = 3
LOSSY = ("h2", "198.18.0.1")
# Every third greeting on the bridge from h1's port to h2's.
EVERY_THIRD = """table bridge mcprobe_test_loss {
 chain forward {
  type filter hook forward priority 0;
  iifname "%s" oifname "%s" udp dport 15 numgen inc mod 3 0 drop
 }
}
"""


class Soak(Run):
    """A headless soak of the lab's own name, in JSON and any other
    formats given, into files named `out` with each format's ending."""

    def __init__(self, tag, out, *formats_and_args):
        self.output = out
        several = formats_and_args.count("--format") > 0
        args = ["--format", "json", "--output", out if several else out + ".json"] + list(formats_and_args)
        super().__init__("sk%d%s" % (os.getpid(), tag), "--probe", lab.probe_program(), "--hosts", str(HOSTS), *args,
                         stdin=subprocess.DEVNULL)

    def wait_bridge(self):
        """Until the lab has put h2 on its bridge."""
        lab.within(60, "lab %s's bridge" % self.name, lambda: lab.run(
            "ip", "-n", self.names.bridge, "link", "show", self.names.port(2), check=False).returncode == 0,
            interval=0.1)

    def finish(self, seconds):
        status = self.wait(seconds)
        assert status in (0, 1, 2), "lab %s ended %d: %s" % (self.name, status, self.stderr())
        with open(self.output + ".json") as f:
            return status, json.load(f)


def pairs(doc):
    return {(p["receiver"]["name"], p["sender"]["address"]): p for p in doc["soak"]["pairs"]}


def when(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def forgotten(soak, after, found, stop):
    """Polls the switch's group table: found gets the first time after
    `after` at which it holds no port for the group, having held some."""
    held = False
    while not stop.is_set():
        shown = lab.run("bridge", "-n", soak.names.bridge, "mdb", "show", "dev", "br0", check=False).stdout
        ports = "234.5.6.7" in shown
        held = held or ports
        if held and not ports and time.time() > after:
            found.append(time.time())
            return
        time.sleep(0.2)


def check_lossy(status, doc, out):
    loss = pairs(doc)[LOSSY]
    assert status == doc["status"] == 1, (status, doc["verdict"])
    assert abs(loss["loss"] - 100 / 3) <= 5, loss
    assert loss["expected"] >= 30 and loss["episodes"] and loss["episodes_total"] == len(loss["episodes"]), loss
    assert all(e["lost"] == 1 and e["end"] for e in loss["episodes"][:-1]), loss["episodes"]
    # A loaded machine's bridge loses a greeting in some tens of thousands
    # (3 in 98,000 over a 20-minute soak of 16 hosts): the other pairs may
    # lose one, and no more.
    others = [p for key, p in pairs(doc).items() if key != LOSSY]
    assert all(p["lost"] <= 1 and p["expected"] >= 30 for p in others), others
    print("every third dropped: %s lost %d of %d (%.1f%%), %d episodes; exit 1" % (
        "h2 from h1", loss["lost"], loss["expected"], loss["loss"], loss["episodes_total"]), flush=True)

    with open(out + ".csv", newline="") as f:
        rows = {(r["receiver"], r["sender_address"]): r for r in csv.DictReader(f)}
    assert len(rows) == HOSTS * HOSTS, rows
    assert (rows[LOSSY]["lost"], rows[LOSSY]["expected"], rows[LOSSY]["passed"]) == (
        str(loss["lost"]), str(loss["expected"]), "no"), rows[LOSSY]
    assert all(r["passed"] == "yes" and r["lost"] == "0" for key, r in rows.items() if key != LOSSY), rows

    # As CI systems read JUnit: the suites' counts, then each case, a
    # failure by its element and message.
    root = ET.parse(out + ".xml").getroot()
    assert root.tag == "testsuites" and (root.get("tests"), root.get("failures"), root.get("errors")) == (
        str(HOSTS * HOSTS), "1", "0"), root.attrib
    cases = root.findall("./testsuite/testcase")
    failed = [(c.get("classname"), c.get("name"), c.find("failure")) for c in cases if c.find("failure") is not None]
    assert len(cases) == HOSTS * HOSTS and len(failed) == 1, [c.attrib for c in cases]
    classname, name, failure = failed[0]
    assert (classname, name) == ("mcprobe-lab.h2", "h2 hears h1 (198.18.0.1)"), failed
    assert failure.get("message") == "lost %d of %d greetings (%s%%)" % (loss["lost"], loss["expected"], loss["loss"])
    assert len(failure.text.strip().split("\n")) == len(loss["episodes"]), failure.text

    with open(out + ".md") as f:
        text = f.read()
    table = [line for line in text.split("\n") if line.startswith("| 2 h2 |")]
    assert table == ["| 2 h2 | 198.18.0.2 | ~ %s%% | + | + |" % loss["loss"]] or \
        table == ["| 2 h2 | 198.18.0.2 | + %s%% | + | + |" % loss["loss"]], table
    assert doc["verdict"].replace("|", "\\|") in text, text


def check_healthy(status, doc):
    assert status == doc["status"] == 0, (status, doc["verdict"])
    assert all(p["lost"] == 0 and p["expected"] >= 5 and p["passed"] for p in pairs(doc).values()), doc["soak"]
    print("healthy: exit 0, %s" % doc["verdict"], flush=True)


def check_querier(status, doc, forgot, leaves):
    assert forgot, "the switch never forgot its members"
    assert status == doc["status"] == 1, (status, doc["verdict"])
    for (receiver, sender), p in pairs(doc).items():
        if receiver == "h%s" % sender.rsplit(".", 1)[1]:
            # A host hears its own greetings without the switch.
            assert p["lost"] == 0, p
            continue
        first = p["episodes"][0]
        assert abs(when(first["start"]) - forgot[0]) <= 2 * CYCLE, (first, forgot)
        assert first["end"] is None and len(p["episodes"]) == 1, p["episodes"]
    print("querier gone at +%d s: the switch forgot its members %.1f s later; every pair's loss began within "
          "2 cycles of it" % (leaves, forgot[0] - leaves - when(doc["soak"]["started"])), flush=True)


def test_soaks():
    leaves = 10
    stop, forgot = threading.Event(), []
    folder = tempfile.mkdtemp(prefix="mcprobe-soakout-")
    out = os.path.join(folder, "out")
    try:
        with Soak("l", out, "--format", "csv", "--format", "junit", "--format", "markdown", "--soak", "2m") as lossy, \
                Soak("h", os.path.join(folder, "healthy"), "--soak", "30") as healthy, \
                Soak("q", os.path.join(folder, "querier"), "--switch", "snooping", "--querier-leaves", str(leaves),
                     "--soak", "55") as querier:
            lossy.wait_bridge()
            rules = os.path.join(folder, "loss.nft")
            with open(rules, "w") as f:
                f.write(EVERY_THIRD % (lossy.names.port(1), lossy.names.port(2)))
            lab.run("ip", "netns", "exec", lossy.names.bridge, "nft", "-f", rules)
            querier.wait_bridge()
            poll = threading.Thread(target=forgotten, args=(querier, time.time() + leaves, forgot, stop))
            poll.start()
            check_healthy(*healthy.finish(120))
            check_querier(*querier.finish(120), forgot, leaves)
            check_lossy(*lossy.finish(240), out)
    finally:
        stop.set()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft", "bridge")
    lab.main_all(globals())
