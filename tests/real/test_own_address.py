"""The host's own address as real hosts give it: each setup below once made
the probe greet on loopback, on a dead link or on no interface at all. In
every one the other hosts hear the host under its LAN address.

    h1 (set up as below) eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2

- no route:   no default route and no route for the group (an isolated test
              network), the host's name in no hosts file, and h2 the same;
- two lines:  the name on Debian's 127.0.1.1 line and on 198.18.0.1, as an
              admin leaves it, which a lookup gives loopback first;
- no carrier: an unplugged port, dead0 198.18.2.1, made before eth0, the
              name on 127.0.1.1, no route.
"""

import os

import lab

# h1's hosts file as hands leave it. Only the last line pins the name, and
# only if the name is matched as an alias and without regard to case: the
# ::1 line is not IPv4, the loopback line does not count, and the old
# lease's address is held by no interface.
PINNED_BY_HAND = """# written by hand
127.0.0.1\tlocalhost
::1     localhost ip6-localhost h1
127.0.1.1\tH1.lab.example\tH1
198.18.7.7 h1   # the old lease
198.18.1.1\tH1.lab.example H1
"""
SERVICES = 300


def no_route(net):
    return net.add_host(resolves_to=[], route=False)


def clean(net):
    return net.add_host()


def two_lines(net):
    return net.add_host(resolves_to=["127.0.1.1", "198.18.0.1"])


def no_carrier(net):
    host = net.add_host(resolves_to="127.0.1.1", connected=False)
    net.connect(host, "dead0", "198.18.2.1", carrier=False)
    net.connect(host, "eth0", host.address)
    return host


def heard_by_lan(setup, other_setup):
    with lab.Lab() as net:
        host, other = setup(net), other_setup(net)
        probe, listener = host.start_probe(), other.start_probe()
        probe.expect_start(lab.PORT_LINE + lab.JOIN_LINE + b"done\r\n\r\n" + lab.SENT_LINE)
        listener.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')
        probe.wait_for(b'Received packet from 198.18.0.2: "Hello World!"\r\n')
        for shown in (probe.screen(), listener.screen()):
            assert b"127.0.1.1" not in shown and b"198.18.2.1" not in shown, "%s: %r" % (setup.__name__, shown)
        lab.end_by_key(probe, listener)


def services(host):
    commands = os.path.join(host.etc, "services.ip")
    with open(commands, "w") as f:
        f.write("link add svc0 type bridge\n")
        for i in range(SERVICES):
            f.write("addr add 198.19.%d.%d/32 dev svc0\n" % (i // 250, i % 250 + 1))
    host.ip("-batch", commands)


def pinned_to_second_link():
    """Two links on two bridges, the name pinned to the second link's address
    in a hand-written hosts file while the default route leaves by the
    first: greetings go out on the second segment only, and only its
    traffic is heard. Between the two links, svc0 holds an address for
    each of SERVICES services, as a node balancing them with IPVS keeps
    them, so the host lists its pinned address behind all of those.

        h2 198.18.0.2 --- br0 --- eth0 198.18.0.1 h1 eth1 198.18.1.1 --- br1 --- 198.18.1.3 h3
                                                  svc0 198.19.0.1 ... /32
    """
    with lab.Lab() as net:
        net.add_bridge("br1")
        h1 = net.add_host()
        with open(os.path.join(h1.etc, "hosts"), "w") as f:
            f.write(PINNED_BY_HAND)
        services(h1)
        net.connect(h1, "eth1", "198.18.1.1", bridge="br1")
        h2 = net.add_host()
        h3 = net.add_host(resolves_to="198.18.1.3", connected=False)
        net.connect(h3, "eth0", "198.18.1.3", bridge="br1")
        p1, p2, p3 = (host.start_probe() for host in (h1, h2, h3))

        greeting = b'Received packet from 198.18.1.1: "Hello World!"\r\n'
        p3.wait_for(greeting)
        p1.wait_for(b'Received packet from 198.18.1.3: "Hello World!"\r\n')
        lab.within(10, "h1's second greeting on br1", lambda: p3.screen().count(greeting) >= 2)
        p2.wait_for(b'Received packet from 198.18.0.2: "Hello World!"\r\n')
        assert b"198.18.0.1" not in p2.screen() and b"198.18.1.1" not in p2.screen(), p2.screen()
        assert b"198.18.0.2" not in p1.screen(), p1.screen()
        assert b"198.18.7.7" not in p1.screen() + p3.screen(), p1.screen()
        lab.end_by_key(p1, p2, p3)


def test():
    for setup, other_setup in ((no_route, no_route), (two_lines, clean), (no_carrier, clean)):
        heard_by_lan(setup, other_setup)
    pinned_to_second_link()


if __name__ == "__main__":
    lab.require_lab()
    lab.require_multicast_if()
    lab.main(test)
