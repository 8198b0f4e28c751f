"""The router between the lab's two segments with a static route for the
group (`--segments 2 --router static`), each given to a headless verdict,
three labs at once:

    br0: h1 .0.1  h2 .0.2 --eth0 r eth1-- br1: h3 .1.3  h4 .1.4
                             nft netdev ingress: the group's packets
                             copied to the other link, TTL one less

- the router forwards the group: a full mesh, and a greeting from the
  first segment reaches the second with its TTL 7 as 6; `router off` mid-run
  makes each half stop hearing the other, `router on` heals it, and the
  verdict, judged after it, is a full mesh again;
- `router off` from the start: each half hears only itself, exit 1, and
  every host's shape names the router;
- a scope boundary that covers the probe's group (234.0.0.0/8): each half
  hears only itself, and the shape names the boundary;
- br0 a snooping switch: the router's port there is a multicast router
  port, which gets the group without a join, and the mesh is full; its
  querier's MLDv2 queries reach the hosts beside its IGMPv3 ones.

And the router on its own, for each family, with datagrams sent across it
at several TTLs (hop limits): each arrives with one less, and one of 1
stays on its segment; an IPv6 boundary keeps its group in."""

import os
import subprocess
import sys

import lab
from runs import missing_pairs, simulated

from netlab.sim.network import Lab
from netlab.base.probe import Traffic
from netlab.sim.scenes import Scene

HOSTS = 4
ADDRESSES = ["198.18.0.1", "198.18.0.2", "198.18.1.3", "198.18.1.4"]
HALVES = {(r, a) for r in ("h1", "h2") for a in ADDRESSES[2:]} | {(r, a) for r in ("h3", "h4") for a in ADDRESSES[:2]}


def captured(run, host, expression):
    """The first packet of the expression on host h<host>'s link, verbose."""
    done = subprocess.run(["ip", "netns", "exec", run.names.host(host), "timeout", "15", "tcpdump", "-c", "1", "-v",
                           "-n", "-i", "eth0", expression], capture_output=True, text=True)
    assert done.stdout, (expression, done.stderr)
    return done.stdout


def ttl_across(run):
    """The TTL of h1's greeting as h3 gets it."""
    packet = captured(run, 3, "src 198.18.0.1 and udp port 15")
    assert "234.5.6.7.15" in packet, packet
    return int(packet.split(" ttl ")[1].split(",")[0])


def entries(doc, after, words):
    """The timeline's entries after the command's own that hold the words."""
    texts = [e["text"] for e in doc["timeline"]]
    start = next(i for i, text in enumerate(texts) if text.startswith(after + ": "))
    return [text for text in texts[start + 1:] if words in text]


def test_scenes():
    routed = ("--segments", "2", "--router", "static", "--verdict", "3", "--json")
    # The healing lab judges 8 cycles after its last command, so that the
    # router stays off for longer than the matrix's window of four cycles,
    # however late a loaded machine reads the panes and the control line.
    with simulated("rt", *routed[:-2], "8", "--json", hosts=HOSTS) as healing, \
            simulated("off", *routed, hosts=HOSTS, commands="router off\n") as off, \
            simulated("bd", *routed, "--scope-boundary", "234.0.0.0/8", hosts=HOSTS) as boundary, \
            simulated("sn", *routed, "--switch", "snooping", hosts=HOSTS) as snooping:
        for run in (healing, off, boundary, snooping):
            run.wait_started()
        assert ttl_across(healing) == 6
        port = lab.run("bridge", "-n", snooping.names.bridge, "-d", "link", "show", "dev", "vr0").stdout
        assert " mcast_router 2 " in port, port
        # MLD's queries come with a hop-by-hop header, which tcpdump's
        # icmp6 does not see past.
        assert "multicast listener query v2" in captured(snooping, 1, "ip6 dst ff02::1")
        healing.wait_sends("h1 198.18.0.1", 2)
        healing.send("router off\n")
        healing.wait_sends("h1 198.18.0.1", 8, seconds=60)
        healing.send("router on\n")
        docs = {}
        for tag, run in (("healing", healing), ("off", off), ("boundary", boundary), ("snooping", snooping)):
            status, docs[tag] = run.verdict()
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())

    doc = docs["healing"]
    assert doc["status"] == 0 and [h["address"] for h in doc["hosts"]] == ADDRESSES, doc["verdict"]
    assert entries(doc, "router off", "stopped hearing"), doc["timeline"]
    assert entries(doc, "router on", "again"), doc["timeline"]
    print("--router static: TTL 7 crosses as 6; router off, router on: %s" % doc["verdict"], flush=True)
    assert docs["snooping"]["status"] == 0, docs["snooping"]["verdict"]
    print("--switch snooping: %s" % docs["snooping"]["verdict"], flush=True)

    for tag, state, words in (("off", "router off", "does not forward the group"),
                              ("boundary", "scope boundary", "234.0.0.0/8 is a scope boundary")):
        halves_named(docs[tag], state, words)
        print("%s: %s" % (tag, docs[tag]["verdict"]), flush=True)


def halves_named(doc, state, words):
    """Each half heard only itself, every host named by the state, its line
    saying why."""
    lines = [h["line"] for h in doc["hosts"]]
    assert doc["status"] == 1 and state + ": h1, h2, h3, h4" in doc["verdict"], doc["verdict"]
    assert [h["state"] for h in doc["hosts"]] == [state] * HOSTS, lines
    assert all(words in line for line in lines), lines
    assert missing_pairs(doc) == HALVES, doc["missing"]


def test_own_traffic_at_the_router():
    # The user's group through the same router, three labs at once: at
    # TTL 1 each half hears only itself and the line says where the TTL
    # ends; 239.1.2.3 behind a boundary of 239.0.0.0/8 stays in its half,
    # while the probe's own 234.5.6.7 (TTL 7) crosses the same boundary.
    if not os.environ.get("MCGROUP_PROBE"):
        print("skipped: no mcgroup-probe in another machine's tree", flush=True)
        return
    routed = ("--segments", "2", "--router", "static", "--verdict", "--json")
    own = ("--group", "239.1.2.3", "--port", "5000", "--interval", "0.25")
    scoped = ("--scope-boundary", "239.0.0.0/8")
    with simulated("t1", *routed, *own, "--ttl", "1", hosts=HOSTS) as ttl1, \
            simulated("sc", *routed, *own, *scoped, hosts=HOSTS) as scope, \
            simulated("pr", *routed, *scoped, hosts=HOSTS) as probe:
        docs = {}
        for tag, run in (("ttl 1", ttl1), ("scope", scope), ("probe", probe)):
            status, docs[tag] = run.verdict()
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())
    for tag, state, words in (("ttl 1", "TTL ends at the router", "the traffic's TTL 1 ends at the router"),
                              ("scope", "scope boundary", "239.0.0.0/8 is a scope boundary")):
        halves_named(docs[tag], state, words)
        print("%s: %s\n  h1: %s" % (tag, docs[tag]["verdict"], docs[tag]["hosts"][0]["line"]), flush=True)
    assert docs["probe"]["status"] == 0, docs["probe"]["verdict"]
    print("234.5.6.7 across the 239.0.0.0/8 boundary: %s" % docs["probe"]["verdict"], flush=True)


# A receiver on a host's eth0: every datagram to the group and port 5000
# within 3 s, as "payload TTL" lines. IPv6 hosts have link-local addresses
# only, which the copies keep.
RECEIVE = """
import socket, struct, sys
group = sys.argv[1]
six = ":" in group
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", 5000))
if six:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", socket.if_nametoindex("eth0")))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
else:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(sys.argv[2]))
    # IP_RECVTTL, which Python does not name.
    s.setsockopt(socket.IPPROTO_IP, 12, 1)
print("joined", flush=True)
s.settimeout(3)
try:
    while True:
        data, ancillary, _, _ = s.recvmsg(100, 64)
        print(data.decode(), struct.unpack("@i", ancillary[0][2][:4])[0], flush=True)
except socket.timeout:
    pass
"""
SEND = """
import socket, struct, sys
group = sys.argv[1]
six = ":" in group
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_DGRAM)
for ttl in map(int, sys.argv[2:]):
    if six:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex("eth0"))
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, ttl)
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
    s.sendto(b"ttl%d" % ttl, (group, 5000))
"""
SENT = ["1", "2", "7", "255"]


def across(net, group):
    """What h2 behind the router gets of h1's datagrams at each TTL sent,
    as {TTL sent: TTL arrived}."""
    sender, receiver = net.hosts
    for host in net.hosts:
        # A link-local address is the host's once its duplicate check is done.
        lab.within(10, "%s's link-local address" % host.name, lambda: "inet6" in lab.run(
            "ip", "-n", host.netns, "-6", "addr", "show", "dev", "eth0", "-tentative").stdout, interval=0.1)
    listening = subprocess.Popen(["ip", "netns", "exec", receiver.netns, sys.executable, "-c", RECEIVE, group,
                                  receiver.address], stdout=subprocess.PIPE, text=True, start_new_session=True)
    net.pids.append(listening.pid)
    assert listening.stdout.readline() == "joined\n"
    lab.run("ip", "netns", "exec", sender.netns, sys.executable, "-c", SEND, group, *SENT)
    got = listening.communicate(timeout=10)[0].split()
    return {int(got[i][3:]): int(got[i + 1]) for i in range(0, len(got), 2)}


def test_ttl_at_the_router():
    for group, boundaries, expected in (("234.5.6.7", [], {2: 1, 7: 6, 255: 254}),
                                        ("ff15::4242", ["ff05::/16"], {2: 1, 7: 6, 255: 254}),
                                        ("ff05::4242", ["ff05::/16"], {})):
        with Lab("r%d" % os.getpid()) as net, Scene(net, segments=2, router="static", boundaries=boundaries,
                                                    traffic=Traffic(group)) as scene:
            scene.add_hosts(2)
            got = across(net, group)
        assert got == expected, (group, got)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft", "tcpdump")
    lab.main_all(globals())
