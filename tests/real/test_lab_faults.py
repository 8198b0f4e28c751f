"""Each of the simulated lab's faults, given on standard input before the
probes start, gives its own shape in the verdict of `--verdict 3 --json`,
exactly the pairs it takes away, and exit 1. How soon it comes is the
bench's to measure (bench/RESULTS.md): here it is only printed."""

import lab
from runs import missing_pairs, simulated

HOSTS = 8


def address(index):
    return "198.18.0.%d" % index


# (the command, the hosts' states where not "ok" or "explained" (a missing
# pair that another host's line explains), whether the pair of receiver r
# and sender s is missing, how the verdict line names the shape)
CASES = [
    ("block 2", {2: "sends fail"}, lambda r, s: 2 in (r, s), "sends fail: h2"),
    ("cut 2", {2: "isolated"}, lambda r, s: (r == 2) != (s == 2), "isolated: h2"),
    ("deafen 2", {2: "receive side"}, lambda r, s: r == 2 and s != 2, "receive side: h2"),
    ("mute 2", {2: "send side"}, lambda r, s: s == 2 and r != 2, "send side: h2"),
    ("drop 2 3", {2: "missing pairs", 3: "missing pairs"}, lambda r, s: (r, s) == (3, 2), "missing pairs: h2, h3"),
    ("split", {h: "partition" for h in range(1, HOSTS + 1)}, lambda r, s: (r <= HOSTS // 2) != (s <= HOSTS // 2),
     "partition: h1, h2, h3, h4, h5, h6, h7, h8"),
]


def test():
    for command, states, missing, shape in CASES:
        with simulated("f", "--verdict", "3", "--json", hosts=HOSTS, commands=command + "\n") as run:
            status, doc = run.verdict()
        said = "%s: %s" % (command, doc["verdict"])
        assert (status, doc["status"]) == (1, 1), said
        hosts = range(1, HOSTS + 1)
        others = {h: "explained" if any(missing(h, s) or missing(s, h) for s in hosts) else "ok" for h in hosts}
        assert [h["state"] for h in doc["hosts"]] == [states.get(h, others[h]) for h in hosts], \
            (command, [h["line"] for h in doc["hosts"]])
        expected = {("h%d" % r, address(s)) for r in range(1, HOSTS + 1) for s in range(1, HOSTS + 1)
                    if missing(r, s)}
        assert missing_pairs(doc) == expected, (command, doc["missing"])
        assert doc["lossy"] == [] and doc["others"] == [], said
        assert doc["verdict"] == "not a full mesh: %d of %d pairs missing, 0 lossy; %s" % (
            len(expected), HOSTS * HOSTS, shape), said
        entry = doc["timeline"][0]
        assert entry["text"].startswith(command + ": "), doc["timeline"]
        print("%s: %s, verdict %.1f s after the start (the command at +%.1f s)" % (
            command, shape, doc["elapsed"], entry["since"]), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
