"""Two hosts in different subnets on one switch, with no gateway: each holds
no route back to the other's address, so Linux's reverse-path filter, loose
as Ubuntu sets it, drops every greeting. The probes hear only themselves,
and the counter that the README's troubleshooting names shows the drops.
With the filter off they hear each other at once, each on the address its
interface holds.

    h1 eth0 198.18.0.1/24 --- br0 --- eth0 198.18.1.2/24 h2
    no routes beyond their own subnets
"""

import lab

FILTER = "/proc/sys/net/ipv4/conf/%s/rp_filter"


def set_filter(host, mode):
    # The filter in force on an interface is the stricter of "all" and its own.
    for device in ("all", "eth0"):
        lab.run("ip", "netns", "exec", host.netns, "sh", "-c", "echo %d > %s" % (mode, FILTER % device))


def dropped(host):
    shown = lab.run("ip", "netns", "exec", host.netns, "nstat", "-asz", "TcpExtIPReversePathFilter").stdout
    return int(shown.split()[-2])


def test():
    with lab.Lab() as net:
        h1 = net.add_host(route=False)
        h2 = net.add_host(resolves_to="198.18.1.2", connected=False)
        net.connect(h2, "eth0", "198.18.1.2")
        for host in (h1, h2):
            set_filter(host, 2)
        p1, p2 = h1.start_probe(), h2.start_probe()
        p1.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')
        p2.wait_for(b'Received packet from 198.18.1.2: "Hello World!"\r\n')
        lab.within(10, "two greetings dropped on each host",
                   lambda: dropped(h1) >= 2 and dropped(h2) >= 2, interval=0.2)
        assert b"198.18.1.2" not in p1.screen() and b"198.18.0.1" not in p2.screen(), (p1.screen(), p2.screen())

        for host in (h1, h2):
            set_filter(host, 0)
        p1.wait_for(b'Received packet from 198.18.1.2: "Hello World!"\r\n')
        p2.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')
        lab.end_by_key(p1, p2)


if __name__ == "__main__":
    lab.require_lab("nstat")
    lab.main(test)
