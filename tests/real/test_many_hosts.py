"""The greetings of 250 hosts, arriving together, all show in one drain:
bounding the drain in time does not split them on Linux, where 250 lines
take a few milliseconds.

    h1 eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2, which also holds
                                        198.18.0.3 to 198.18.0.252 and greets
                                        from each of them at once
"""

import sys
import time

import lab

SENDERS = ["198.18.0.%d" % n for n in range(3, 253)]
GREET_FROM_EACH = ("import socket, sys\n"
                   "sockets = []\n"
                   "for address in sys.argv[1:]:\n"
                   "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "    s.bind((address, 15))\n"
                   "    sockets.append(s)\n"
                   "for s in sockets:\n"
                   "    s.sendto(b'Hello World!', ('234.5.6.7', 15))\n")


def test():
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        batch = "".join("addr add %s/24 dev eth0\n" % address for address in SENDERS)
        proc = lab.subprocess.run(["ip", "-n", sender.netns, "-batch", "-"], input=batch, text=True)
        assert proc.returncode == 0
        probe = target.start_probe()

        # Greet right after a drain, so that the next one finds them all.
        probe.wait_for(lab.SENT_LINE)
        sent = probe.screen().count(lab.SENT_LINE)
        lab.within(5, "the next greeting", lambda: probe.screen().count(lab.SENT_LINE) > sent)
        sent += 1
        time.sleep(0.5)
        lab.run(*sender.argv(sys.executable, "-c", GREET_FROM_EACH, *SENDERS))
        # The next cycle's drain is whole once the cycle after it greets.
        lab.within(8, "the greetings' drain", lambda: probe.screen().count(lab.SENT_LINE) >= sent + 2)

        drain = probe.screen().split(lab.SENT_LINE)[sent + 1]
        for address in SENDERS:
            assert lab.lines_from(drain, address), "%s not in the drain: %r" % (address, drain)
        probe.press(b"x")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
