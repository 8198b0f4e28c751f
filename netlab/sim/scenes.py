"""The field's failures as networks of the simulated lab, each with the
control-line commands that change it live:

    --switch snooping          br0 snoops IGMP; a querier host q sits on it
                               (querier on|off, deaf N, hear N); with
                               --querier-leaves S, q is unplugged S seconds
                               after the probes start
    --segments 2               hosts in two halves on br0 and br1, with a
                               router r between them that forwards unicast only
    --segments 2 --router static
                               r forwards the group too, as a router with a
                               static multicast route does (router on|off);
                               with --scope-boundary PREFIX it keeps the
                               groups of PREFIX on their own segment
    --segments 2 --tunnel vxlan
                               br0 and br1 are two sites of one subnet, joined
                               by VXLAN between the tunnel ends t1 and t2
    any of them                drop-multicast on|off (the switch drops the
                               group, as cloud networks do); wrong-route N,
                               uplink N, pin N (a second link for host N)

    +--------------------------- bridge namespace ---------------------------+
    |  br0 (snooping: 20 s membership)   br1 (second segment)   up0 (uplink)  |
    |  v1 v2 ...  vq   vr0  vx1          v3 v4 ...  vr1  vx2    vNeth1  vu    |
    +--|--|-------|----|----|------------|--|-------|----|------|-------|-----+
       h1 h2      q    +-r--+            h3 h4      +-r--+      hN      u
                       t1 ====== VXLAN 198.19.255.1 <-> .2 ====== t2

Every namespace here is named after the lab, so a lab killed midway is
cleaned up by the next one of its name.
"""

import os

from netlab.base.errors import LabError
from netlab.base.probe import PROBE
from netlab.sim.network import add_addresses, address6, end_namespaces, nft, nft_remove, run
from netlab.verdict.shapes import Path, link_scoped

# The snooping switch's timers, short so that what takes minutes in the
# field shows in seconds. Linux's own defaults: 260 s membership interval,
# 255 s querier interval, 125 s query interval, 10 s response interval.
MEMBERSHIP = 20
QUERIER_GONE = 60
QUERY_INTERVAL = 5
RESPONSE = 1

QUERIER = "198.18.0.253"
ROUTER = "198.18.%d.254"
UPLINK = "198.19.0.254"
UNDERLAY = "198.19.255.%d"

DROP_TABLE = "mcprobe_lab_cloud"
DEAF_TABLE = "mcprobe_lab_igmp"
ROUTER_TABLE = "mcprobe_lab_router"
# The router's links, eth0 on br0 and eth1 on br1.
ROUTER_LINKS = ("eth0", "eth1")
# The highest TTL a datagram can have; one of 1 goes no further than its link.
MAX_TTL = 255


def centiseconds(seconds):
    return str(seconds * 100)


def family_of(prefix):
    return "ip6" if ":" in prefix else "ip"


def router_rules(traffic, boundaries=(), links=ROUTER_LINKS):
    """The nft script that makes a host with two links a multicast router
    for the traffic's group, as a static route makes one: each link's
    ingress sends a copy of the group's packets out of the other link, one
    hop further (TTL, or hop limit, one less; one that reaches the router
    with 1 goes no further). The boundaries' groups stay on their own link.
    The copy keeps its Ethernet header: its destination is the group's own
    multicast address still, and the far bridge learns the sender's
    address on the router's port, which is harmless, as no frame on the
    far segment is ever for the sender: its unicast goes to the router's
    own address. One statement a line, as nft 1.0.6 takes a chain only
    so. A link's own group is copied nowhere."""
    family = traffic.family
    hops = "ttl" if family == "ip" else "hoplimit"
    lines = ["table netdev %s {" % ROUTER_TABLE]
    for into, out in (links, links[::-1]):
        lines += [" chain from_%s {" % into, '  type filter hook ingress device "%s" priority 0;' % into]
        # A boundary's groups never leave their link: accepted here, they
        # reach no rule that copies them.
        lines += ["  %s daddr %s accept" % (family_of(prefix), prefix) for prefix in boundaries]
        lines += ['  %s daddr %s %s %s %d %s %s set %d dup to "%s"' % (
            family, traffic.group, family, hops, ttl, family, hops, ttl - 1, out) for ttl in range(2, MAX_TTL + 1)
            if not link_scoped(traffic.group)]
        lines.append(" }")
    lines.append("}")
    return "\n".join(lines) + "\n"


class Scene:
    """The lab's network beyond one plain bridge; use it as a context
    manager inside the Lab's own. traffic: what the probes send (Traffic),
    of which the router forwards the group."""

    def __init__(self, net, switch="plain", segments=1, tunnel=None, querier_leaves=None, router=None,
                 boundaries=(), traffic=None):
        self.net = net
        self.names = net.names
        self.switch, self.segments, self.tunnel = switch, segments, tunnel
        # "static": the router between the segments forwards the group, but
        # for the boundaries' groups, while its forwarding is on.
        self.router, self.boundaries = router, list(boundaries)
        self.forwarding = router == "static"
        self.traffic = traffic or PROBE
        # Each segment's host addresses, where there are two.
        self.halves = ([], [])
        self.namespaces = []
        self.uplinked = set()
        # When the snooping switch's querier was unplugged, while it is.
        self.querier_gone = None
        # The field's case that a short check passes: the querier goes
        # away this long after the probes start.
        self.querier_leaves = querier_leaves

    def offers(self, part):
        """Whether the network has the part a fault needs: the snooping
        switch, or the router's static route."""
        return part == self.switch or (part == "router" and self.router == "static")

    def timed(self):
        """The control-line commands the scene gives by itself, as
        (seconds after the probes start, command)."""
        return [(self.querier_leaves, "querier off")] if self.querier_leaves is not None else []

    def parts(self):
        """The scene's parts, by their names in SCENES, in the order they
        are built."""
        chosen = []
        if self.switch == "snooping":
            chosen.append("snooping")
        if self.segments == 2:
            chosen.append("vxlan" if self.tunnel == "vxlan" else "router")
        return chosen

    def __enter__(self):
        try:
            if self.segments == 2:
                self.net.add_bridge("br1")
            for part in self.parts():
                SCENES[part](self)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        end_namespaces(self.namespaces)

    def notes(self, now):
        """What the scene knows that the matrix cannot show: a snooping
        switch whose querier has been gone past its other-querier interval
        floods the group again, so a full mesh then is no sign of a
        querier."""
        if self.querier_gone is None or now - self.querier_gone < QUERIER_GONE:
            return []
        return ["the switch floods the group again: its querier has been gone for %d s, past its other-querier "
                "interval (%d s), so it no longer snoops (querier on plugs it back)"
                % (now - self.querier_gone, QUERIER_GONE)]

    def path(self):
        """What the verdict may know of the way between the hosts: the
        traffic, and the router the lab built, as it stands."""
        if self.router is None:
            return Path(self.traffic.group, self.traffic.ttl)
        return Path(self.traffic.group, self.traffic.ttl, router="forwarding" if self.forwarding else "off",
                    boundaries=self.boundaries, segments=[list(half) for half in self.halves])

    # The router's forwarding, which the control line takes away and gives
    # back.

    def forward(self, on):
        """Gives the router its static route for the group, or takes it
        away; nft's complaint, or None."""
        r = self.names.prefix + "r"
        nft_remove(r, "netdev", ROUTER_TABLE)
        self.forwarding = on
        if not on:
            return None
        failure = nft(r, router_rules(self.traffic, self.boundaries))
        self.forwarding = failure is None
        return failure

    # Building.

    def node(self, name):
        """A namespace of the lab's own beside the hosts: the querier, the
        router, the uplink host or a tunnel end."""
        netns = self.names.prefix + name
        self.net.add_namespace(netns)
        self.namespaces.append(netns)
        run("ip", "-n", netns, "link", "set", "lo", "up")
        return netns

    def bridge(self, *args):
        return run("ip", "-n", self.names.bridge, *args)

    def plug(self, netns, port, device, address, bridge):
        """A link from a node to a bridge of the lab, /24, with its IPv6
        twins as a host's link has them (fe80:: and the address's last
        number)."""
        self.bridge("link", "add", port, "type", "veth", "peer", "name", device, "netns", netns)
        self.bridge("link", "set", port, "master", bridge)
        self.bridge("link", "set", port, "up")
        if address:
            add_addresses(netns, device, address, int(address.split(".")[-1]))
        run("ip", "-n", netns, "link", "set", device, "up")

    def snooping(self):
        """br0 snoops IGMP and MLD and has no querier of its own: a Linux
        bridge that is its own querier, or has never seen one, floods the
        group, and nothing would show. The querier is a host of its own, a
        bridge with its querier on, so that unplugging it is a cable
        pulled. Both speak IGMPv3 and MLDv2, whose reports name the sources
        of a source-specific join, so that the switch forwards by source."""
        self.bridge("link", "set", "br0", "type", "bridge", "mcast_snooping", "1", "mcast_querier", "0",
                    "mcast_igmp_version", "3", "mcast_mld_version", "2",
                    "mcast_membership_interval", centiseconds(MEMBERSHIP),
                    "mcast_querier_interval", centiseconds(QUERIER_GONE))
        q = self.node("q")
        # IGMPv3 and MLDv2: every member answers each query, where under
        # IGMPv2 the first answer keeps the others quiet and the switch
        # learns them only at a later query.
        run("ip", "-n", q, "link", "add", "br0", "type", "bridge", "mcast_snooping", "1", "mcast_querier", "1",
            "mcast_igmp_version", "3", "mcast_mld_version", "2", "mcast_query_use_ifaddr", "1",
            "mcast_query_interval", centiseconds(QUERY_INTERVAL),
            "mcast_query_response_interval", centiseconds(RESPONSE),
            "mcast_startup_query_interval", centiseconds(RESPONSE))
        self.plug(q, "vq", "eth0", None, "br0")
        run("ip", "-n", q, "link", "set", "eth0", "master", "br0")
        # Its MLD queries go from a link-local address, which it has at
        # once, as its IGMP ones go from its IPv4 address: until its first
        # query the switch floods the group.
        add_addresses(q, "br0", QUERIER, int(QUERIER.split(".")[-1]))
        run("ip", "-n", q, "link", "set", "br0", "up")

    def router(self):
        """Unicast passes between the segments; the group does only with
        --router static, as the kernel has no multicast routing: the
        router's own nft rules copy it across. On a snooping switch the
        router's port is a multicast router port, which gets every group
        without a join, as a switch learns a router's port from its PIM or
        its queries."""
        r = self.node("r")
        for segment in (0, 1):
            self.plug(r, "vr%d" % segment, "eth%d" % segment, ROUTER % segment, "br%d" % segment)
        run("ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        if self.switch == "snooping":
            run("bridge", "-n", self.names.bridge, "link", "set", "dev", "vr0", "mcast_router", "2")
        if self.router == "static":
            failure = self.forward(True)
            if failure:
                raise LabError("the router's static route for %s: %s" % (self.traffic.group, failure))

    def vxlan(self):
        """Two sites of one subnet: each bridge has a VXLAN port whose
        packets go, in UDP, between the tunnel ends t1 and t2. The VXLAN
        device lives on the bridge while its socket stays at its tunnel
        end, as a site's switch and its router are two boxes."""
        ends = [self.node("t1"), self.node("t2")]
        run("ip", "-n", ends[0], "link", "add", "u0", "type", "veth", "peer", "name", "u0", "netns", ends[1])
        for index, end in enumerate(ends):
            local, remote = UNDERLAY % (index + 1), UNDERLAY % (2 - index)
            run("ip", "-n", end, "addr", "add", local + "/24", "dev", "u0")
            run("ip", "-n", end, "link", "set", "u0", "up")
            device = "vx%d" % (index + 1)
            # The tunnel's 50 bytes of headers leave 1450 of the underlay's
            # 1500 for the frames it carries; the hosts keep 1500.
            run("ip", "-n", end, "link", "add", device, "type", "vxlan", "id", "42", "local", local, "remote",
                remote, "dstport", "4789", "dev", "u0")
            run("ip", "-n", end, "link", "set", device, "netns", self.names.bridge)
            self.bridge("link", "set", device, "master", "br%d" % index)
            self.bridge("link", "set", device, "up")

    def add_hosts(self, count):
        """The hosts: on one bridge, or the first half on br0 and the rest
        on br1, where behind the router they are a subnet of their own."""
        if self.segments == 1:
            for _ in range(count):
                self.net.add_host()
            return
        for index in range(1, count + 1):
            segment = 0 if index <= (count + 1) // 2 else 1
            routed = self.tunnel is None
            address = "198.18.%d.%d" % (segment if routed else 0, index)
            host = self.net.add_host(resolves_to=address, connected=False)
            host.address = address
            self.net.connect(host, "eth0", address, bridge="br%d" % segment)
            # Known, in the verdict's path, by the address its copy sends from.
            self.halves[segment].append(host.address_for(self.traffic.group))
            if routed:
                host.ip("route", "add", "default", "via", ROUTER % segment)
                host.ip("-6", "route", "add", "default", "via", address6(ROUTER % segment))
            else:
                host.ip("route", "add", "default", "dev", "eth0")
                host.ip("-6", "route", "add", "default", "dev", "eth0")

    # A host's second link.

    def second_address(self, host):
        return "198.19.0.%d" % host.index

    def second_link(self, host):
        if not self.uplinked:
            self.net.add_bridge("up0")
        if host.index not in self.uplinked:
            self.net.connect(host, "eth1", self.second_address(host), bridge="up0")
            self.uplinked.add(host.index)

    def uplink_host(self):
        if self.names.prefix + "u" not in self.namespaces:
            self.plug(self.node("u"), "vu", "eth0", UPLINK, "up0")

    def hosts_file(self, host, pinned):
        """The name on Debian's 127.0.1.1 line, and pinned on its own
        address too; written in place, as the host sees the file through a
        bind mount."""
        with open(os.path.join(host.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n127.0.1.1 %s\n" % host.name)
            if pinned:
                f.write("%s %s\n" % (host.address, host.name))


# Each scene part builds its piece of the network on the lab's bridges.
SCENES = {"snooping": Scene.snooping, "router": Scene.router, "vxlan": Scene.vxlan}
