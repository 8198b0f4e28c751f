"""A host whose own firewall drops what it was not asked for, as a desktop or
server firewall does by default: the group's datagrams, its own looped-back
greeting among them, never reach the probe. It shows no greeting at all, not
even its own, while the other host hears it. With inbound UDP to port 15
allowed, as the README says to, it hears both.

    h1 eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2
    input: policy drop, established and loopback accepted
"""

import os

import lab

STATEFUL = """table inet probe_test {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iif lo accept
  }
}
"""
ALLOW_PORT = "add rule inet probe_test input udp dport 15 accept\n"


def nft(host, rules):
    path = os.path.join(host.etc, "rules.nft")
    with open(path, "w") as f:
        f.write(rules)
    lab.run("ip", "netns", "exec", host.netns, "nft", "-f", path)


def test():
    with lab.Lab() as net:
        h1, h2 = net.add_host(), net.add_host()
        nft(h1, STATEFUL)
        p1, p2 = h1.start_probe(), h2.start_probe()
        p2.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')
        lab.within(10, "two cycles on h1",
                   lambda: p1.screen().count(b"No packets received\r\n") >= 2)
        assert b"Received packet" not in p1.screen(), p1.screen()

        nft(h1, ALLOW_PORT)
        p1.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')
        p1.wait_for(b'Received packet from 198.18.0.2: "Hello World!"\r\n')
        lab.end_by_key(p1, p2)


if __name__ == "__main__":
    lab.require_lab("nft")
    lab.main(test)
