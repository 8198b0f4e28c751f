"""The lab over SSH, headless, against real OpenSSH servers on test hosts:

    h1 ... h4  198.18.0.1-4   sshd on the host's own address
    h5         198.18.0.5     sshd on port 2222 only: root@198.18.0.5:2222
    h6         198.18.0.6     greets from here: the route to the group (its
               198.18.1.6     name is in no hosts file); sshd listens only
                              on this management address, on br1
    h7         198.18.0.7     runs scripts/lab --ssh root@198.18.0.1 ...
               198.18.1.7     root@198.18.1.6
    the hosts share this file system, so the remote command is the built
    probe itself

- with --verdict 3 --json: exit 0, every host hears all six, and h6,
  reached at 198.18.1.6, has its greeting address as its own, with its
  own row and column;
- `end 2` from standard input ends h2's probe alone, `cut 1` is refused,
  and `restart 2` runs h2's ssh and probe again;
- quit from standard input and SIGTERM each end the lab (0 and 143), and
  afterwards no probe, ssh, sshd session or tmux server of the lab runs.
"""

import os
import signal
import subprocess

import lab
from runs import CYCLES, addresses as addresses_of, assert_nothing_left, host_names, log_of, over_ssh
from sshd import sshd_fleet


def full_mesh(client, name, folder, targets, addresses):
    run = over_ssh(client, name, folder, "--command", lab.shlex.join(lab.probe_command()), "--verdict", str(CYCLES),
                   "--json", "--ssh", *targets)
    status = run.finish()
    assert status == 0, "exit %d\n%s" % (status, run)
    assert [h["name"] for h in run.doc["hosts"]] == targets, run
    # Each host's own address is the one it greets from, not the one ssh reached.
    assert [h["address"] for h in run.doc["hosts"]] == addresses, run
    for host in run.doc["hosts"]:
        assert sorted(addresses_of(host["hears"])) == sorted(addresses), "%s: %r" % (host["name"], host)
        assert sorted(host_names(host["heard_by"])) == sorted(targets), "%s: %r" % (host["name"], host)
        assert host["state"] == "ok", host
    print("full mesh of %d: exit 0 %.1f s after the launch (JSON elapsed %s s)" % (
        len(targets), run.seconds, run.doc["elapsed"]))


def ended(client, name, folder, targets, how):
    """The lab, running without a verdict, ended by quit or by a signal
    once every probe runs; gives its exit status."""
    logs = os.path.join(folder, "logs-" + how)
    run = over_ssh(client, name, folder, "--command", lab.shlex.join(lab.probe_command()), "--log", logs,
                   "--ssh", *targets, stdin=subprocess.PIPE)
    for index in range(1, len(targets) + 1):
        lab.within(30, "host %d's probe to send" % index,
                   lambda: "Multicast sent to group" in log_of(logs, index), interval=0.2)
    if how == "quit":
        # First: a key in host 2's pane ends its probe alone, and network
        # commands are refused over ssh.
        run.proc.stdin.write(b"end 2\ncut 1\n")
        run.proc.stdin.flush()
        lab.within(10, "host 2's probe to end", lambda: "mcprobe-lab: ended, status 0" in log_of(logs, 2),
                   interval=0.2)
        sent = log_of(logs, 1).count("Multicast sent to group")
        lab.within(10, "host 1 to go on", lambda: log_of(logs, 1).count("Multicast sent to group") > sent,
                   interval=0.2)
        run.proc.stdin.write(b"restart 2\n")
        run.proc.stdin.flush()
        lab.within(30, "host 2's probe to send again", lambda: "Multicast sent to group" in log_of(logs, 2).split(
            "mcprobe-lab: ended, status 0", 1)[1], interval=0.2)
        run.proc.stdin.write(b"quit\n")
        run.proc.stdin.flush()
    else:
        run.proc.send_signal(signal.SIGTERM)
    status = run.finish(30)
    print("%s: exit %d %.1f s after the launch" % (how, status, run.seconds))
    if how == "quit":
        assert "cut works on simulated hosts only" in run.err, run
    return status


def test():
    name = "ssh%d" % os.getpid()
    with lab.Lab() as net, sshd_fleet(net, 4) as fleet:
        net.add_bridge("br1")
        hosts = fleet.hosts + [fleet.start(net.add_host(), port=2222)]
        managed = net.add_host(resolves_to=[])
        management = "198.18.1.%d" % managed.index
        net.connect(managed, "eth1", management, bridge="br1")
        client = net.add_host()
        net.connect(client, "eth1", "198.18.1.%d" % client.index, bridge="br1")
        fleet.start(managed, management)
        folder = fleet.folder
        keep = set(net.pids)
        targets = ["root@" + host.address for host in hosts[:-1]] + ["root@%s:2222" % hosts[-1].address,
                                                                      "root@" + management]
        addresses = [host.address for host in hosts + [managed]]
        full_mesh(client, name, folder, targets, addresses)
        assert_nothing_left(net, keep, name)
        for how, status in (("quit", 0), ("SIGTERM", 128 + signal.SIGTERM)):
            assert ended(client, name, folder, targets, how) == status, how
            assert_nothing_left(net, keep, name)


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
