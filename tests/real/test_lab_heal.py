"""`heal` lifts every fault the control line set, each its own way, on a
snooping switch's network of two segments behind the router with a
static route, where every kind of fault's state has a place: the lab's nft
tables on the bridge, on the hosts and on the router, a host's port taken
off the bridge, the querier unplugged. Read back from the kernel, the
network is as it was before the first fault.

    lab hosts h1 .0.1, h2 .0.2   on br0, which snoops; the querier q on vq
              h3 .1.3, h4 .1.4   on br1; the router r on vr0 and vr1
"""

import os

import lab
from netlab.sim import faults
from netlab.sim.network import Lab
from netlab.sim.scenes import Scene

# (the fault, its hosts by number, its on/off word)
SET = [
    ("cut", [1], None),
    ("block", [2], None),
    ("deafen", [3], None),
    ("mute", [4], None),
    ("drop", [1, 2], None),
    ("split", [], None),
    ("querier", [], "off"),
    ("deaf", [4], None),
    ("drop-multicast", [], "on"),
    ("router", [], "off"),
]


def state(net, scene):
    """The nft tables of each of the network's namespaces, and the bridge's
    links with whether each is up."""
    tables = {netns: lab.run("ip", "netns", "exec", netns, "nft", "list", "tables").stdout.split("\n")
              for netns in [net.names.bridge] + [host.netns for host in net.hosts] + scene.namespaces}
    links = lab.run("ip", "-n", net.names.bridge, "-br", "link").stdout
    return tables, sorted(tuple(line.split()[:2]) for line in links.split("\n") if line)


def test_heal():
    with Lab("heal%d" % os.getpid()) as net, Scene(net, "snooping", 2, router="static") as scene:
        scene.add_hosts(4)
        network = faults.Faults(net, scene)
        before = state(net, scene)
        for verb, numbers, argument in SET:
            outcome = network.apply(faults.BY_VERB[verb], [net.hosts[n - 1] for n in numbers], argument)
            assert outcome.due is not None, (verb, outcome.text)
        assert state(net, scene) != before
        assert network.apply(faults.BY_VERB["heal"], [], None).text == "every fault lifted"
        # A port set up again takes a moment to be up.
        lab.within(10, "the network as it was", lambda: state(net, scene) == before, interval=0.1)
        assert scene.querier_gone is None


if __name__ == "__main__":
    lab.require_lab("nft")
    lab.main_all(globals())
