"""The faults the control line sets on a simulated network, one row each:
its verb, what it takes, its help, what it does, and which scene it needs.

A fault's action gives an Outcome: the answer, the seconds until its
effect is due (the verdict's cycles count from then), and the hosts whose
probes must start again, as a probe finds its own address when it starts;
or a failure, which changes nothing the verdict counts from.
"""

import subprocess
import time

from netlab.sim.network import nft, nft_remove
from netlab.sim.scenes import (DEAF_TABLE, DROP_TABLE, MEMBERSHIP, QUERIER_GONE, QUERY_INTERVAL, RESPONSE,
                           UPLINK)

TABLE = "mcprobe_lab"
ON_OFF = ("on", "off")


class Outcome:
    def __init__(self, text, due=0, restarts=()):
        self.text, self.due, self.restarts = text, due, list(restarts)


def failed(text):
    return Outcome(text, due=None)


def done_or(failure, text, due=0, restarts=()):
    """The outcome of a step that gave its failure's text, or None."""
    return failed(failure) if failure else Outcome(text, due, restarts)


class Fault:
    """takes: "" (nothing), "N" (a host), "N M" (two hosts) or "on|off"."""

    def __init__(self, verb, takes, help, apply, scene=None):
        self.verb, self.takes, self.help, self.apply, self.scene = verb, takes, help, apply, scene

    def usage(self):
        return ("%s %s" % (self.verb, self.takes)).strip()


# The actions: each takes the network (net, scene), the hosts its numbers
# name and its on/off word, if it has one.

def run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    return None if done.returncode == 0 else done.stderr.strip() or "failed"


def host_table(host, chains):
    nft_remove(host.netns, "ip", TABLE)
    return nft(host.netns, "table ip %s {\n%s}\n" % (TABLE, chains))


def bridge_rule(net, rule):
    return nft(net.names.bridge, "table bridge %s {\n chain forward { type filter hook forward priority 0; }\n}\n"
               "add rule bridge %s forward %s ip daddr 224.0.0.0/4 drop\n" % (TABLE, TABLE, rule))


def ports(net, hosts):
    return "{ %s }" % ", ".join('"%s"' % net.names.port(h.index) for h in hosts)


def link(net, host, state):
    return run("ip", "-n", net.names.bridge, "link", "set", net.names.port(host.index), state)


def cut(net, scene, hosts, _):
    return done_or(link(net, hosts[0], "down"), "%s is off the bridge" % hosts[0].name)


def join(net, scene, hosts, _):
    return done_or(link(net, hosts[0], "up"), "%s is back on the bridge" % hosts[0].name)


def block(net, scene, hosts, _):
    chain = " chain %s { type filter hook %s priority 0; ip daddr 224.0.0.0/4 drop; }\n"
    return done_or(host_table(hosts[0], chain % ("in", "input") + chain % ("out", "output")),
                   "%s drops multicast, in and out" % hosts[0].name)


def unblock(net, scene, hosts, _):
    nft_remove(hosts[0].netns, "ip", TABLE)
    return Outcome("%s lets multicast pass" % hosts[0].name)


def deafen(net, scene, hosts, _):
    chain = " chain in { type filter hook input priority 0; ip daddr 224.0.0.0/4 ip saddr != %s drop; }\n"
    return done_or(host_table(hosts[0], chain % hosts[0].address), "%s hears nobody but itself" % hosts[0].name)


def mute(net, scene, hosts, _):
    return done_or(bridge_rule(net, 'iifname "%s"' % net.names.port(hosts[0].index)),
                   "the bridge drops what %s sends to the group" % hosts[0].name)


def drop(net, scene, hosts, _):
    sender, receiver = hosts
    rule = 'iifname "%s" oifname "%s"' % (net.names.port(sender.index), net.names.port(receiver.index))
    return done_or(bridge_rule(net, rule), "%s no longer hears %s" % (receiver.name, sender.name))


def split(net, scene, hosts, _):
    half = (len(net.hosts) + 1) // 2
    first, second = net.hosts[:half], net.hosts[half:]
    if not second:
        return failed("split needs two hosts or more")
    failure = bridge_rule(net, "iifname %s oifname %s" % (ports(net, first), ports(net, second))) or \
        bridge_rule(net, "iifname %s oifname %s" % (ports(net, second), ports(net, first)))
    return done_or(failure, "%s-%s and %s-%s hear only their own half" % (
        first[0].name, first[-1].name, second[0].name, second[-1].name))


def heal(net, scene, hosts, _):
    nft_remove(net.names.bridge, "bridge", TABLE)
    for host in net.hosts:
        nft_remove(host.netns, "ip", TABLE)
        link(net, host, "up")
    if scene.switch == "snooping":
        scene.bridge("link", "set", "vq", "up")
        scene.querier_gone = None
        for host in net.hosts:
            nft_remove(host.netns, "ip", DEAF_TABLE)
    nft_remove(net.names.bridge, "bridge", DROP_TABLE)
    return Outcome("every fault lifted")


def querier(net, scene, hosts, argument):
    on = argument == "on"
    scene.bridge("link", "set", "vq", "up" if on else "down")
    scene.querier_gone = None if on else scene.querier_gone or time.monotonic()
    if on:
        return Outcome("the querier is plugged in: the members answer its first query within %d s" % RESPONSE,
                       RESPONSE + 1)
    return Outcome("the querier is unplugged: the switch forgets the members one membership interval (%d s) after "
                   "the last query, and stops forwarding the group to them; a Linux switch floods again %d s "
                   "after the last query" % (MEMBERSHIP, QUERIER_GONE), MEMBERSHIP + RESPONSE + 1)


def deaf(net, scene, hosts, _):
    host = hosts[0]
    nft_remove(host.netns, "ip", DEAF_TABLE)
    failure = nft(host.netns, "table ip %s {\n chain in { type filter hook input priority 0; "
                  "igmp type membership-query drop; }\n}\n" % DEAF_TABLE)
    return done_or(failure, "%s drops IGMP queries: it stops answering them, and the switch stops forwarding the "
                   "group to it one membership interval (%d s) after its last answer" % (host.name, MEMBERSHIP),
                   MEMBERSHIP + RESPONSE + 1)


def hear(net, scene, hosts, _):
    nft_remove(hosts[0].netns, "ip", DEAF_TABLE)
    return Outcome("%s takes IGMP queries again: it answers the next one, within %d s" % (
        hosts[0].name, QUERY_INTERVAL + RESPONSE), QUERY_INTERVAL + RESPONSE)


def drop_multicast(net, scene, hosts, argument):
    nft_remove(net.names.bridge, "bridge", DROP_TABLE)
    if argument == "off":
        return Outcome("the switch forwards multicast again")
    return done_or(nft(net.names.bridge, "table bridge %s {\n chain forward { type filter hook forward priority 0; "
                       "ip daddr 224.0.0.0/4 drop; }\n}\n" % DROP_TABLE),
                   "the switch drops every multicast frame, as cloud networks do; unicast passes")


def wrong_route(net, scene, hosts, _):
    host = hosts[0]
    scene.second_link(host)
    host.ip("route", "replace", "224.0.0.0/4", "dev", "eth1")
    scene.hosts_file(host, pinned=False)
    text = ("%s's route for 224.0.0.0/4 leads to its second link, eth1 (%s), and its name is on 127.0.1.1 "
            "only; its probe starts again" % (host.name, scene.second_address(host)))
    if host.windows:
        # The Windows build asks for its name's addresses, and Wine answers
        # a host's own name with its interfaces' addresses, the default
        # route's first: the probe keeps eth0, and so does its group.
        text += (": the Windows build takes its address from its name, which Wine gives as its interfaces', "
                 "the default route's first: it stays on eth0 (%s) and the route does not matter" % host.address)
    else:
        text += ": the probe finds no address of its own in its name and takes the group route's, eth1's"
    return Outcome(text, restarts=[host])


def uplink(net, scene, hosts, _):
    host = hosts[0]
    scene.second_link(host)
    scene.uplink_host()
    host.ip("route", "replace", "default", "via", UPLINK, "dev", "eth1")
    scene.hosts_file(host, pinned=False)
    return Outcome("%s's default route leads to the uplink host %s on eth1 (%s), and its name is on 127.0.1.1 "
                   "only; its probe starts again" % (host.name, UPLINK, scene.second_address(host)), restarts=[host])


def pin(net, scene, hosts, _):
    host = hosts[0]
    scene.hosts_file(host, pinned=True)
    return Outcome("%s's name is pinned to %s in its /etc/hosts; its probe starts again" % (host.name, host.address),
                   restarts=[host])


FAULTS = [
    Fault("cut", "N", "takes host N off the bridge", cut),
    Fault("join", "N", "puts host N back on the bridge", join),
    Fault("block", "N", "drops multicast on host N, in and out (its sends fail)", block),
    Fault("unblock", "N", "lifts block N", unblock),
    Fault("deafen", "N", "host N's input drops the group but for its own greeting", deafen),
    Fault("mute", "N", "the bridge drops host N's multicast", mute),
    Fault("drop", "N M", "host M no longer hears host N", drop),
    Fault("split", "", "two halves that hear only each other", split),
    Fault("heal", "", "lifts every fault", heal),
    Fault("querier", "on|off", "plugs the snooping switch's querier in, or unplugs it", querier, scene="snooping"),
    Fault("deaf", "N", "host N drops IGMP queries", deaf, scene="snooping"),
    Fault("hear", "N", "lifts deaf N", hear, scene="snooping"),
    Fault("drop-multicast", "on|off", "the switch drops the group, as cloud networks do", drop_multicast),
    Fault("wrong-route", "N", "host N's route for 224.0.0.0/4 on a second link", wrong_route),
    Fault("uplink", "N", "host N's default route to an uplink host on a second link", uplink),
    Fault("pin", "N", "pins host N's name to its own address in its /etc/hosts", pin),
]
BY_VERB = {fault.verb: fault for fault in FAULTS}


def available(scene):
    """The faults this network has."""
    return [fault for fault in FAULTS if fault.scene is None or fault.scene == scene.switch]
