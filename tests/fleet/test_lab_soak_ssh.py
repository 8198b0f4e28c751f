"""A soak over SSH, headless, against real OpenSSH servers on three test
hosts, from a fourth: the bridge drops every third greeting from h1 to h2,
and the soak counts it as it does on simulated hosts: that pair's loss
near a third, every other pair's counts with none lost, exit 1, and with
--max-loss 50, exit 0. Through clush, which streams the hosts' lines, the
soak counts the same.

    h1 h2 h3   198.18.0.1-3   sshd; the probe is the built one, as the
                              hosts share this file system
    h4         198.18.0.4     runs scripts/lab --ssh root@198.18.0.1 ..."""

import os
import shlex

import lab
from runs import over_ssh
from sshd import sshd_fleet

EVERY_THIRD = """table bridge mcprobe_test_loss {
 chain forward {
  type filter hook forward priority 0;
  iifname "%s" oifname "%s" udp dport 15 numgen inc mod 3 0 drop
 }
}
"""


def soak(client, name, folder, hosts, *args):
    """The lab's exit status and its JSON."""
    run = over_ssh(client, name, folder, "--ssh-option", "BatchMode=yes", "--command",
                   shlex.join(lab.probe_command()), *hosts, "--json", *args)
    return run.verdict(180)


def test_soak_over_ssh():
    name = "sk%dssh" % os.getpid()
    with lab.Lab("sk%dnet" % os.getpid()) as net, sshd_fleet(net, 3) as fleet:
        hosts = fleet.hosts
        client = net.add_host()
        folder = fleet.folder
        rules = os.path.join(folder, "loss.nft")
        with open(rules, "w") as f:
            f.write(EVERY_THIRD % (net.names.port(1), net.names.port(2)))
        lab.run("ip", "netns", "exec", net.names.bridge, "nft", "-f", rules)
        targets = ["root@" + host.address for host in hosts]
        runs = [(["--ssh", *targets], "root@198.18.0.2", 0, 1), (["--ssh", *targets], "root@198.18.0.2", 50, 0),
                (["--engine", "clush", "--nodeset", "198.18.0.[1-3]"], "198.18.0.2", 0, 1)]
        for source, receiver, most, want in runs:
            status, doc = soak(client, name, folder, source, "--soak", "40", "--max-loss", str(most))
            pairs = {(p["receiver"]["name"], p["sender"]["address"]): p for p in doc["soak"]["pairs"]}
            lossy = pairs[receiver, "198.18.0.1"]
            assert status == doc["status"] == want, (most, status, doc["verdict"])
            assert 20 <= lossy["loss"] <= 47 and lossy["episodes"], lossy
            others = [p for key, p in pairs.items() if p is not lossy]
            assert len(pairs) == 9 and all(p["expected"] >= 8 and p["lost"] <= 1 for p in others), others
            print("%s --max-loss %d: exit %d, %s" % (source[0], most, status, doc["verdict"]), flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft", "ssh", "ssh-keygen", "/usr/sbin/sshd", "clush")
    lab.main_all(globals())
