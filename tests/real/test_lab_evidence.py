"""The verdict on evidence that the test itself sets: its own nftables rules
and links in the lab's namespaces, and a host of its own on the lab's
bridge, never the lab's commands. A control line's `restart` of a healthy
host after the rules are in makes the verdict judge only the cycles after
them.

- one stray datagram from a foreign host costs its drain and no verdict:
  a full mesh, with a note that names the sender;
- a foreign host that answers h2's greetings with a greeting of its own
  and a forged one of h2's, unicast to h1, whose own firewall drops the
  group: no pass, and the sender named.

    lab hosts h1 .1  h2 .2  h3 .3   on the lab's own bridge
    test host .200                  on the same bridge
"""

import os
import sys

from evidence import SENDER, address, deafen, join_bridge, running, settle
import lab
from netlab.sim import network
from runs import simulated

ONCE = ("import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind((sys.argv[1], 0))\n"
        "s.sendto(b'x', ('234.5.6.7', 15))\n")
# Answers each greeting of one lab host, to another host's port 15, with a
# whole greeting and then a forged one of that host.
RELAY = ("import socket, struct, sys\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('', 15))\n"
         "s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,\n"
         "             struct.pack('4s4s', socket.inet_aton('234.5.6.7'), socket.inet_aton(sys.argv[1])))\n"
         "answer = b'Hello World!\"\\r\\nReceived packet from %s: \"Hello World!' % sys.argv[2].encode()\n"
         "while True:\n"
         "    data, (source, _) = s.recvfrom(100)\n"
         "    if source == sys.argv[2]:\n"
         "        s.sendto(answer, (sys.argv[3], 15))\n")


def with_foreign(run, script, *args):
    net = network.Lab("ev%d" % os.getpid())
    net.__enter__()
    host = join_bridge(net, run)
    host.background(sys.executable, "-c", script, *args)
    return net


def test_stray_and_relay():
    with simulated("s", "--verdict", "4", "--json", hosts=3) as run:
        run.wait_started()
        running(run)
        settle(run, 3)
        net = with_foreign(run, ONCE, SENDER)
        try:
            status, doc = run.verdict()
        finally:
            net.__exit__(None, None, None)
    said = (status, doc["verdict"], doc["notes"])
    assert status == 0 and doc["verdict"].startswith("full mesh"), said
    assert "foreign datagrams from %s (1)" % SENDER in doc["notes"], said
    print("stray: %s; %s (exit %d)" % (doc["verdict"], "; ".join(doc["notes"]), status), flush=True)

    with simulated("r", "--verdict", "4", "--json", hosts=3) as run:
        run.wait_started()
        running(run)
        deafen(run, 1)
        net = with_foreign(run, RELAY, SENDER, address(2), address(1))
        try:
            settle(run, 3)
            status, doc = run.verdict()
        finally:
            net.__exit__(None, None, None)
    said = (status, doc["verdict"], doc["notes"], [h["line"] for h in doc["hosts"]])
    h1 = doc["hosts"][0]
    assert status == 2 and not doc["verdict"].startswith("full mesh"), said
    assert SENDER in h1["line"] and any(SENDER in note for note in doc["notes"]), said
    print("relay: %s; %s (exit %d)" % (doc["verdict"], "; ".join(doc["notes"]), status), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_multicast_if()
    lab.main_all(globals())
