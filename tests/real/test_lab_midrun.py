"""A network command given to the simulated lab mid-run, after the probes
have shown cycles under what came before, restarts the verdict's window:
`--verdict 3` then judges only what came after it, three drains on. A fault
lifted mid-run gives a full mesh, which a window over the earlier cycles
would not; a fault applied mid-run gives its shape; and either way the
verdict comes no sooner than two whole cycles after the command, and within
the lab's own deadline of it."""

import lab
from runs import CYCLE, missing_pairs, simulated

HOSTS = 4

# (a command at the start, the command mid-run, the states of the verdict
# where not "ok")
CASES = [
    ("cut 2", "join 2", {}),
    ("block 2", "unblock 2", {}),
    ("split", "heal", {}),
    ("", "block 2", {2: "sends fail"}),
]


def test():
    for first, then, states in CASES:
        with simulated("r", "--verdict", "3", "--json", hosts=HOSTS, commands=first and first + "\n") as run:
            run.wait_started()
            # Two cycles under what came first: h1 is never the one at fault.
            run.wait_sends("h1 198.18.0.1", 2)
            run.send(then + "\n")
            status, doc = run.verdict()
        said = "%s, then %s: %s" % (first or "nothing", then, doc["verdict"])
        assert (status, doc["status"]) == ((1, 1) if states else (0, 0)), said
        # The others miss their pairs with the host at fault, which its line
        # explains.
        assert [h["state"] for h in doc["hosts"]] == [states.get(h, "explained" if states else "ok")
                                                      for h in range(1, HOSTS + 1)], \
            (said, [h["line"] for h in doc["hosts"]])
        if states:
            assert missing_pairs(doc) == {("h%d" % r, "198.18.0.%d" % s) for r in range(1, HOSTS + 1)
                                          for s in range(1, HOSTS + 1) if 2 in (r, s)}, (said, doc["missing"])
        assert doc["lossy"] == [], (said, doc["lossy"])
        entry = [e for e in doc["timeline"] if e["text"].startswith(then + ": ")]
        assert len(entry) == 1, doc["timeline"]
        # Only cycles after the command are judged; the lab's own deadline
        # (K cycles and 20 s) bounds the wait, whatever the machine's load.
        judged = doc["elapsed"] - entry[0]["since"]
        assert 2 * CYCLE <= judged <= 3 * CYCLE + 20, "%s: the verdict came %.1f s after the command" % (said, judged)
        print("%s, then %s at +%.1f s: %s, verdict %.1f s after it" % (
            first or "nothing", then, entry[0]["since"], doc["verdict"], judged), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
