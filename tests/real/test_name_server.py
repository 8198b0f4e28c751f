"""A host whose name is in no hosts file, on a network whose name server
never answers (the lab cannot reach the office DNS): the probe starts at
once, well inside the resolver's own wait of 5 s a try.

    h1 eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2
    hosts: files dns                UDP port 53 open, never read
    nameserver 198.18.0.2
"""

import sys
import time

import lab

SILENT_SERVER = ("import socket, sys, time\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "s.bind(('198.18.0.2', 53))\n"
                 "print('bound', flush=True)\n"
                 "time.sleep(600)\n")


def test():
    with lab.Lab() as net:
        h1, h2 = net.add_host(resolves_to=[]), net.add_host()
        h1.name_service("files dns", name_server=h2.address)
        server = h2.background(sys.executable, "-c", SILENT_SERVER)
        assert server.stdout.readline() == b"bound\n"
        # The setup is what it claims: a lookup there waits.
        waited = lab.run(*h1.argv("timeout", "2", "getent", "ahostsv4", "elsewhere.example"), check=False)
        assert waited.returncode == 124, "the name server answered: %r" % waited

        started = time.monotonic()
        probe = h1.start_probe()
        probe.expect_start(lab.PORT_LINE + lab.JOIN_LINE + b"done\r\n\r\n" + lab.SENT_LINE)
        port_line = probe.stamp_of(0, lab.PORT_LINE, 1) - started
        greeting = probe.stamp_of(0, lab.SENT_LINE, 1) - started
        print("port line after %.3f s, first greeting after %.3f s" % (port_line, greeting))
        assert port_line < 2.5, "the port line took %.1f s" % port_line
        assert greeting < 2.5, "the first greeting took %.1f s" % greeting
        probe.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')

        probe.press(b"x")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab("timeout", "getent")
    lab.main(test)
