"""Three hosts on one bridge each show the other two's greetings. The third
host's name resolves to 127.0.1.1, as on Debian installs, and the others
still hear it under its real address."""

import lab


def test():
    with lab.Lab() as net:
        hosts = [net.add_host(), net.add_host(), net.add_host(resolves_to="127.0.1.1")]
        probes = [host.start_probe() for host in hosts]

        for probe in probes:
            for other in hosts:
                if other is not probe.host:
                    probe.wait_for(b'Received packet from %s: "Hello World!"\r\n' % other.address.encode())

        # Nothing was heard from the loopback address the name maps to.
        for probe in probes:
            assert b"127.0.1.1" not in probe.screen(), probe.screen()

        for probe in probes:
            probe.press(b"x")
        for probe in probes:
            assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
