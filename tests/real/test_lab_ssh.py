"""The lab over SSH, headless, against real OpenSSH servers on test hosts:

    h1 ... h5  198.18.0.1-5   sshd on the host's own address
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

The helpers here serve the other test_lab_ssh*.py files too.
"""

import glob
import json
import os
import signal
import subprocess
import sys
import time

import lab
from netlab.sim import network
from lab import key_folder, start_sshd, wait_listening  # noqa: F401  (test_lab_ssh_faults takes them from here)

SCRIPT = os.path.join(lab.SOURCE, "scripts", "lab")
CYCLES = 3
# The verdict comes at most this long after the start.
DEADLINE = CYCLES * 3.1 + 20
def ssh_options(folder):
    return [word for option in lab.ssh_options(folder) for word in ("--ssh-option", option)]


class Run:
    """One run of the lab on the client host, timed from its launch; a
    launcher, a Python script, may start it."""

    def __init__(self, client, name, folder, *args, stdin=subprocess.DEVNULL, launcher=()):
        self.name = name
        argv = client.argv(sys.executable, *launcher, SCRIPT, "--name", name, *ssh_options(folder), *args)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        client.lab.pids.append(self.proc.pid)
        self.doc = None

    def finish(self, seconds=60):
        """The lab's exit status, once it ends; its JSON document, if it
        printed one, is self.doc."""
        try:
            out, err = self.proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the lab did not end in %d s" % seconds)
        self.seconds = time.monotonic() - self.started
        self.out, self.err = out.decode(errors="replace"), err.decode(errors="replace")
        if self.out.startswith("{"):
            self.doc = json.loads(self.out)
        return self.proc.returncode

    def __str__(self):
        return "stdout:\n%s\nstderr:\n%s" % (self.out, self.err)

    def host(self, name):
        return next(h for h in self.doc["hosts"] if h["name"] == name)


def log_of(folder, index):
    """What the lab's --log has of its host number index so far."""
    found = glob.glob(os.path.join(folder, "%03d-*.log" % index))
    if not found:
        return ""
    with open(found[0]) as f:
        return f.read()


def greeting(address):
    return 'Received packet from %s: "Hello World!"' % address


def left_behind(net, keep):
    """The processes, other than those kept, that still run on any of the
    test's hosts, with their command lines."""
    inodes = {os.stat("/run/netns/" + host.netns).st_ino for host in net.hosts}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/%s/ns/net" % pid).st_ino in inodes and int(pid) not in keep and lab.alive(pid):
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    found.append("%s %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            pass
    return found


def assert_nothing_left(net, keep, name):
    try:
        lab.within(10, "the lab's processes to end", lambda: not left_behind(net, keep), interval=0.2)
    except AssertionError:
        raise AssertionError("left running: %r" % left_behind(net, keep))
    assert lab.run("tmux", "-L", network.Names(name).tmux_socket, "has-session", check=False).returncode != 0, "tmux left running"


def full_mesh(client, name, folder, targets, addresses):
    run = Run(client, name, folder, "--command", lab.shlex.join(lab.probe_command()), "--verdict", str(CYCLES), "--json",
              "--ssh", *targets)
    status = run.finish()
    assert status == 0, "exit %d\n%s" % (status, run)
    assert [h["name"] for h in run.doc["hosts"]] == targets, run
    # Each host's own address is the one it greets from, not the one ssh reached.
    assert [h["address"] for h in run.doc["hosts"]] == addresses, run
    for host in run.doc["hosts"]:
        assert sorted(host["hears"]) == sorted(addresses), "%s: %r" % (host["name"], host)
        assert sorted(host["heard_by"]) == sorted(targets), "%s: %r" % (host["name"], host)
        assert host["state"] == "ok", host
    print("full mesh of %d: exit 0 %.1f s after the launch (JSON elapsed %s s)" % (
        len(targets), run.seconds, run.doc["elapsed"]))


def ended(client, name, folder, targets, how):
    """The lab, running without a verdict, ended by quit or by a signal
    once every probe runs; gives its exit status."""
    logs = os.path.join(folder, "logs-" + how)
    run = Run(client, name, folder, "--command", lab.shlex.join(lab.probe_command()), "--log", logs, "--ssh", *targets,
              stdin=subprocess.PIPE)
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
    with lab.Lab() as net:
        net.add_bridge("br1")
        hosts = [net.add_host() for _ in range(5)]
        managed = net.add_host(resolves_to=[])
        management = "198.18.1.%d" % managed.index
        net.connect(managed, "eth1", management, bridge="br1")
        client = net.add_host()
        net.connect(client, "eth1", "198.18.1.%d" % client.index, bridge="br1")
        folder = key_folder(net)
        for host in hosts:
            start_sshd(host, folder)
        start_sshd(managed, folder, management)
        keep = set(net.pids)
        targets = ["root@" + host.address for host in hosts] + ["root@" + management]
        addresses = [host.address for host in hosts + [managed]]
        try:
            full_mesh(client, name, folder, targets, addresses)
            assert_nothing_left(net, keep, name)
            for how, status in (("quit", 0), ("SIGTERM", 128 + signal.SIGTERM)):
                assert ended(client, name, folder, targets, how) == status, how
                assert_nothing_left(net, keep, name)
        finally:
            lab.run("tmux", "-L", network.Names(name).tmux_socket, "kill-server", check=False)


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
