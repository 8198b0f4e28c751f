"""A host whose lookups go to a service that never answers: the probe starts
at once, well inside that service's own wait.

- dns: the name in no hosts file, on a network whose name server never
  answers (the lab cannot reach the office DNS), "hosts: files dns";
- directory: the name in the hosts file, and a host directory (NIS, LDAP)
  after it that never answers, "hosts: files silent", which every walk of
  the system's host database waits on;
- digits: the same directory, and a host named 1234, a name that reads as
  the address 0.0.4.210, whose entry a reverse lookup would ask it for.

    h1 eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2
                                   UDP port 53 open, never read
"""

import os
import sys
import time

import lab

SILENT_SERVER = ("import socket, sys, time\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "s.bind(('198.18.0.2', 53))\n"
                 "print('bound', flush=True)\n"
                 "time.sleep(600)\n")


def dns(net):
    h1, h2 = net.add_host(resolves_to=[]), net.add_host()
    h1.name_service("files dns", name_server=h2.address)
    server = h2.background(sys.executable, "-c", SILENT_SERVER)
    assert server.stdout.readline() == b"bound\n"
    return h1, (), ("getent", "ahostsv4", "elsewhere.example")


def directory(net):
    h1, _ = net.add_host(), net.add_host()
    h1.name_service("files silent")
    return h1, ("env", "LD_LIBRARY_PATH=" + os.environ["MCPROBE_NSS"]), ("getent", "hosts")


def digits(net):
    h1, _ = net.add_host(), net.add_host()
    h1.name_service("files silent")
    renamed = ("sh", "-c", 'hostname 1234 && exec "$@"', "sh")
    return h1, ("env", "LD_LIBRARY_PATH=" + os.environ["MCPROBE_NSS"]) + renamed, ("getent", "hosts", "0.0.4.210")


def starts_at_once(setup):
    with lab.Lab() as net:
        h1, wrapper, lookup = setup(net)
        # The setup is what it claims: a lookup there waits.
        waited = lab.run(*h1.argv(*wrapper, "timeout", "2", *lookup), check=False)
        assert waited.returncode == 124, "%s: the service answered: %r" % (setup.__name__, waited)

        started = time.monotonic()
        probe = h1.start_probe(*wrapper)
        probe.expect_start(lab.PORT_LINE + lab.JOIN_LINE + b"done\r\n\r\n" + lab.SENT_LINE)
        port_line = probe.stamp_of(0, lab.PORT_LINE, 1) - started
        greeting = probe.stamp_of(0, lab.SENT_LINE, 1) - started
        print("%s: port line after %.3f s, first greeting after %.3f s" % (setup.__name__, port_line, greeting))
        assert port_line < 2.5, "the port line took %.1f s" % port_line
        assert greeting < 2.5, "the first greeting took %.1f s" % greeting
        probe.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')

        probe.press(b"x")
        assert probe.wait_exit()["status"] == 0


def test():
    for setup in (dns, directory, digits):
        starts_at_once(setup)


if __name__ == "__main__":
    if not os.environ.get("MCPROBE_NSS"):
        sys.exit("MCPROBE_NSS must name the folder of the test name service")
    lab.require_lab("timeout", "getent")
    lab.require_multicast_if()
    lab.main(test)
