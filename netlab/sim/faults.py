"""The faults the control line sets on a simulated network: a row each in
FAULTS (its verb, what it takes, its help, and which scene it needs), and a
method of Faults that sets it, do_VERB. A fault that heal lifts has an
undo_VERB too, and heal undoes what was set, each fault its own way: one
whose state lies outside the lab's nft tables lifts it in its undo.

A fault's action gives an Outcome: the answer, the seconds until its
effect is due (the verdict's cycles count from then), and the hosts whose
probes must start again, as a probe finds its own address when it starts;
or a failure, which changes nothing the verdict counts from.
"""

import subprocess
import time

from netlab.base.command import Command
from netlab.base.probe import PROBE
from netlab.sim.network import nft, nft_remove
from netlab.sim.scenes import (DEAF_TABLE, DROP_TABLE, MEMBERSHIP, QUERIER_GONE, QUERY_INTERVAL, RESPONSE,
                               UPLINK)

TABLE = "mcprobe_lab"

FAULTS = [
    Command("cut", "N", "takes host N off the bridge"),
    Command("join", "N", "puts host N back on the bridge"),
    Command("block", "N", "drops multicast on host N, in and out (its sends fail)"),
    Command("unblock", "N", "lifts block N"),
    Command("deafen", "N", "host N's input drops the group but for its own greeting"),
    Command("mute", "N", "the bridge drops host N's multicast"),
    Command("drop", "N M", "host M no longer hears host N"),
    Command("split", "", "two halves that hear only each other"),
    Command("heal", "", "lifts every fault"),
    Command("querier", "on|off", "plugs the snooping switch's querier in, or unplugs it", scene="snooping"),
    Command("deaf", "N", "host N drops IGMP and MLD queries", scene="snooping"),
    Command("hear", "N", "lifts deaf N", scene="snooping"),
    Command("drop-multicast", "on|off", "the switch drops the group, as cloud networks do"),
    Command("wrong-route", "N", "host N's route for 224.0.0.0/4 on a second link"),
    Command("uplink", "N", "host N's default route to an uplink host on a second link"),
    Command("pin", "N", "pins host N's name to its own address in its /etc/hosts"),
    Command("router", "on|off", "gives the router its static route for the group, or takes it away", scene="router"),
]
BY_VERB = {fault.verb: fault for fault in FAULTS}
# The options that build the scene a fault needs.
NEEDS = {"snooping": "--switch snooping", "router": "--segments 2 --router static"}


def available(scene):
    """The faults this network has."""
    return [fault for fault in FAULTS if fault.scene is None or scene.offers(fault.scene)]


class Outcome:
    def __init__(self, text, due=0, restarts=()):
        self.text, self.due, self.restarts = text, due, list(restarts)


def failed(text):
    return Outcome(text, due=None)


def done_or(failure, text, due=0, restarts=()):
    """The outcome of a step that gave its failure's text, or None."""
    return failed(failure) if failure else Outcome(text, due, restarts)


def run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    return None if done.returncode == 0 else done.stderr.strip() or "failed"


class Faults:
    """The faults of one simulated network (net and its scene), and what of
    them was set, for heal. Each do_ method takes the hosts the command's
    numbers name and its on/off word, if it has one."""

    def __init__(self, net, scene, traffic=PROBE):
        self.net, self.scene = net, scene
        # What a fault drops: for the probe's own traffic every group, as
        # ever; for another group only its port's datagrams, so that a fault
        # on it leaves the rest of the network's multicast alone.
        self.traffic = traffic
        self.family = traffic.family
        if traffic.own:
            self.match = "ip daddr 224.0.0.0/4"
        else:
            self.match = "%s daddr %s udp dport %d" % (self.family, traffic.group, traffic.port)
        # (undo, hosts) for each fault set since the last heal, once each.
        self.to_heal = []

    def apply(self, fault, hosts, argument):
        """Sets a fault; heal lifts it even where it was set only in part."""
        undo = getattr(self, fault.method("undo"), None)
        if undo and (undo, hosts) not in self.to_heal:
            self.to_heal.append((undo, hosts))
        return getattr(self, fault.method())(hosts, argument)

    # The lab's nft tables and the bridge's ports.

    def host_table(self, host, chains):
        nft_remove(host.netns, self.family, TABLE)
        return nft(host.netns, "table %s %s {\n%s}\n" % (self.family, TABLE, chains))

    def bridge_rule(self, rule):
        return nft(self.net.names.bridge, "table bridge %s {\n chain forward { type filter hook forward priority 0; }"
                   "\n}\nadd rule bridge %s forward %s %s drop\n" % (TABLE, TABLE, rule, self.match))

    def ports(self, hosts):
        return "{ %s }" % ", ".join('"%s"' % self.net.names.port(h.index) for h in hosts)

    def link(self, host, state):
        return run("ip", "-n", self.net.names.bridge, "link", "set", self.net.names.port(host.index), state)

    # The faults, each with its undo, if heal lifts it.

    def do_cut(self, hosts, _):
        return done_or(self.link(hosts[0], "down"), "%s is off the bridge" % hosts[0].name)

    def undo_cut(self, hosts):
        return self.link(hosts[0], "up")

    def do_join(self, hosts, _):
        return done_or(self.undo_cut(hosts), "%s is back on the bridge" % hosts[0].name)

    def do_block(self, hosts, _):
        chain = " chain %s { type filter hook %s priority 0; " + self.match + " drop; }\n"
        return done_or(self.host_table(hosts[0], chain % ("in", "input") + chain % ("out", "output")),
                       "%s drops multicast, in and out" % hosts[0].name)

    def undo_block(self, hosts):
        nft_remove(hosts[0].netns, self.family, TABLE)

    def do_unblock(self, hosts, _):
        self.undo_block(hosts)
        return Outcome("%s lets multicast pass" % hosts[0].name)

    def do_deafen(self, hosts, _):
        chain = " chain in { type filter hook input priority 0; %s %s saddr != %s drop; }\n"
        own = hosts[0].address_for(self.traffic.group)
        return done_or(self.host_table(hosts[0], chain % (self.match, self.family, own)),
                       "%s hears nobody but itself" % hosts[0].name)

    # Block's table, written otherwise.
    undo_deafen = undo_block

    def do_mute(self, hosts, _):
        return done_or(self.bridge_rule('iifname "%s"' % self.net.names.port(hosts[0].index)),
                       "the bridge drops what %s sends to the group" % hosts[0].name)

    def undo_mute(self, hosts):
        nft_remove(self.net.names.bridge, "bridge", TABLE)

    def do_drop(self, hosts, _):
        sender, receiver = hosts
        rule = 'iifname "%s" oifname "%s"' % (self.net.names.port(sender.index), self.net.names.port(receiver.index))
        return done_or(self.bridge_rule(rule), "%s no longer hears %s" % (receiver.name, sender.name))

    def do_split(self, hosts, _):
        half = (len(self.net.hosts) + 1) // 2
        first, second = self.net.hosts[:half], self.net.hosts[half:]
        if not second:
            return failed("split needs two hosts or more")
        failure = self.bridge_rule("iifname %s oifname %s" % (self.ports(first), self.ports(second))) or \
            self.bridge_rule("iifname %s oifname %s" % (self.ports(second), self.ports(first)))
        return done_or(failure, "%s-%s and %s-%s hear only their own half" % (
            first[0].name, first[-1].name, second[0].name, second[-1].name))

    # Mute's table, with other rules in it.
    undo_drop = undo_split = undo_mute

    def do_heal(self, hosts, _):
        for undo, set_on in self.to_heal:
            undo(set_on)
        self.to_heal = []
        return Outcome("every fault lifted")

    def do_querier(self, hosts, argument):
        if argument == "on":
            self.undo_querier(hosts)
            return Outcome("the querier is plugged in: the members answer its first query within %d s" % RESPONSE,
                           RESPONSE + 1)
        self.scene.bridge("link", "set", "vq", "down")
        self.scene.querier_gone = self.scene.querier_gone or time.monotonic()
        return Outcome("the querier is unplugged: the switch forgets the members one membership interval (%d s) "
                       "after the last query, and stops forwarding the group to them; a Linux switch floods again "
                       "%d s after the last query" % (MEMBERSHIP, QUERIER_GONE), MEMBERSHIP + RESPONSE + 1)

    def undo_querier(self, hosts):
        self.scene.bridge("link", "set", "vq", "up")
        self.scene.querier_gone = None

    def do_deaf(self, hosts, _):
        host = hosts[0]
        self.undo_deaf(hosts)
        failure = nft(host.netns, "table inet %s {\n chain in {\n  type filter hook input priority 0;\n"
                      "  igmp type membership-query drop\n  icmpv6 type mld-listener-query drop\n }\n}\n"
                      % DEAF_TABLE)
        return done_or(failure, "%s drops IGMP and MLD queries: it stops answering them, and the switch stops "
                       "forwarding the group to it one membership interval (%d s) after its last answer"
                       % (host.name, MEMBERSHIP), MEMBERSHIP + RESPONSE + 1)

    def undo_deaf(self, hosts):
        nft_remove(hosts[0].netns, "inet", DEAF_TABLE)

    def do_hear(self, hosts, _):
        self.undo_deaf(hosts)
        return Outcome("%s takes IGMP and MLD queries again: it answers the next one, within %d s" % (
            hosts[0].name, QUERY_INTERVAL + RESPONSE), QUERY_INTERVAL + RESPONSE)

    def do_drop_multicast(self, hosts, argument):
        self.undo_drop_multicast(hosts)
        if argument == "off":
            return Outcome("the switch forwards multicast again")
        # IPv6's own multicast, neighbour discovery and MLD, stays: a cloud
        # network answers it itself, and without it no unicast passes.
        rule = "ip daddr 224.0.0.0/4 drop;" if self.family == "ip" else \
            "ip6 daddr ff00::/8 meta l4proto != ipv6-icmp drop;"
        return done_or(nft(self.net.names.bridge, "table bridge %s {\n chain forward { type filter hook forward "
                           "priority 0; %s }\n}\n" % (DROP_TABLE, rule)),
                       "the switch drops every multicast frame, as cloud networks do; unicast passes")

    def undo_drop_multicast(self, hosts):
        nft_remove(self.net.names.bridge, "bridge", DROP_TABLE)

    def do_router(self, hosts, argument):
        if argument == "on":
            return done_or(self.scene.forward(True), "the router forwards %s between the segments again, as its "
                           "static route says" % self.scene.traffic.group)
        return done_or(self.scene.forward(False), "the router no longer forwards %s: each segment keeps its own "
                       "traffic, and unicast still passes" % self.scene.traffic.group)

    def undo_router(self, hosts):
        self.scene.forward(True)

    # A second link: heal leaves it, and the routes and names on it.

    def do_wrong_route(self, hosts, _):
        host = hosts[0]
        self.scene.second_link(host)
        host.ip("route", "replace", "224.0.0.0/4", "dev", "eth1")
        self.scene.hosts_file(host, pinned=False)
        text = ("%s's route for 224.0.0.0/4 leads to its second link, eth1 (%s), and its name is on 127.0.1.1 "
                "only; its probe starts again" % (host.name, self.scene.second_address(host)))
        if host.windows:
            # The Windows build asks for its name's addresses, and Wine
            # answers a host's own name with its interfaces' addresses, the
            # default route's first: the probe keeps eth0, and so does its
            # group.
            text += (": the Windows build takes its address from its name, which Wine gives as its interfaces', "
                     "the default route's first: it stays on eth0 (%s) and the route does not matter" % host.address)
        else:
            text += ": the probe finds no address of its own in its name and takes the group route's, eth1's"
        return Outcome(text, restarts=[host])

    def do_uplink(self, hosts, _):
        host = hosts[0]
        self.scene.second_link(host)
        self.scene.uplink_host()
        host.ip("route", "replace", "default", "via", UPLINK, "dev", "eth1")
        self.scene.hosts_file(host, pinned=False)
        return Outcome("%s's default route leads to the uplink host %s on eth1 (%s), and its name is on 127.0.1.1 "
                       "only; its probe starts again" % (host.name, UPLINK, self.scene.second_address(host)),
                       restarts=[host])

    def do_pin(self, hosts, _):
        host = hosts[0]
        self.scene.hosts_file(host, pinned=True)
        return Outcome("%s's name is pinned to %s in its /etc/hosts; its probe starts again" % (
            host.name, host.address), restarts=[host])
