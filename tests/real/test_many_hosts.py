"""The greetings of 250 hosts, arriving together, all show in one drain:
bounding the drain in time does not split them on Linux, where 250 lines
take a few milliseconds.

    h1 eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2, which also holds
                                        198.18.0.3 to 198.18.0.252 and greets
                                        from each of them at once
"""

import sys

import lab

SENDERS = ["198.18.0.%d" % n for n in range(3, 253)]
# Binds every address first, then greets from each at once when told: the
# greetings leave together whatever the machine's load.
GREET_FROM_EACH = ("import socket, sys\n"
                   "sockets = []\n"
                   "for address in sys.argv[1:]:\n"
                   "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "    s.bind((address, 15))\n"
                   "    sockets.append(s)\n"
                   "print('ready', flush=True)\n"
                   "sys.stdin.readline()\n"
                   "for s in sockets:\n"
                   "    s.sendto(b'Hello World!', ('234.5.6.7', 15))\n"
                   "print('sent', flush=True)\n")
CYCLE = 3.1


def drained(probe):
    """Whether the probe's last cycle has drained: lines follow its send."""
    return probe.screen().rsplit(lab.SENT_LINE, 1)[-1].endswith(b"\r\n")


def test():
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        batch = "".join("addr add %s/24 dev eth0\n" % address for address in SENDERS)
        proc = lab.subprocess.run(["ip", "-n", sender.netns, "-batch", "-"], input=batch, text=True)
        assert proc.returncode == 0
        greeter = sender.background(sys.executable, "-c", GREET_FROM_EACH, *SENDERS)
        said = greeter.stdout.readline()
        assert said == b"ready\n", said + greeter.stdout.read()
        probe = target.start_probe()

        # Greet right after a drain, so that the next one finds them all.
        probe.wait_for(lab.SENT_LINE)
        lab.within(CYCLE + 10, "a drain", lambda: drained(probe))
        greeter.stdin.write(b"go\n")
        greeter.stdin.flush()
        said = greeter.stdout.readline()
        assert said == b"sent\n", said + greeter.stdout.read()
        # The drain that holds them is whole once the cycle after it greets:
        # within two cycles, with the lab's margin for a loaded machine.
        def whole_drain():
            parts = probe.screen().split(lab.SENT_LINE)
            holding = [part for part in parts[:-1] if lab.lines_from(part, SENDERS[0])]
            return holding and holding[0]
        drain = lab.within(2 * CYCLE + 20, "the greetings' drain", whole_drain)
        for address in SENDERS:
            assert lab.lines_from(drain, address), "%s not in the drain: %r" % (address, drain)
        probe.press(b"x")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
