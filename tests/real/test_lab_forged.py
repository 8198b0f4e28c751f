"""Datagrams whose payloads print lines of their own on a console, sent from
the lab's own hosts every half second: a forged greeting to the group while
h3 is cut off, and a forged send line or send failure unicast to h2's port
15 on a healthy lab. None turns into a pass or into a fault of its own: the
verdict is no full mesh, and the consoles that showed the lines say that
they hold forged lines, and from whom.

    lab hosts h1 .1  h2 .2  h3 .3  on the lab's own bridge
    a sender in h1's namespace, and in the first case in h3's too
"""

import subprocess
import sys

import lab
from runs import simulated

SEND = ("import socket, sys, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind((sys.argv[1], 0))\n"
        "to = (sys.argv[2], 15)\n"
        "payloads = [bytes.fromhex(p) for p in sys.argv[3:]]\n"
        "while True:\n"
        "    for payload in payloads:\n"
        "        s.sendto(payload, to)\n"
        "    time.sleep(0.5)\n")


def forged_greeting(address):
    return b'\nReceived packet from %s: "Hello World!' % address.encode()


# (the command, {sending host: (to, payloads)}, the host whose console shows
# the lines, what the verdict must not say besides a full mesh)
CASES = [
    ("cut 3\n", {1: ("234.5.6.7", [forged_greeting("198.18.0.3")]),
                 3: ("234.5.6.7", [forged_greeting("198.18.0.1"), forged_greeting("198.18.0.2")])},
     "h1", None),
    ("", {1: ("198.18.0.2", [b"\nMulticast sent to group 234.5.6.7\r\nNo packets received"])}, "h2", "send side: h2"),
    ("", {1: ("198.18.0.2", [b"\nPacket failed to be sent\r\n"])}, "h2", "sends fail: h2"),
]


def test():
    for commands, senders, shown, wrong in CASES:
        started = []
        try:
            with simulated("f", "--verdict", "4", "--json", commands=commands) as run:
                run.wait_started()
                for index, (to, payloads) in senders.items():
                    started.append(subprocess.Popen(
                        ["ip", "netns", "exec", run.names.host(index), sys.executable, "-c", SEND,
                         "198.18.0.%d" % index, to] + [p.hex() for p in payloads]))
                status, doc = run.verdict()
        finally:
            for sender in started:
                sender.terminate()
                sender.wait()
        said = "%s%r: %s (exit %d)" % (commands.strip() + " " if commands else "", senders, doc["verdict"], status)
        assert status != 0 and doc["status"] == status and (wrong or "?") not in doc["verdict"], said
        assert not doc["verdict"].startswith("full mesh"), said
        host = next(h for h in doc["hosts"] if h["name"] == shown)
        assert "forged lines in its console from 198.18.0.1" in host["line"], (said, host)
        print(said, flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_multicast_if()
    lab.main(test)
