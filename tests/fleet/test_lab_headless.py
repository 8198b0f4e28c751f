"""The lab over SSH with --verdict reads each host's terminal itself, with
no tmux, against real OpenSSH servers on test hosts:

    h1 ... h5  sshd, the probe runs
    h6         sshd; its own firewall drops the group
    h7         runs the lab, with a tmux first on its PATH that only notes
               that it was run, and CROWD (more descriptors open than
               select() takes) before the lab's own

- --verdict 3 --json --log, with `restart 2` from standard input once h2's
  probe sends: exit 1, h6 named for its own firewall, the others hearing
  all six (h6's line explains their pairs), h2's console showing its
  second probe, and tmux run for nothing but the clean-up of a server that
  a windowed lab of the name left;
- while the probes run, before the restart and after it, the lab holds one
  terminal per host and no more, and every descriptor it waits on is past
  1024;
- afterwards no probe, ssh or sshd session of the lab's runs on any host.
"""

import os
import subprocess
import sys

import lab
from netlab.sim import network
from runs import CYCLES, SCRIPT, addresses, assert_nothing_left, log_of, over_ssh
from sshd import sshd_fleet

TRIPWIRE = """#!/bin/sh
echo "$@" >> "%s"
exit 1
"""
# Starts the lab with CROWD descriptors open before its own, under a limit
# that leaves it room for its own.
CROWD = 1100
LAUNCHER = """import os, resource, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4 * %d), max(hard, 4 * %d)))
for _ in range(%d):
    os.set_inheritable(os.open(os.devnull, os.O_RDONLY), True)
os.execv(sys.executable, [sys.executable] + sys.argv[1:])
""" % (CROWD, CROWD, CROWD)


def terminals(pid):
    """The descriptors of the terminals' masters the process holds, and how
    many descriptors it holds in all."""
    folder = "/proc/%d/fd" % pid
    links = {}
    for fd in os.listdir(folder):
        try:
            links[int(fd)] = os.readlink(os.path.join(folder, fd))
        except OSError:
            pass
    return sorted(fd for fd, link in links.items() if link.endswith("ptmx")), len(links)


def tripwire(net):
    """A folder whose tmux notes each run of it in a file, and that file."""
    folder = os.path.join(net.dir, "tripwire")
    os.mkdir(folder)
    noted = os.path.join(folder, "runs")
    with open(os.path.join(folder, "tmux"), "w") as f:
        f.write(TRIPWIRE % noted)
    os.chmod(os.path.join(folder, "tmux"), 0o755)
    return folder, noted


def sends_of(logs, index):
    return log_of(logs, index).count("Multicast sent to group")


def test():
    name = "hl%d" % os.getpid()
    with lab.Lab() as net, sshd_fleet(net, 6) as fleet:
        hosts = fleet.hosts
        client = net.add_host()
        folder = fleet.folder
        keep = set(net.pids)
        network.nft(hosts[5].netns, "table ip hl {\n chain input { type filter hook input priority 0; "
                    "udp dport 15 drop; }\n}\n")
        bin_folder, noted = tripwire(net)
        logs = os.path.join(net.dir, "logs")
        targets = ["root@" + host.address for host in hosts]
        launcher = os.path.join(net.dir, "crowded.py")
        with open(launcher, "w") as f:
            f.write(LAUNCHER)
        path = os.environ["PATH"]
        os.environ["PATH"] = bin_folder + ":" + path
        try:
            run = over_ssh(client, name, folder, "--command", lab.shlex.join(lab.probe_command()), "--verdict",
                           str(CYCLES), "--json", "--log", logs, "--ssh", *targets, stdin=subprocess.PIPE,
                           program=(sys.executable, launcher, SCRIPT))
        finally:
            os.environ["PATH"] = path
        for index in range(1, len(hosts) + 1):
            lab.within(30, "host %d's probe to send" % index, lambda: sends_of(logs, index), interval=0.2)
        held = terminals(run.proc.pid)
        assert len(held[0]) == len(hosts), "terminals and descriptors held: %r" % (held,)
        assert min(held[0]) > 1024, "terminals held: %r" % (held,)
        run.proc.stdin.write(b"restart 2\n")
        run.proc.stdin.flush()
        lab.within(30, "host 2's probe to start again",
                   lambda: log_of(logs, 2).count("Using UDP port 15") == 2, interval=0.2)
        restarted = terminals(run.proc.pid)
        assert len(restarted[0]) == len(held[0]) and restarted[1] == held[1], \
            "before the restart %r, after it %r" % (held, restarted)
        status = run.finish(90)
        assert status == 1, "exit %d\n%s" % (status, run)
        # Only the clean-up of what a windowed lab of the name may have
        # left asks for a server, and none answers it.
        calls = open(noted).read().splitlines() if os.path.exists(noted) else []
        started = [call for call in calls if call.split()[2:3] not in (["display-message"], ["kill-server"])]
        assert not started, "tmux was run: %r" % calls
        faulty = run.host(targets[5])
        assert faulty["state"] == "own firewall", faulty
        assert targets[5] in run.doc["verdict"] and "own firewall" in run.doc["verdict"], run.doc["verdict"]
        # The others hear h6 too: its greetings go out.
        heard = sorted(host.address for host in hosts)
        for target in targets[:5]:
            host = run.host(target)
            assert host["state"] == "explained" and sorted(addresses(host["hears"])) == heard, host
        assert "started %s's probe again" % targets[1] in run.err, run
        assert "tmux" not in run.err, run
        assert_nothing_left(net, keep, name)
        print("headless over ssh, no tmux: exit %d %.1f s after the launch; the lab held %d terminals, "
              "%d descriptors beside the %d it was given" % (status, run.seconds, len(held[0]), held[1] - CROWD,
                                                              CROWD))


if __name__ == "__main__":
    lab.require_lab("ssh", "ssh-keygen", "/usr/sbin/sshd", "ss", "nft")
    lab.main(test)
