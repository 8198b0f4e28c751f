"""The lab over SSH on the user's own traffic, against real OpenSSH servers
on test hosts h1 ... h4 (198.18.0.1-4), which share this file system, so
that --command is the built mcgroup-probe itself:

- --group 239.1.2.3 --port 5000 --interval 0.5: a full mesh, exit 0, the
  consoles mcgroup-probe's own;
- --source-specific: each host joins (S, G) for every host's address;
  an IPv6 group (ff15::4242, each host having 2001:db8::N beside its IPv4
  address), with and without --source-specific: full meshes at the hosts'
  IPv6 addresses;
- a payload of every kind a shell would read as code ($(...), backquotes,
  ;, both quotes, %PATH%, a backslash, a newline) arrives byte for byte:
  each host's console shows its own greeting as mcgroup-probe escapes it,
  and no file the payload names is made;
- another sender in the group on h2, which the other hosts drop:
  h2's mcgroup-probe refuses to send, and the lab says so, in h2's row
  and in the verdict, naming the sender, and judges the others; exit 2,
  as for any host that gives no data; with --busy-ok h2 sends all the same.
"""

import os
import subprocess
import sys

import lab
from netlab.base.probe import shown
from netlab.base.text import escaped
from runs import CYCLES, addresses as addresses_of, log_of, over_ssh
from sshd import sshd_fleet

TRAFFIC = ("--group", "239.1.2.3", "--port", "5000", "--interval", "0.5")
HOSTILE = "it's $(touch pwned) `touch pwned2`; \"q\" %PATH% \\ end\nline two"

# Sends another payload to the group from the address given, port 5001,
# which every other host drops.
SEND_HERE = ("import socket, sys, time\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))\n"
             "s.bind((sys.argv[1], 5001))\n"
             "while True:\n"
             "    s.sendto(b'production feed', ('239.1.2.3', 5000))\n"
             "    time.sleep(0.05)\n")


def lab_run(client, name, folder, targets, *options, traffic=TRAFFIC):
    logs = os.path.join(folder, "logs-%s-%d" % (name, len(os.listdir(folder))))
    run = over_ssh(client, name, folder, "--command", lab.shlex.join([lab.group_probe()]), *traffic,
                   *options, "--verdict", str(CYCLES), "--json", "--log", logs, "--ssh", *targets)
    return run.finish(), run, logs


def full_mesh(client, folder, targets, addresses, *options):
    status, run, logs = lab_run(client, "sg%d" % os.getpid(), folder, targets, *options)
    assert status == 0, "exit %d\n%s" % (status, run)
    for host in run.doc["hosts"]:
        assert sorted(addresses_of(host["hears"])) == sorted(addresses), "%s: %r" % (host["name"], host)
    print("full mesh %s: %s" % (" ".join(options), run.doc["verdict"]), flush=True)
    return run, logs


def test():
    lab.group_probe()
    with lab.Lab() as net, sshd_fleet(net, 4) as fleet:
        targets = ["root@" + host.address for host in fleet.hosts]
        addresses = [host.address for host in fleet.hosts]
        client = net.add_host()
        run, logs = full_mesh(client, fleet.folder, targets, addresses)
        for line in ("Using UDP port 5000, press any key to exit",
                     "Attempting to join multicast group 239.1.2.3... done", "Multicast sent to group 239.1.2.3"):
            assert line in log_of(logs, 1), (line, log_of(logs, 1)[:600])
        for host in run.doc["hosts"]:
            print("  %s: %s" % (host["name"], host["line"]), flush=True)

        run, logs = full_mesh(client, fleet.folder, targets, addresses, "--payload", HOSTILE)
        for index, address in enumerate(addresses, 1):
            # The log doubles each backslash of a line, so that none can
            # write its escapes.
            own = 'Received packet from %s: "%s"' % (address, escaped(shown(HOSTILE)))
            assert own in log_of(logs, index), (index, log_of(logs, index)[-600:])
        assert not any(os.path.exists(path) for path in ("pwned", "pwned2", os.path.join(lab.SOURCE, "pwned"),
                                                         os.path.join(fleet.folder, "pwned"))), "a payload ran"

        # Each host joins (S, G) for every host S, by the address the lab
        # learned for it before the panes started.
        run, logs = full_mesh(client, fleet.folder, targets, addresses, "--source-specific")
        for address in addresses:
            assert "Attempting to join multicast group 239.1.2.3 from source %s... done" % address in log_of(logs, 3)
        # An IPv6 group: each host's own address (the test hosts have
        # 2001:db8::N beside 198.18.0.N) is the source of its route to the
        # group.
        v6 = ["2001:db8::%d" % host.index for host in fleet.hosts]
        ipv6 = ("--group", "ff15::4242", "--port", "5000", "--interval", "0.5")
        for options in ((), ("--source-specific",)):
            status, run, logs = lab_run(client, "s6%d" % os.getpid(), fleet.folder, targets, *options,
                                        traffic=ipv6)
            assert status == 0, "exit %d\n%s" % (status, run)
            assert [h["address"] for h in run.doc["hosts"]] == v6, run.doc["hosts"]
            for host in run.doc["hosts"]:
                assert sorted(addresses_of(host["hears"])) == sorted(v6), host
            print("IPv6 %s: %s" % (" ".join(options), run.doc["verdict"]), flush=True)
        assert 'Received packet from 2001:db8::1: "Hello World!"' in log_of(logs, 2), log_of(logs, 2)[:800]

        busy = fleet.hosts[1]
        for host in fleet.hosts:
            if host is not busy:
                subprocess.run(["ip", "netns", "exec", host.netns, "nft", "add table ip feed; add chain ip feed in "
                                "{ type filter hook input priority 0; }; add rule ip feed in udp sport 5001 drop"],
                               check=True)
        sender = subprocess.Popen(busy.argv(sys.executable, "-c", SEND_HERE, busy.address))
        try:
            status, run, logs = lab_run(client, "sb%d" % os.getpid(), fleet.folder, targets)
            h2 = run.doc["hosts"][1]
            print("busy: exit %d, %s\n  h2: %s" % (status, run.doc["verdict"], h2["line"]), flush=True)
            assert status == 2 and h2["state"] == "no data", (status, h2)
            assert run.doc["verdict"] == "not a full mesh: a busy group, not sent into by %s (other senders: %s)" % (
                targets[1], busy.address), run.doc["verdict"]
            assert "already carries others' traffic" in h2["line"] and busy.address in h2["line"], h2
            for host in run.doc["hosts"][:1] + run.doc["hosts"][2:]:
                assert sorted(addresses_of(host["hears"])) == sorted(a for a in addresses if a != busy.address), host
            assert "Group 239.1.2.3 already carries traffic: not sending without --busy-ok" in log_of(logs, 2)
            status, run, logs = lab_run(client, "so%d" % os.getpid(), fleet.folder, targets, "--busy-ok")
            assert run.doc["hosts"][1]["state"] != "no data", (status, run.doc["hosts"][1])
            assert "sending all the same (--busy-ok)" in log_of(logs, 2), log_of(logs, 2)[:800]
        finally:
            sender.kill()
            sender.wait()


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
