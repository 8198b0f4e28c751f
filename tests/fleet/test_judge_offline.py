"""The judge offline:

- the lab's own --log folder, read back: three simulated hosts, h2 dropping
  h1's greetings from the start; the judge finds in the folder the verdict
  the live lab gave, and gives it in the formats the live lab has;
- a lab of 1,100 consoles, made up here as a clush stream: eleven islands
  of a hundred hosts that hear only each other, one host of them silent,
  and a hundred expected hosts beyond them that sent nothing: every
  expected host has a row, and the ones that sent nothing give no data.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import consoles
import lab
from runs import missing_pairs, simulated


def judge(*args):
    done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--json", *args], capture_output=True,
                          text=True, cwd=lab.SOURCE, timeout=300)
    assert done.stdout.startswith("{"), done.stderr
    return done.returncode, json.loads(done.stdout)


def missing(doc):
    return sorted(missing_pairs(doc))


def test_lab_log_read_back():
    folder = tempfile.mkdtemp(prefix="fl-judge-log-")
    try:
        logs = os.path.join(folder, "logs")
        # Waiting on its standard input when it starts, so that it acts
        # before any probe starts; the input stays open, as a user's would.
        with simulated("log", "--verdict", "3", "--json", "--log", logs, commands="drop 1 2\n") as run:
            proc = run.proc
            run.finish(120)
        live = json.loads(run.out)
        assert proc.returncode == 1 and missing(live) == [("h2", "198.18.0.1")], (live["verdict"], live["timeline"])
        status, doc = judge("--verdict", "3", logs)
        assert (status, doc["verdict"]) == (proc.returncode, live["verdict"]), doc["verdict"]
        assert missing(doc) == missing(live), doc
        # The judge's other formats come from the live lab's own registry.
        junit = os.path.join(folder, "verdict.xml")
        subprocess.run([sys.executable, "-m", "netlab", "judge", "--verdict", "3", "--format", "junit", "--output",
                        junit, logs], capture_output=True, cwd=lab.SOURCE, timeout=300)
        failed = [case.get("name") for case in ET.parse(junit).iter("testcase") if case.find("failure") is not None]
        assert failed == ["h2 hears h1 (198.18.0.1)"], failed
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_1100_consoles():
    islands, size, beyond = 11, 100, 100
    hosts = islands * size
    silent = 5
    folder = tempfile.mkdtemp(prefix="fl-judge-1100-")
    try:
        made = consoles.consoles(hosts, cycles=5, heard=lambda r, s: r // size == s // size)
        made[silent] = []
        stream = os.path.join(folder, "stream")
        consoles.write_stream(stream, made)
        expected = os.path.join(folder, "hosts")
        with open(expected, "w") as f:
            f.write("".join(consoles.name(i) + "\n" for i in range(hosts + beyond)))
        status, doc = judge("--verdict", "3", "--hosts-file", expected, stream)
        assert status == 2 and len(doc["hosts"]) == hosts + beyond, (status, len(doc["hosts"]))
        dead = {h["name"] for h in doc["hosts"] if h["state"] == "no data"}
        assert dead == {consoles.name(i) for i in [silent] + list(range(hosts, hosts + beyond))}, sorted(dead)[:5]
        heard = {h["name"]: len(h["hears"]) for h in doc["hosts"] if h["name"] not in dead}
        assert set(heard.values()) <= {size, size - 1}, set(heard.values())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    lab.require_lab("tmux")
    lab.main_all(globals())
