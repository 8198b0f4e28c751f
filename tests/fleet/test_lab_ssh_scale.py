"""The lab over SSH where fleets strain it, against real OpenSSH servers on
test hosts:

- 60 hosts behind one bastion (ProxyJump, from root's ~/.ssh/config),
  whose sshd has the stock MaxStartups of 10:30:100, which drops most of
  60 handshakes made at once: with --verdict 3 --json every host is judged
  and all hear all;
- a host whose login takes 12 s before its probe starts (a login shell
  that sleeps where it has a terminal, as a slow .bashrc does) among three
  that start at once: it is waited for and judged, a full mesh;
- the panes share the check's connections, through masters in a folder of
  the lab's user only: one connection to each host's sshd while the probes
  run; after quit, SIGTERM, and a failure once the masters run (tmux
  cannot start), no master, ssh or sshd session of the lab's is left, and
  the folder is gone.
"""

import os
import signal
import subprocess

import lab
from netlab.base import lock
from runs import CYCLES, addresses as addresses_of, assert_nothing_left, log_of, over_ssh
import sshd
from sshd import Via, sshd_fleet


def verdict(client, folder, targets):
    run = over_ssh(client, "ss%d" % os.getpid(), folder, "--command", lab.shlex.join(lab.probe_command()),
                   "--verdict", str(CYCLES), "--json", "--ssh", *targets)
    status = run.finish(120)
    return status, run


def assert_full_mesh(status, run, targets):
    # The document of 60 hosts is long: what fails is told by its lines.
    said = "exit %d: %s\n%s\n%s" % (status, run.doc and run.doc["verdict"], "\n".join(
        "%s: %s" % (h["name"], h["line"]) for h in (run.doc or {}).get("hosts", []) if h["state"] != "ok"), run.err)
    assert status == 0, said
    addresses = [target.split("@")[1] for target in targets]
    for host in run.doc["hosts"]:
        assert sorted(addresses_of(host["hears"])) == sorted(addresses), said


def test_sixty_hosts_through_a_bastion():
    with lab.Lab() as net, sshd_fleet(net, 60, passwd=sshd.root_home(net.dir)) as fleet:
        net.add_bridge("br1")
        hosts = fleet.hosts
        bastion = net.add_host()
        net.connect(bastion, "eth1", "198.18.1.%d" % bastion.index, bridge="br1")
        # The lab's host reaches the bastion alone.
        client = net.add_host(connected=False)
        net.connect(client, "eth0", "198.18.1.%d" % client.index, bridge="br1")
        folder = fleet.folder
        fleet.start(bastion, "198.18.1.%d" % bastion.index)
        passwd = sshd.client_home(folder, jump="root@198.18.1.%d" % bastion.index)
        targets = ["root@" + host.address for host in hosts]
        status, run = verdict(Via(client, passwd), folder, targets)
        assert_full_mesh(status, run, targets)
        print("60 hosts through a bastion: a full mesh, %.1f s after the launch" % run.seconds)


def test_slow_login_is_waited_for():
    slow = lambda host: sshd.root_home(host.lab.dir, 12 if host.index == 4 else None)  # noqa: E731
    with lab.Lab() as net, sshd_fleet(net, 4, passwd=slow) as fleet:
        hosts = fleet.hosts
        client = net.add_host()
        folder = fleet.folder
        targets = ["root@" + host.address for host in hosts]
        status, run = verdict(client, folder, targets)
        assert_full_mesh(status, run, targets)
        print("a login 12 s slow: a full mesh, JSON elapsed %s s" % run.doc["elapsed"])


def connections(host):
    """The connections to the host's sshd."""
    shown = lab.run("ip", "netns", "exec", host.netns, "ss", "-tnH", "state", "established", "( sport = :22 )")
    return len([line for line in shown.stdout.splitlines() if line.strip()])


def ended(client, name, folder, hosts, how):
    """A lab without a verdict, ended by quit or SIGTERM once every probe
    runs, or one that fails once its masters run; gives its exit status."""
    logs = os.path.join(folder, "logs-" + how)
    env = ["TMUX_TMPDIR=/dev/null"] if how == "failure" else []
    run = over_ssh(Via(client, env=env), name, folder, "--command",
                   lab.shlex.join(lab.probe_command()), "--log", logs, "--ssh", *("root@" + h.address for h in hosts),
                   stdin=subprocess.PIPE)
    masters = os.path.join(lock.folder(), name + ".run", "masters")
    if how != "failure":
        for index in range(1, len(hosts) + 1):
            lab.within(30, "host %d's probe to send" % index,
                       lambda: "Multicast sent to group" in log_of(logs, index), interval=0.2)
        assert os.stat(masters).st_mode & 0o777 == 0o700, oct(os.stat(masters).st_mode)
        assert sorted(os.listdir(masters)) == [str(i) for i in range(len(hosts))], os.listdir(masters)
        # The pane's session rides on the check's connection.
        assert [connections(host) for host in hosts] == [1] * len(hosts), [connections(host) for host in hosts]
        if how == "quit":
            run.proc.stdin.write(b"quit\n")
            run.proc.stdin.flush()
        else:
            run.proc.send_signal(signal.SIGTERM)
    status = run.finish(30)
    assert not os.path.exists(masters), "%s: the masters' folder is left" % how
    if how == "failure":
        assert "tmux" in run.err, run
    return status


def test_shared_connections_end_with_the_lab():
    name = "ss%d" % os.getpid()
    with lab.Lab() as net, sshd_fleet(net, 3, passwd=sshd.root_home(net.dir)) as fleet:
        hosts = fleet.hosts
        client = net.add_host()
        folder = fleet.folder
        keep = set(net.pids)
        for how, status in (("quit", 0), ("SIGTERM", 128 + signal.SIGTERM), ("failure", 3)):
            assert ended(client, name, folder, hosts, how) == status, how
            assert_nothing_left(net, keep, name)


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main_all(globals())
