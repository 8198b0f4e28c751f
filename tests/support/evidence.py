"""Evidence that a test sets itself in a simulated lab's namespaces, never
with the lab's commands: nftables rules of its own on the lab's hosts, a
port of the lab's bridge taken down, and a host of its own on that bridge.
Each takes the run of the lab (runs.Run) whose namespaces it changes."""

import subprocess

import lab

# The test's own host on the lab's bridge: an address that is no lab host's.
SENDER = "198.18.0.200"


def address(index):
    return "198.18.0.%d" % index


def nft(run, index, *rules):
    """A table of the test's own in host index's namespace: each rule a
    (hook, statement) pair."""
    chains = sorted({hook for hook, _ in rules})
    script = ["table inet evidence {"]
    for hook in chains:
        script += ["  chain %s {" % hook, "    type filter hook %s priority 0;" % hook]
        script += ["    %s" % rule for h, rule in rules if h == hook]
        script += ["  }"]
    script += ["}"]
    subprocess.run(["ip", "netns", "exec", run.names.host(index), "nft", "-f", "-"], check=True,
                   input="\n".join(script) + "\n", text=True)


def deafen(run, index):
    nft(run, index, ("input", "ip daddr 234.5.6.7 ip saddr != %s drop" % address(index)))


def block(run, index):
    nft(run, index, ("input", "ip daddr 234.5.6.7 drop"), ("output", "ip daddr 234.5.6.7 drop"))


def drop(run, sender, receiver, every=None):
    rule = "ip saddr %s ip daddr 234.5.6.7 %sdrop" % (address(sender), "numgen inc mod %d == 0 " % every
                                                      if every else "")
    nft(run, receiver, ("input", rule))


def cut(run, index):
    lab.run("ip", "-n", run.names.bridge, "link", "set", run.names.port(index), "down")


def running(run):
    """Until the probes have run two cycles, so that a command acts while
    they run."""
    run.wait_sends("h1 198.18.0.1", 2)


def settle(run, healthy):
    """Judge from here on: the rules are in. A healthy host's probe
    started again makes the verdict count its cycles from now."""
    run.send("restart %d\n" % healthy)
    run.end_input()


def join_bridge(net, run):
    """A host of the test's own network, with a link to the lab's bridge."""
    host = net.add_host(connected=False)
    bridge = run.names.bridge
    lab.run("ip", "-n", bridge, "link", "add", "vx", "type", "veth", "peer", "name", "eth0", "netns", host.netns)
    lab.run("ip", "-n", bridge, "link", "set", "vx", "master", "br0", "up")
    host.ip("addr", "add", SENDER + "/24", "dev", "eth0")
    host.ip("link", "set", "eth0", "up")
    host.ip("route", "add", "default", "dev", "eth0")
    return host
