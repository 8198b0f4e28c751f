"""The interface that holds a host's address is deleted and made again under
the same name and address, as when a USB adapter is plugged in again or a
VPN or bridge is rebuilt. While it is gone every send fails and says so;
within three cycles of its return both hosts hear each other again, and the
socket made again has the large receive queue the first one had.

- as root;
- as an ordinary user holding only the right to bind port 15, as the
  package installs the probe: the socket made again must bind the port
  again;
- with the host's name on a second address of the link that carries a
  label in the old alias style, eth0:1, under which the system lists it.

    h1 eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2
       (deleted, then made again)
"""

import re

import lab

CYCLE = 3.1
AS_ROOT = ()
PORT_RIGHT_ONLY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service")
LABELLED = "198.18.0.11"
# The queue a socket has unless it asks for more.
DEFAULT_QUEUE = int(open("/proc/sys/net/core/rmem_default").read())


def heard(probe, address, after):
    return lab.lines_from(probe.screen()[after:], address)


def queue_sizes(host):
    """The receive queues of the sockets on port 15, in bytes."""
    sockets = lab.run("ip", "netns", "exec", host.netns, "ss", "-uamnH", "sport = :15").stdout
    return [int(size) for size in re.findall(r"rb(\d+)", sockets)]


def give_address(net, host, labelled):
    net.connect(host, "eth0", host.address)
    if labelled:
        host.ip("addr", "add", LABELLED + "/24", "dev", "eth0", "label", "eth0:1")


def made_again(user, labelled):
    with lab.Lab() as net:
        h1 = net.add_host(resolves_to=LABELLED if labelled else None, connected=False)
        give_address(net, h1, labelled)
        h2 = net.add_host()
        own = LABELLED if labelled else h1.address
        p1, p2 = h1.start_probe(*user), h2.start_probe()
        p1.wait_for(b'Received packet from 198.18.0.2: "Hello World!"\r\n')
        p2.wait_for(b'Received packet from %s: "Hello World!"\r\n' % own.encode())

        queue = queue_sizes(h1)
        assert len(queue) == 1 and queue[0] > DEFAULT_QUEUE, queue
        h1.ip("link", "del", "eth0")
        gone = len(p1.screen())
        lab.within(2 * CYCLE + 1, "a failed send on h1",
                   lambda: b"Packet failed to be sent\r\nWSAGetLastError 10051: " in p1.screen()[gone:])

        give_address(net, h1, labelled)
        back1, back2 = len(p1.screen()), len(p2.screen())
        lab.within(3 * CYCLE + 1, "both hosts hearing each other again",
                   lambda: heard(p1, "198.18.0.2", back1) and heard(p2, own, back2))
        assert queue_sizes(h1) == queue, (queue, queue_sizes(h1))

        lab.end_by_key(p1, p2)


def test():
    for user, labelled in ((AS_ROOT, False), (PORT_RIGHT_ONLY, False), (AS_ROOT, True)):
        made_again(user, labelled)


if __name__ == "__main__":
    lab.require_lab("setpriv")
    lab.require_multicast_if()
    lab.main(test)
