"""The field's failures as networks of the simulated lab, each with the
control-line commands that change it live:

    --switch snooping          br0 snoops IGMP; a querier host q sits on it
                               (querier on|off, deaf N, hear N)
    --segments 2               hosts in two halves on br0 and br1, with a
                               router r between them that forwards unicast only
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

from netlab import end_namespaces, nft, nft_remove, run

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

ON_OFF = ("on", "off")
# The commands, with what each takes: on or off, or one host's number.
VERBS = {"querier": ON_OFF, "deaf": 1, "hear": 1, "drop-multicast": ON_OFF, "wrong-route": 1, "uplink": 1, "pin": 1}
SNOOPING_ONLY = ("querier", "deaf", "hear")
HELP = "drop-multicast on|off, wrong-route N, uplink N, pin N"
SNOOPING_HELP = "querier on|off, deaf N, hear N, " + HELP
DROP_TABLE = "mcprobe_lab_cloud"
DEAF_TABLE = "mcprobe_lab_igmp"


def centiseconds(seconds):
    return str(seconds * 100)


class Scene:
    """The lab's network beyond one plain bridge; use it as a context
    manager inside the Lab's own."""

    def __init__(self, net, switch="plain", segments=1, tunnel=None):
        self.net = net
        self.names = net.names
        self.switch, self.segments, self.tunnel = switch, segments, tunnel
        self.namespaces = []
        self.uplinked = set()
        self.restarts = []

    def __enter__(self):
        try:
            if self.segments == 2:
                self.net.add_bridge("br1")
            if self.switch == "snooping":
                self.snooping()
            if self.segments == 2 and self.tunnel == "vxlan":
                self.vxlan()
            elif self.segments == 2:
                self.router()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        end_namespaces(self.namespaces)

    def help(self):
        return SNOOPING_HELP if self.switch == "snooping" else HELP

    # Building.

    def node(self, name):
        """A namespace of the lab's own beside the hosts: the querier, the
        router, the uplink host or a tunnel end."""
        netns = self.names.prefix + name
        run("ip", "netns", "add", netns)
        self.namespaces.append(netns)
        run("ip", "-n", netns, "link", "set", "lo", "up")
        return netns

    def bridge(self, *args):
        return run("ip", "-n", self.names.bridge, *args)

    def plug(self, netns, port, device, address, bridge):
        """A link from a node to a bridge of the lab, /24."""
        self.bridge("link", "add", port, "type", "veth", "peer", "name", device, "netns", netns)
        self.bridge("link", "set", port, "master", bridge)
        self.bridge("link", "set", port, "up")
        if address:
            run("ip", "-n", netns, "addr", "add", address + "/24", "dev", device)
        run("ip", "-n", netns, "link", "set", device, "up")

    def snooping(self):
        """br0 snoops IGMP and has no querier of its own: a Linux bridge
        that is its own querier, or has never seen one, floods the group,
        and nothing would show. The querier is a host of its own, a bridge
        with its querier on, so that unplugging it is a cable pulled."""
        self.bridge("link", "set", "br0", "type", "bridge", "mcast_snooping", "1", "mcast_querier", "0",
                    "mcast_membership_interval", centiseconds(MEMBERSHIP),
                    "mcast_querier_interval", centiseconds(QUERIER_GONE))
        q = self.node("q")
        # IGMPv3: every member answers each query, where under IGMPv2 the
        # first answer keeps the others quiet and the switch learns them
        # only at a later query.
        run("ip", "-n", q, "link", "add", "br0", "type", "bridge", "mcast_snooping", "1", "mcast_querier", "1",
            "mcast_igmp_version", "3", "mcast_query_use_ifaddr", "1",
            "mcast_query_interval", centiseconds(QUERY_INTERVAL),
            "mcast_query_response_interval", centiseconds(RESPONSE),
            "mcast_startup_query_interval", centiseconds(RESPONSE))
        self.plug(q, "vq", "eth0", None, "br0")
        run("ip", "-n", q, "link", "set", "eth0", "master", "br0")
        run("ip", "-n", q, "addr", "add", QUERIER + "/24", "dev", "br0")
        run("ip", "-n", q, "link", "set", "br0", "up")

    def router(self):
        """Unicast passes between the segments; the group cannot, as the
        kernel has no multicast routing."""
        r = self.node("r")
        for segment in (0, 1):
            self.plug(r, "vr%d" % segment, "eth%d" % segment, ROUTER % segment, "br%d" % segment)
        run("ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1")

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
            if routed:
                host.ip("route", "add", "default", "via", ROUTER % segment)
            else:
                host.ip("route", "add", "default", "dev", "eth0")

    # The control line.

    def obey(self, verb, argument, hosts):
        """Carries out a command; gives its answer and the seconds until
        its effect is due, or None where it changed nothing."""
        if verb in SNOOPING_ONLY and self.switch != "snooping":
            return "%s needs --switch snooping" % verb, None
        if verb == "querier":
            return self.querier(argument == "on")
        if verb in ("deaf", "hear"):
            return self.deaf(hosts[0], verb == "deaf")
        if verb == "drop-multicast":
            return self.drop_multicast(argument == "on"), 0
        host = hosts[0]
        if verb == "wrong-route":
            self.second_link(host)
            host.ip("route", "replace", "224.0.0.0/4", "dev", "eth1")
            self.hosts_file(host, pinned=False)
            self.restarts.append(host.index - 1)
            return "%s's route for 224.0.0.0/4 leads to its second link, eth1 (%s), and its name is on " \
                "127.0.1.1 only; its probe starts again" % (host.name, self.second_address(host)), 0
        if verb == "uplink":
            self.second_link(host)
            self.uplink_host()
            host.ip("route", "replace", "default", "via", UPLINK, "dev", "eth1")
            self.hosts_file(host, pinned=False)
            self.restarts.append(host.index - 1)
            return "%s's default route leads to the uplink host %s on eth1 (%s), and its name is on 127.0.1.1 " \
                "only; its probe starts again" % (host.name, UPLINK, self.second_address(host)), 0
        self.hosts_file(host, pinned=True)
        self.restarts.append(host.index - 1)
        return "%s's name is pinned to %s in its /etc/hosts; its probe starts again" % (host.name, host.address), 0

    def take_restarts(self):
        """The hosts whose probes must start again: a probe finds its
        address when it starts."""
        restarts, self.restarts = self.restarts, []
        return restarts

    def querier(self, on):
        self.bridge("link", "set", "vq", "up" if on else "down")
        if on:
            return "the querier is plugged in: the members answer its first query within %d s" % RESPONSE, \
                RESPONSE + 1
        return ("the querier is unplugged: the switch forgets the members one membership interval (%d s) after "
                "the last query, and stops forwarding the group to them; a Linux switch floods again %d s "
                "after the last query" % (MEMBERSHIP, QUERIER_GONE)), MEMBERSHIP + RESPONSE + 1

    def deaf(self, host, deaf):
        nft_remove(host.netns, "ip", DEAF_TABLE)
        if not deaf:
            return "%s takes IGMP queries again: it answers the next one, within %d s" % (
                host.name, QUERY_INTERVAL + RESPONSE), QUERY_INTERVAL + RESPONSE
        failed = nft(host.netns, "table ip %s {\n chain in { type filter hook input priority 0; "
                     "igmp type membership-query drop; }\n}\n" % DEAF_TABLE)
        if failed:
            return failed, None
        return ("%s drops IGMP queries: it stops answering them, and the switch stops forwarding the group to it "
                "one membership interval (%d s) after its last answer" % (host.name, MEMBERSHIP)), \
            MEMBERSHIP + RESPONSE + 1

    def drop_multicast(self, on):
        nft_remove(self.names.bridge, "bridge", DROP_TABLE)
        if not on:
            return "the switch forwards multicast again"
        return nft(self.names.bridge, "table bridge %s {\n chain forward { type filter hook forward priority 0; "
                   "ip daddr 224.0.0.0/4 drop; }\n}\n" % DROP_TABLE) or \
            "the switch drops every multicast frame, as cloud networks do; unicast passes"

    def heal(self):
        """What the lab's heal lifts of these: the querier, the hosts'
        IGMP and the dropping switch. A wrong route stays until pin."""
        if self.switch == "snooping":
            self.bridge("link", "set", "vq", "up")
            for host in self.net.hosts:
                nft_remove(host.netns, "ip", DEAF_TABLE)
        self.drop_multicast(False)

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


def parse(words, count):
    """A scenario command's verb and argument, with the host numbers it
    names (from 0), or None if it is not one written right."""
    if len(words) != 2 or words[0] not in VERBS:
        return None
    verb, argument = words
    takes = VERBS[verb]
    if takes == ON_OFF:
        return (verb, argument, []) if argument in ON_OFF else None
    if argument.isdigit() and 1 <= int(argument) <= count:
        return verb, argument, [int(argument) - 1]
    return None
