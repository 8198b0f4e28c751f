"""A host with loopback only, whose name maps to 127.0.1.1, keeps that
answer: the probe joins and greets on loopback and hears its own greeting."""

import lab

EXPECTED = (lab.PORT_LINE + lab.JOIN_LINE + b"done\r\n\r\n" + lab.SENT_LINE +
            b'Received packet from 127.0.1.1: "Hello World!"\r\n')


def test():
    with lab.Lab() as net:
        probe = net.add_host(resolves_to="127.0.1.1", connected=False).start_probe()
        probe.expect_start(EXPECTED)
        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.require_multicast_if()
    lab.main(test)
