"""A host whose group traffic leaves by its second link, as the lab makes it
with `wrong-route 2` (its route for 224.0.0.0/4 on eth1) or `uplink 2` (its
default route to an uplink host on eth1), both with its name on 127.0.1.1
only, given before the probes start:

    br0: h1 198.18.0.1   h2 198.18.0.2   h3 198.18.0.3
                         h2 eth1 198.19.0.2 -- up0 -- u 198.19.0.254

h2 greets from 198.19.0.2, a sender that matches no host and that only h2
hears, and nobody hears h2: the verdict says so, with the fix. `pin 2`,
given once the live matrix shows that line, pins h2's name to 198.18.0.2 in
its hosts file and starts its probe again: then a full mesh. Four labs at
once: each command alone, and each followed by the pin."""

import lab
from runs import missing_pairs, simulated

HOSTS = 3
LINE = "h2: greets from 198.19.0.2, not from its own 198.18.0.2"


def test():
    commands = ("wrong-route 2", "uplink 2")
    runs = {}
    try:
        for command in commands:
            for pinned in (False, True):
                # Five cycles leave time for the live matrix to show the
                # shape before the verdict would come.
                runs[command, pinned] = simulated("r%d%d" % (commands.index(command), pinned), "--verdict",
                                                  "5" if pinned else "3", "--json", hosts=HOSTS,
                                                  commands=command + "\n")
        for (command, pinned), run in runs.items():
            run.wait_started()
            if pinned:
                run.wait_for("matrix", lambda text: LINE in text)
                run.send("pin 2\n")
        docs = {key: run.verdict() for key, run in runs.items()}
        for key, run in runs.items():
            assert run.leftovers() == [], (key, run.leftovers())
    finally:
        for run in runs.values():
            run.__exit__()
    for (command, pinned), (status, doc) in docs.items():
        said = "%s%s: %s" % (command, ", then pin 2" if pinned else "", doc["verdict"])
        assert status == doc["status"], said
        if pinned:
            assert status == 0 and doc["others"] == [], (said, doc["others"])
            print(said, flush=True)
            continue
        assert status == 1, said
        assert [h["state"] for h in doc["hosts"]] == ["explained", "isolated", "explained"], \
            [h["line"] for h in doc["hosts"]]
        assert doc["hosts"][1]["line"].startswith(LINE[4:]) and "/etc/hosts" in doc["hosts"][1]["line"], \
            doc["hosts"][1]["line"]
        h2 = [{"name": "h2", "address": "198.18.0.2"}]
        assert doc["others"] == [{"address": "198.19.0.2", "heard_by": h2, "heard_by_hosts": h2}], doc["others"]
        assert missing_pairs(doc) == {("h1", "198.18.0.2"), ("h3", "198.18.0.2"), ("h2", "198.18.0.1"),
                                      ("h2", "198.18.0.2"), ("h2", "198.18.0.3")}, doc["missing"]
        print(said, flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
