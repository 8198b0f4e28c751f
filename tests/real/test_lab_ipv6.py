"""The lab on an IPv6 group, ff15::4242 port 5000 at a one-second cycle:
every simulated host has 2001:db8::N beside 198.18.0.N (2001:db8:S::N
behind the router), and the lab knows it by the address its copy sends
from. Seven labs at once, each given to a headless verdict:

- one plain bridge with every fault the control line sets, each on its own
  hosts: cut 1, block 2, deafen 3, mute 4, drop 5 6; each host's shape is
  the fault's, and the missing pairs exactly the faults';
- a switch that snoops MLD (MLDv2, a querier host beside it): it learns the
  group on each host's port and keeps it from a port that joined nothing;
  with its querier unplugged every host is isolated once the switch
  forgets the members; plugged in again, it learns them again and the mesh
  is full; a host that drops MLD queries (deaf 2) loses the group: receive
  side, its line naming MLD;
- the router between two segments with a static route for the group: a
  full mesh across, a greeting crossing with its hop limit 7 as 6; hop
  limit 1 keeps each half to itself, and the line says it ends at the
  router; a scope boundary of ff05::/16 keeps ff05::4242 in, and the shape
  names it."""

import contextlib
import re
import subprocess
import time

import lab
from runs import host_names, missing_pairs, simulated

from netlab.sim import scenes

TRAFFIC = ("--group", "ff15::4242", "--port", "5000", "--interval", "1", "--verdict", "3", "--json")
CYCLE = 1.0

FAULTS = "cut 1\nblock 2\ndeafen 3\nmute 4\ndrop 5 6\n"
# Each host's state under FAULTS, and whether receiver r misses sender s.
FAULT_STATES = ["isolated", "sends fail", "receive side", "send side", "missing pairs", "missing pairs", "explained"]


def faulted_pair(r, s):
    return (1 in (r, s) and r != s) or 2 in (r, s) or (r == 3 and s != 3) or (s == 4 and r != 4) or (r, s) == (6, 5)


def mesh_address(index):
    return "2001:db8::%d" % index


ROUTED = ["2001:db8::1", "2001:db8::2", "2001:db8:1::3", "2001:db8:1::4"]
HALVES = {(r, a) for r in ("h1", "h2") for a in ROUTED[2:]} | {(r, a) for r in ("h3", "h4") for a in ROUTED[:2]}


def wait_sends(run, title, group, count):
    run.wait_for(title, lambda text: text.count("Multicast sent to group " + group) >= count, history=True)


def learnt_ports(run, group):
    """The bridge's ports on which the snooping switch has learnt the
    group."""
    mdb = lab.run("bridge", "-n", run.names.bridge, "mdb", "show").stdout
    return sorted(re.findall(r"port (\S+) grp %s\b" % re.escape(group), mdb))


def reaches_a_stranger(run, seconds=3):
    """Whether the group's datagrams reach a port of the switch that joined
    nothing: a link of the bridge's own, with no address, that listens."""
    bridge = ("ip", "-n", run.names.bridge)
    if "vz" not in lab.run(*bridge, "link", "show").stdout:
        lab.run(*bridge, "link", "add", "vz", "type", "veth", "peer", "name", "vzp")
        lab.run(*bridge, "link", "set", "vzp", "addrgenmode", "none")
        lab.run(*bridge, "link", "set", "vz", "master", "br0")
        for device in ("vz", "vzp"):
            lab.run(*bridge, "link", "set", device, "up")
    done = subprocess.run(["ip", "netns", "exec", run.names.bridge, "timeout", str(seconds), "tcpdump", "-c", "1",
                           "-n", "-i", "vzp", "udp port 5000"], capture_output=True, text=True)
    return "ff15::4242.5000" in done.stdout


def hop_limit_across(run):
    """The hop limit of h1's greeting as h3, behind the router, gets it."""
    done = subprocess.run(["ip", "netns", "exec", run.names.host(3), "timeout", "15", "tcpdump", "-c", "1", "-v", "-n",
                           "-i", "eth0", "src 2001:db8::1 and udp port 5000"], capture_output=True, text=True)
    found = re.search(r"hlim (\d+)", done.stdout)
    assert found and "ff15::4242.5000" in done.stdout, (done.stdout, done.stderr)
    return int(found.group(1))


def command_time(doc, command):
    return next(e["since"] for e in doc["timeline"] if e["text"].startswith(command + ": "))


def test():
    routed = ("--segments", "2", "--router", "static")
    snooping = ("--switch", "snooping")
    with contextlib.ExitStack() as stack:
        def lab_of(tag, *args, hosts=4, commands="", traffic=TRAFFIC):
            return stack.enter_context(simulated(tag, *traffic, *args, hosts=hosts, commands=commands))
        # Twelve one-second cycles keep a verdict from coming before what
        # the test looks at first: the snooping switch's members, learnt
        # before its commands, and the router's hop limit.
        slow = TRAFFIC[:-3] + ("--verdict", "12", "--json")
        runs = {
            "faults": lab_of("faults", hosts=7, commands=FAULTS),
            "off": lab_of("off", *snooping, hosts=3, traffic=slow),
            "back": lab_of("back", *snooping, hosts=3, traffic=slow),
            "deaf": lab_of("deaf", *snooping, hosts=3, traffic=slow),
            "across": lab_of("across", *routed, traffic=slow),
            "ttl1": lab_of("ttl1", *routed, "--ttl", "1"),
            "boundary": lab_of("boundary", *routed, "--scope-boundary", "ff05::/16",
                               traffic=("--group", "ff05::4242") + TRAFFIC[2:]),
        }
        for run in runs.values():
            run.wait_started()
        assert hop_limit_across(runs["across"]) == 6
        for tag in ("off", "back", "deaf"):
            wait_sends(runs[tag], "h1 2001:db8::1", "ff15::4242", 2)
            assert learnt_ports(runs[tag], "ff15::4242") == ["v1", "v2", "v3"], lab.run(
                "bridge", "-n", runs[tag].names.bridge, "mdb", "show").stdout
        assert not reaches_a_stranger(runs["back"])
        for tag, command in (("off", "querier off"), ("back", "querier off"), ("deaf", "deaf 2")):
            runs[tag].send(command + "\n")
        # Past the membership interval: the members are forgotten.
        time.sleep(scenes.MEMBERSHIP + 2)
        assert learnt_ports(runs["back"], "ff15::4242") == []
        runs["back"].send("querier on\n")
        lab.within(scenes.QUERY_INTERVAL + 5, "the members learnt again",
                   lambda: learnt_ports(runs["back"], "ff15::4242") == ["v1", "v2", "v3"])
        assert not reaches_a_stranger(runs["back"])
        docs = {}
        for tag, run in runs.items():
            status, docs[tag] = run.verdict()
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())
    check_faults(docs["faults"])
    check_snooping(docs["off"], docs["back"], docs["deaf"])
    check_router(docs["across"], docs["ttl1"], docs["boundary"])


def check_faults(doc):
    hosts = range(1, len(FAULT_STATES) + 1)
    assert [h["address"] for h in doc["hosts"]] == [mesh_address(i) for i in hosts], doc["hosts"]
    assert [h["state"] for h in doc["hosts"]] == FAULT_STATES, [h["line"] for h in doc["hosts"]]
    assert missing_pairs(doc) == {("h%d" % r, mesh_address(s)) for r in hosts for s in hosts if faulted_pair(r, s)}, \
        doc["missing"]
    assert doc["status"] == 1 and "isolated: h1; sends fail: h2; receive side: h3; send side: h4" in doc["verdict"]
    print("IPv6 faults: %s" % doc["verdict"], flush=True)


def check_snooping(off, back, deaf):
    assert off["status"] == 1 and [h["state"] for h in off["hosts"]] == ["isolated"] * 3, off["verdict"]
    assert all("as is every host" in h["line"] for h in off["hosts"]), off["hosts"][0]["line"]
    # The verdict's cycles count from when the switch forgets the members.
    assert off["elapsed"] - command_time(off, "querier off") >= scenes.MEMBERSHIP, off["timeline"]
    assert missing_pairs(off) == {("h%d" % r, mesh_address(s)) for r in range(1, 4) for s in range(1, 4) if r != s}
    print("MLD snooping, querier off: %s" % off["verdict"], flush=True)
    assert back["status"] == 0, back["verdict"]
    print("MLD snooping, querier off, then on: %s" % back["verdict"], flush=True)
    assert [h["state"] for h in deaf["hosts"]] == ["explained", "receive side", "explained"], \
        [h["line"] for h in deaf["hosts"]]
    assert missing_pairs(deaf) == {("h2", "2001:db8::1"), ("h2", "2001:db8::3")}, deaf["missing"]
    assert host_names(deaf["hosts"][1]["heard_by"]) == ["h1", "h2", "h3"], deaf["hosts"][1]
    assert "its MLD filtered" in deaf["hosts"][1]["line"], deaf["hosts"][1]["line"]
    print("MLD snooping, deaf 2: %s" % deaf["verdict"], flush=True)


def check_router(across, ttl1, boundary):
    assert across["status"] == 0 and [h["address"] for h in across["hosts"]] == ROUTED, across["verdict"]
    print("router, hop limit 7 (crosses as 6): %s" % across["verdict"], flush=True)
    for doc, state, words in ((ttl1, "TTL ends at the router", "hop limit 1 ends at the router"),
                              (boundary, "scope boundary", "ff05::/16 is a scope boundary")):
        lines = [h["line"] for h in doc["hosts"]]
        assert doc["status"] == 1 and [h["state"] for h in doc["hosts"]] == [state] * 4, lines
        assert all(words in line for line in lines), lines
        assert missing_pairs(doc) == HALVES, doc["missing"]
        print("%s: %s; h1: %s" % (state, doc["verdict"], lines[0]), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft", "tcpdump")
    lab.require_group_probe()
    lab.main(test)
