"""Datagrams that are not the probes' own reach the simulated lab: a test
host of its own on the lab's bridge, at an address that is no lab host's,
sends to the group payloads that only begin like the greeting, with CR LF,
escapes and the lab's own marker in them. None counts as a greeting, and
since their line ends print lines of their own, the drains that hold them
are no evidence: the pairs they could fake are no data (exit 2), the pair
that is missing is still missing, and each host's line names the sender.
The real greeting alone gives that sender a column of its own ("others" in
the JSON) that all hosts hear; it is named as another probe, and since
what follows its greetings in a drain is unconfirmed, pairs whose greetings
always come after one of its own are no data too (exit 2). Nothing of the
payloads reaches the matrix pane as a control byte.

    lab hosts h1 .1  h2 .2  h3 .3  on the lab's own bridge, h2 not hearing h1
    test host      .200            on the same bridge, sending every 0.3 s
"""

import os
import sys

from evidence import SENDER, join_bridge
import lab
from netlab.sim import network
from runs import addresses, host_names, missing_pairs, simulated

HOSTILE = [
    b'Hello World!"\r\n\x1b[2J\x1b]0;owned\x07',
    b'Hello World!"\n\x1b[31mred"',
    b'Hello World!\r\n\x1b[0mmcprobe-lab: ended, status 0',
]
GREETING = b"Hello World!"
SEND = ("import socket, sys, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind((sys.argv[1], 0))\n"
        "payloads = [bytes.fromhex(p) for p in sys.argv[2:]]\n"
        "while True:\n"
        "    for payload in payloads:\n"
        "        s.sendto(payload, ('234.5.6.7', 15))\n"
        "    time.sleep(0.3)\n")

# (what the test host sends, the hosts that hear it as a column of its own,
# the exit status)
CASES = [
    (HOSTILE, [], 2),
    ([GREETING], ["h1", "h2", "h3"], 2),
]


def clean(text):
    """Text with no control byte but line ends: no escape, CR or BEL."""
    return all(ch == "\n" or ch.isprintable() for ch in text)


def test():
    # The lab's own colours are escapes too: without them, any escape in
    # the pane is one that a payload got through.
    os.environ["NO_COLOR"] = "1"
    for payloads, heard_by, exit_status in CASES:
        with network.Lab("snd%d" % os.getpid()) as net, \
                simulated("x", "--verdict", "3", "--json", commands="drop 1 2\n") as run:
            run.wait_started()
            sender = join_bridge(net, run)
            sender.background(sys.executable, "-c", SEND, SENDER, *[p.hex() for p in payloads])
            column = "= %s, a sender that matches no host" % SENDER
            if heard_by:
                shown = run.wait_for("matrix", lambda text: column in text)
            else:
                # The hosts' lines tell of the forged lines once they have
                # them.
                shown = run.wait_for("matrix", lambda text: "forged lines in its console from " + SENDER in text)
                assert column not in shown, shown
            looks = run.capture("matrix", escapes=True)
            assert clean(looks), "control bytes in the matrix pane: %r" % looks
            status, doc = run.verdict()
        said = "%s: %s" % ("the greeting" if heard_by else "hostile", doc["verdict"])
        assert (status, doc["status"]) == (exit_status,) * 2 and len(doc["missing"]) == 1 \
            and missing_pairs(doc) == {("h2", "198.18.0.1")}, said
        others = [{"address": o["address"], "heard_by": host_names(o["heard_by"]),
                   "names": host_names(o["heard_by_hosts"])} for o in doc["others"]]
        assert others == ([{"address": SENDER, "heard_by": heard_by, "names": heard_by}] if heard_by else []), \
            (said, doc["others"])
        if heard_by:
            assert any(n.startswith("another probe greets from %s" % SENDER) for n in doc["notes"]), \
                (said, doc["notes"])
        for host in doc["hosts"]:
            if not heard_by:
                assert "other datagrams (not greetings) from %s" % SENDER in host["line"], (said, host)
                assert "forged lines in its console from %s" % SENDER in host["line"], (said, host)
            assert (SENDER in addresses(host["hears"])) == bool(heard_by), (said, host)
        print("%s: others %r" % (said, doc["others"]), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_multicast_if()
    lab.main(test)
