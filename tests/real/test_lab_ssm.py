"""Source-specific joins in the lab (`--group 232.1.1.1 --source-specific`:
every host joins (S, 232.1.1.1) for each host's address S, its own
included), at a quarter-second cycle, four labs at once, each given to a
headless verdict:

    br0: h1 .0.1  h2 .0.2  h3 .0.3  h4 .0.4   each joined to all four
                                               sources (h3 to some, below)

- `mute 2` on a plain switch: h2's column is missing and named, exit 1;
- `--only-sources 3=1-2`: h3 joined (h1, G) and (h2, G) alone and hears
  just those; its pairs with h3 and h4 are marked not joined, not missing,
  and the verdict is the mesh of the sources joined, exit 0; the judge,
  given its logs, reads the same from the consoles' bytes;
- `--switch snooping`: the bridge keeps an entry per port and source
  (bridge mdb show), forwards by them, and the mesh is full;
- `--switch snooping` with `deaf 2`: h2 stops answering the querier, the
  switch forgets its joins, and h2 is named receive side;
- a soak with `--only-sources 3=1-2`: the pairs h3 did not join are not
  counted, and no pair lost a greeting;
- IPv6 (ff35::1, each host's 2001:db8::N) behind the snooping switch, MLDv2
  joins by source, with `mute 2`: h2's column is missing and named."""

import json
import shutil
import subprocess
import sys
import tempfile

import lab
from runs import SCRIPT, host_names, missing_pairs, simulated

HOSTS = 4
ADDRESSES = ["198.18.0.%d" % i for i in range(1, HOSTS + 1)]
SSM = ("--group", "232.1.1.1", "--port", "5000", "--interval", "0.25", "--source-specific", "--verdict", "--json")

# The same in IPv6, MLDv2 joins of each host's 2001:db8::N.
SSM6 = ("--group", "ff35::1") + SSM[2:]
ADDRESSES6 = ["2001:db8::%d" % i for i in range(1, HOSTS + 1)]


def pairs(doc, key):
    return {(p["receiver"]["name"], p["sender"]["address"]) for p in doc[key]}


def mdb_sources(run):
    """The (port, source) entries of the snooping bridge for the group."""
    shown = lab.run("bridge", "-n", run.names.bridge, "mdb", "show").stdout
    lines = [line.split() for line in shown.split("\n")]
    return {(words[words.index("port") + 1], words[words.index("src") + 1]) for words in lines
            if "src" in words and "232.1.1.1" in words}


def judged(logs):
    """The judge's JSON on a lab's --log folder, as for the lab's traffic."""
    done = subprocess.run([sys.executable, SCRIPT, "judge", "--group", "232.1.1.1", "--port", "5000", "--interval",
                           "0.25", "--json", logs], capture_output=True, text=True, timeout=60)
    return done.returncode, json.loads(done.stdout)


def test_source_specific_meshes():
    every = {("v%d" % i, a) for i in range(1, HOSTS + 1) for a in ADDRESSES}
    logs = tempfile.mkdtemp(prefix="mcprobe-ssm-")
    try:
        docs = meshes(every, logs)
        docs["judged"] = judged(logs)
    finally:
        shutil.rmtree(logs, ignore_errors=True)
    check(docs)


def meshes(every, logs):
    with simulated("mu", *SSM, hosts=HOSTS, commands="mute 2\n") as mute, \
            simulated("on", *SSM, "--only-sources", "3=1-2", "--log", logs, hosts=HOSTS) as only, \
            simulated("sn", *SSM, "--switch", "snooping", hosts=HOSTS) as snooping, \
            simulated("df", *SSM[:-2], "--verdict", "40", "--json", "--switch", "snooping", hosts=HOSTS) as deaf, \
            simulated("sk", *SSM[:-2], "--only-sources", "3=1-2", "--soak", "12s", "--json", hosts=HOSTS) as soak, \
            simulated("v6", *SSM6, "--switch", "snooping", hosts=HOSTS, commands="mute 2\n") as six:
        for run in (mute, only, snooping, deaf, soak, six):
            run.wait_started()
        lab.within(30, "the bridge's entries by source", lambda: mdb_sources(snooping) == every, interval=0.5)
        # Each join of a source sends reports of its own, again within a
        # second or two: deaf once they are over (the verdict of 40 cycles
        # keeps the lab running), so that every entry of h2's was last
        # refreshed by one answer to a query, and lapses at once, one
        # membership interval later.
        deaf.wait_for("h2 198.18.0.2", lambda text: text.count("Multicast sent to group 232.1.1.1") >= 12,
                      history=True)
        deaf.send("deaf 2\n")
        docs = {}
        for tag, run in (("mute", mute), ("only", only), ("snooping", snooping), ("deaf", deaf), ("soak", soak),
                         ("six", six)):
            status, docs[tag] = run.verdict(120)
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())
            print("%s: %s" % (tag, docs[tag]["verdict"]), flush=True)
    return docs


def check(docs):
    doc = docs["mute"]
    assert doc["status"] == 1 and doc["verdict"].endswith("; send side: h2"), doc["verdict"]
    assert missing_pairs(doc) == {("h%d" % r, ADDRESSES[1]) for r in (1, 3, 4)}, doc["missing"]
    assert doc["not_joined"] == [], doc["not_joined"]

    doc = docs["only"]
    lines = {h["name"]: (h["state"], h["line"]) for h in doc["hosts"]}
    assert doc["status"] == 0 and doc["verdict"].startswith("full mesh of the sources joined"), doc["verdict"]
    assert lines["h3"] == ("some sources not joined", "joined 232.1.1.1 from h1, h2 only: does not hear h3, h4, "
                           "whose sources it did not join"), lines
    assert pairs(doc, "not_joined") == {("h3", ADDRESSES[2]), ("h3", ADDRESSES[3])} and doc["missing"] == [], doc
    assert [lines[h][0] for h in ("h1", "h2", "h4")] == ["ok"] * 3, lines
    status, judged_doc = docs["judged"]
    assert (status, judged_doc["verdict"]) == (0, doc["verdict"]), (status, judged_doc["verdict"])
    assert pairs(judged_doc, "not_joined") == pairs(doc, "not_joined"), judged_doc["not_joined"]

    assert docs["snooping"]["status"] == 0 and docs["snooping"]["verdict"].startswith("full mesh: all 4"), \
        docs["snooping"]["verdict"]

    doc = docs["deaf"]
    assert doc["status"] == 1, doc["verdict"]
    assert [h["state"] for h in doc["hosts"]] == ["explained", "receive side", "explained", "explained"], \
        [h["line"] for h in doc["hosts"]]
    assert missing_pairs(doc) == {("h2", a) for a in ADDRESSES if a != ADDRESSES[1]}, doc["missing"]
    assert host_names(doc["hosts"][1]["heard_by"]) == ["h1", "h2", "h3", "h4"], doc["hosts"][1]

    doc = docs["six"]
    assert doc["status"] == 1 and doc["verdict"].endswith("; send side: h2"), doc["verdict"]
    assert missing_pairs(doc) == {("h%d" % r, ADDRESSES6[1]) for r in (1, 3, 4)}, doc["missing"]

    doc = docs["soak"]
    assert doc["status"] == 0 and "no pair lost a greeting" in doc["verdict"], doc["verdict"]
    assert pairs(doc, "not_joined") == {("h3", ADDRESSES[2]), ("h3", ADDRESSES[3])}, doc["not_joined"]


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_group_probe()
    lab.main_all(globals())
