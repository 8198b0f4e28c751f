"""What the headless lab prints, on three simulated hosts, three labs at
once:

- mute 2, --verdict 3 --json: the document's version 3, every host referred
  to by name and address, in every key, a record for each pair with its state and counts,
  the hosts that miss a pair not "ok", and the command first in the
  timeline;
- mute 2, --verdict 8 --json, quit after three cycles: a verdict on what was
  seen, cut short, exit 1;
- drop-multicast on, --verdict 3 into a pipe: the text whole, its longest
  hint to its last word.
"""

import lab
from runs import simulated

HOSTS = 3
ADDRESSES = {"h%d" % i: "198.18.0.%d" % i for i in range(1, HOSTS + 1)}


def refs(doc):
    """Every reference to a host in the document."""
    found = [ref for h in doc["hosts"] for key in ("hears", "heard_by", "lossy_from", "hears_hosts", "heard_by_hosts",
                                                   "lossy_from_hosts", "not_heard_from", "not_heard_by")
             for ref in h[key]]
    found += [p[side] for key in ("pairs", "missing", "lossy") for p in doc[key] for side in ("receiver", "sender")]
    return found + [ref for o in doc["others"] for key in ("heard_by", "heard_by_hosts") for ref in o[key]]


def check_muted(doc, verdict_starts):
    assert doc["version"] == 3 and doc["verdict"].startswith(verdict_starts), doc["verdict"]
    assert refs(doc) and all(ADDRESSES[ref["name"]] == ref["address"] for ref in refs(doc)), refs(doc)
    pairs = {(p["receiver"]["name"], p["sender"]["name"]): p for p in doc["pairs"]}
    assert len(pairs) == HOSTS * HOSTS, pairs
    for (receiver, sender), record in pairs.items():
        cut = sender == "h2" and receiver != "h2"
        assert record["state"] == ("not heard" if cut else "heard"), record
        assert record["sends"] >= 2 and (record["greetings"] == 0) == cut, record
    assert [h["state"] for h in doc["hosts"]] == ["explained", "send side", "explained"], doc["hosts"]
    assert [h["windows"] for h in doc["hosts"]] == [False] * HOSTS, doc["hosts"]
    assert doc["hosts"][1]["not_heard_by"] == [{"name": n, "address": ADDRESSES[n]} for n in ("h1", "h3")]
    assert doc["timeline"][0]["text"].startswith("mute 2: "), doc["timeline"]


def test():
    runs = {"json": simulated("oj", "--verdict", "3", "--json", hosts=HOSTS, commands="mute 2\n"),
            "quit": simulated("oq", "--verdict", "8", "--json", hosts=HOSTS, commands="mute 2\n"),
            "text": simulated("ot", "--verdict", "3", hosts=HOSTS, commands="drop-multicast on\n")}
    try:
        quitting = runs["quit"]
        quitting.wait_started()
        # Four sends: three cycles complete, five short of the eight asked.
        quitting.wait_sends("h1 198.18.0.1", 4)
        quitting.send("quit\n")
        status, doc = runs["json"].verdict()
        assert status == doc["status"] == 1 and not doc["cut_short"], doc["verdict"]
        check_muted(doc, "not a full mesh: 2 of 9 pairs missing, 0 lossy; send side: h2")
        status, doc = quitting.verdict()
        assert status == doc["status"] == 1 and doc["cut_short"] and 3 <= doc["cycles_seen"] < 8, doc["verdict"]
        check_muted(doc, "cut short after %d of 8 cycles: not a full mesh" % doc["cycles_seen"])
        shown = runs["text"]
        status = shown.wait()
        printed = shown.stdout()
        assert status == 1, printed
        assert "if not, it is a link or VLAN problem" in printed, printed
        assert not any(line.endswith("~") for line in printed.splitlines()), printed
        assert "h1, h2, h3 do not hear each other" in printed, printed
        assert "verdict: not a full mesh: 6 of 9 pairs missing, 0 lossy; every host hears only itself" in printed, \
            printed
        print("mute 2: %s; quit: %s; drop-multicast on, into a pipe: %d lines, the longest %d characters" % (
            runs["json"].name, doc["verdict"], len(printed.splitlines()), max(map(len, printed.splitlines()))))
    finally:
        for run in runs.values():
            run.__exit__()


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
