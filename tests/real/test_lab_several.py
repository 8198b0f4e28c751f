"""Faults that the test itself makes with its own nftables rules and links
in the lab's namespaces, never with the lab's commands (see
test_lab_evidence): four at once, each named on its own line and no
healthy host blamed; and a pair that loses every second greeting, which the
verdict without a count of cycles calls lossy, not a full mesh.

    lab hosts h1 .1 ... h8 .8   on the lab's own bridge
"""

from evidence import block, cut, deafen, drop, running, settle
import lab
from runs import simulated


def test_four_faults():
    with simulated("4", "--verdict", "4", "--json", hosts=8) as run:
        run.wait_started()
        # In before the lab can have judged a cycle, so that however late
        # a loaded machine reads the panes, no verdict comes before them.
        cut(run, 3)
        deafen(run, 2)
        block(run, 7)
        drop(run, 1, 8)
        running(run)
        settle(run, 4)
        status, doc = run.verdict()
    states = {h["name"]: h["state"] for h in doc["hosts"]}
    lines = {h["name"]: h["line"] for h in doc["hosts"]}
    said = (doc["verdict"], states, lines)
    assert status == 1, said
    assert (states["h3"], states["h2"], states["h7"]) == ("isolated", "receive side", "sends fail"), said
    assert "does not hear h1" in lines["h8"] and "is not heard by h8" in lines["h1"], said
    assert all(states[h] == "explained" for h in ("h4", "h5", "h6")), said
    print("four faults: %s (exit %d)" % (doc["verdict"], status), flush=True)


def test_quick_verdict_and_periodic_loss():
    with simulated("q", "--verdict", "--json", hosts=4) as run:
        run.wait_started()
        drop(run, 2, 1, every=2)
        running(run)
        settle(run, 4)
        status, doc = run.verdict()
    states = {h["name"]: h["state"] for h in doc["hosts"]}
    said = (doc["verdict"], states)
    assert status == 1 and states["h1"] == "lossy", said
    print("every second lost: %s (exit %d, %.1f s)" % (doc["verdict"], status, doc["elapsed"]), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_multicast_if()
    lab.main_all(globals())
