"""Datagrams that are not the probes' own reach the simulated lab: a test
host of its own on the lab's bridge, at an address that is no lab host's,
sends to the group payloads that only begin like the greeting, with CR LF,
escapes and the lab's own marker in them. None counts as a greeting: that
sender gets no column of its own ("others" in the JSON) until it sends the
real greeting, and then one that all hosts hear; and nothing of the
payloads reaches the matrix pane as a control byte.

    lab hosts h1 .1  h2 .2  h3 .3  on the lab's own bridge, h2 not hearing h1
    test host      .200            on the same bridge, sending every 0.3 s
"""

import os
import sys

import lab
import netlab
from test_lab import Run

SENDER = "198.18.0.200"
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

# (what the test host sends, the hosts that hear it as a column of its own)
CASES = [
    (HOSTILE, []),
    (HOSTILE + [GREETING], ["h1", "h2", "h3"]),
]


def join_bridge(net, run):
    """A host of the test's own, with a link to the lab's bridge."""
    host = net.add_host(connected=False)
    bridge = run.names.bridge
    lab.run("ip", "-n", bridge, "link", "add", "vx", "type", "veth", "peer", "name", "eth0", "netns", host.netns)
    lab.run("ip", "-n", bridge, "link", "set", "vx", "master", "br0", "up")
    host.ip("addr", "add", SENDER + "/24", "dev", "eth0")
    host.ip("link", "set", "eth0", "up")
    host.ip("route", "add", "default", "dev", "eth0")
    return host


def clean(text):
    """Text with no control byte but line ends: no escape, CR or BEL."""
    return all(ch == "\n" or ch.isprintable() for ch in text)


def test():
    for payloads, heard_by in CASES:
        with netlab.Lab("snd%d" % os.getpid()) as net, \
                Run("x", "--verdict", "3", "--json", commands="drop 1 2\n") as run:
            run.wait_started()
            sender = join_bridge(net, run)
            sender.background(sys.executable, "-c", SEND, SENDER, *[p.hex() for p in payloads])
            # The hosts whose lines the pane shows, h1 and h2, tell of the
            # other datagrams once they have them.
            shown = run.wait_for("matrix", lambda text: "other datagrams (not greetings) from " + SENDER in text)
            column = "= %s, a sender that matches no host" % SENDER
            if heard_by:
                run.wait_for("matrix", lambda text: column in text)
            else:
                assert column not in shown, shown
            looks = run.capture("matrix", escapes=True)
            assert clean(looks), "control bytes in the matrix pane: %r" % looks
            status, doc = run.verdict()
        said = "%s: %s" % ("with the greeting" if heard_by else "hostile only", doc["verdict"])
        assert (status, doc["status"]) == (1, 1) and doc["missing"] == [["h2", "198.18.0.1"]], said
        assert doc["others"] == ([{"address": SENDER, "heard_by": heard_by}] if heard_by else []), \
            (said, doc["others"])
        for host in doc["hosts"]:
            assert "other datagrams (not greetings) from %s" % SENDER in host["line"], (said, host)
            assert (SENDER in host["hears"]) == bool(heard_by), (said, host)
        print("%s: others %r" % (said, doc["others"]), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_multicast_if()
    lab.main(test)
