"""A send that fails (the host's link is down) shows its lines and the
report; the cycle still drains and goes on, and greets again once the link
is back."""

import lab

FAILED_CYCLE = (b"Packet failed to be sent\r\n"
                b"WSAGetLastError 10051: Network is unreachable\r\n"
                b"No packets received\r\n")


def test():
    with lab.Lab() as net:
        host = net.add_host()
        probe = host.start_probe()
        probe.wait_keys_armed()

        host.ip("link", "set", "eth0", "down")
        probe.wait_for(FAILED_CYCLE)
        host.ip("link", "set", "eth0", "up")
        # The default route went with the link.
        host.ip("route", "add", "default", "dev", "eth0")
        probe.wait_for(FAILED_CYCLE + lab.SENT_LINE, seconds=20)

        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
