"""The lab's topologies beyond one plain switch, each given to a headless
verdict, three labs at once:

    --segments 2                 --segments 2 --tunnel vxlan
    br0: h1 h2 --- r --- br1: h3 h4    br0: h1 h2 --vx1   vx2-- br1: h3 h4
    198.18.0.0/24    198.18.1.0/24         t1 ==UDP 4789== t2  (one subnet)

- two segments behind a router that forwards unicast only: two groups that
  hear only each other, while ping crosses;
- two sites bridged through VXLAN: a full mesh, and the tunnel's 1450-byte
  MTU, which a full-size datagram of a 1500-byte host does not pass;
- a switch that drops multicast, as cloud networks do (`drop-multicast
  on`): every host hears only itself, while ping works."""

import sys

import lab
from runs import missing_pairs, simulated

HOSTS = 4


# One ICMP echo from a raw socket, not to be fragmented, as `ping -M do
# -s SIZE` sends it: the machine may have no ping.
ECHO = """
import os, select, socket, struct, sys
address, size = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.setsockopt(socket.IPPROTO_IP, 10, 2)
ident = os.getpid() & 0xffff
body = struct.pack("!BBHHH", 8, 0, 0, ident, 1) + bytes(size)
total = sum(struct.unpack("!%dH" % (len(body) // 2), body))
total = (total >> 16) + (total & 0xffff)
total += total >> 16
s.sendto(body[:2] + struct.pack("!H", ~total & 0xffff) + body[4:], (address, 0))
while select.select([s], [], [], 2)[0]:
    packet, source = s.recvfrom(65536)
    header = (packet[0] & 15) * 4
    if source[0] == address and packet[header] == 0 and struct.unpack("!H", packet[header + 4:header + 6])[0] == ident:
        sys.exit(0)
sys.exit(1)
"""


def ping(run, host, address, size=56):
    """Whether one echo with that payload gets an answer from host h<host>."""
    done = lab.run("ip", "netns", "exec", run.names.host(host), sys.executable, "-c", ECHO, address, str(size),
                   check=False)
    return done.returncode == 0


def pairs(missing):
    return {("h%d" % r, address) for r, address in missing}


def test():
    routed = ["198.18.0.1", "198.18.0.2", "198.18.1.3", "198.18.1.4"]
    with simulated("seg", "--segments", "2", "--verdict", "3", "--json", hosts=HOSTS) as segments, \
            simulated("vx", "--segments", "2", "--tunnel", "vxlan", "--verdict", "3", "--json",
                      hosts=HOSTS) as tunnel, \
            simulated("drop", "--verdict", "3", "--json", hosts=HOSTS, commands="drop-multicast on\n") as dropping:
        for run in (segments, tunnel, dropping):
            run.wait_started()
        assert ping(segments, 1, "198.18.1.3") and ping(segments, 4, "198.18.0.2"), "no ping across the router"
        assert ping(tunnel, 1, "198.18.0.3", 1422), "a 1450-byte packet does not cross the tunnel"
        assert not ping(tunnel, 1, "198.18.0.3", 1472), "a 1500-byte packet crosses the 1450-byte tunnel"
        assert ping(dropping, 1, "198.18.0.2"), "no ping across the dropping switch"
        docs = {}
        for tag, run in (("segments", segments), ("tunnel", tunnel), ("dropping", dropping)):
            status, docs[tag] = run.verdict()
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())

    doc = docs["segments"]
    assert doc["status"] == 1 and [h["address"] for h in doc["hosts"]] == routed, doc["hosts"]
    assert [h["state"] for h in doc["hosts"]] == ["partition"] * HOSTS, [h["line"] for h in doc["hosts"]]
    assert missing_pairs(doc) == pairs([(r, a) for r in (1, 2) for a in routed[2:]]
                                       + [(r, a) for r in (3, 4) for a in routed[:2]]), doc["missing"]
    print("--segments 2: %s; ping crosses" % doc["verdict"], flush=True)

    doc = docs["tunnel"]
    assert doc["status"] == 0, doc["verdict"]
    assert [h["address"] for h in doc["hosts"]] == ["198.18.0.%d" % i for i in range(1, HOSTS + 1)], doc["hosts"]
    print("--segments 2 --tunnel vxlan: %s; 1422 bytes of ping cross, 1472 do not" % doc["verdict"], flush=True)

    doc = docs["dropping"]
    assert doc["status"] == 1, doc["verdict"]
    assert [h["state"] for h in doc["hosts"]] == ["isolated"] * HOSTS, [h["line"] for h in doc["hosts"]]
    assert all("ping" in h["line"] for h in doc["hosts"]), doc["hosts"][0]["line"]
    assert len(doc["missing"]) == HOSTS * (HOSTS - 1), doc["missing"]
    print("drop-multicast on: %s; ping works" % doc["verdict"], flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
