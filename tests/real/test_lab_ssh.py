"""The lab's view of real hosts over SSH, headless, against real OpenSSH
servers on test hosts:

    h1 .1  h2 .2  h3 .3   sshd that takes the test's client key
    h4 .4                 sshd that takes another key only
    h5 .5                 runs scripts/lab --ssh root@198.18.0.1 ... .4
    all on br0, 198.18.0.0/24; the hosts share this file system, so the
    remote command is the built probe itself

- every pane of h1 to h3 shows the other two hosts' greetings;
- `end 2` ends h2's probe with status 0 while the others go on;
- h4's pane keeps ssh's own message, and the others run;
- `cut` is refused with one line;
- `quit` ends the rest, and afterwards no sshd, ssh, probe, tmux server or
  namespace of the test is left.
"""

import os
import re
import subprocess
import sys
import time

import lab

SCRIPT = os.path.join(lab.SOURCE, "scripts", "lab")
SSHD_CONFIG = """ListenAddress %(address)s
Port 22
HostKey %(dir)s/host_key
AuthorizedKeysFile %(dir)s/%(authorized)s
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
PidFile none
"""


def keys(folder):
    for name in ("host_key", "client_key", "other_key"):
        lab.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name))
    for name, key in (("authorized", "client_key"), ("authorized_other", "other_key")):
        with open(os.path.join(folder, key + ".pub")) as f, open(os.path.join(folder, name), "w") as out:
            out.write(f.read())


def start_sshd(net, host, folder, authorized):
    config = os.path.join(folder, "sshd_%s" % host.name)
    with open(config, "w") as f:
        f.write(SSHD_CONFIG % {"address": host.address, "dir": folder, "authorized": authorized})
    # sshd wants a privilege separation folder; this host's /run is its own.
    host.background("sh", "-c", 'mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec "$0" -D -e -f "$1"',
                    "/usr/sbin/sshd", config, stdout=subprocess.DEVNULL)
    listening = "%s:22" % host.address
    lab.within(10, "sshd on " + host.name,
               lambda: listening in lab.run("ip", "netns", "exec", host.netns, "ss", "-ltn").stdout)


class Window:
    """The lab's tmux window, read from outside."""

    def __init__(self, name):
        self.server = name + "-"

    def tmux(self, *args, check=True):
        return lab.run("tmux", "-L", self.server, *args, check=check)

    def screen(self, index):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "lab.%d" % index).stdout

    def dead(self, index):
        """ssh's exit status, as the pane tells it once the session ended,
        else None."""
        found = re.search(r"ssh ended, status (\d+)", self.screen(index))
        return int(found.group(1)) if found else None

    def control(self, command):
        self.tmux("send-keys", "-t", "lab.4", command, "Enter")


def in_namespaces(inodes):
    """The processes that live in any of the network namespaces."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/%s/ns/net" % pid).st_ino in inodes:
                found.append(int(pid))
        except OSError:
            pass
    return found


def test():
    probe = lab.probe_path()
    name = "mcpssh%d" % os.getpid()
    window = Window(name)
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(4)]
        client = net.add_host()
        folder = os.path.join(net.dir, "ssh")
        os.mkdir(folder)
        keys(folder)
        for host in hosts:
            start_sshd(net, host, folder, "authorized_other" if host is hosts[3] else "authorized")
        sshd_pids = list(net.pids)
        with open(os.path.join(folder, "known_hosts"), "w") as f, open(os.path.join(folder, "host_key.pub")) as key:
            public = key.read().split()[:2]
            for host in hosts:
                f.write("%s %s %s\n" % (host.address, *public))
        inodes = {os.stat("/run/netns/" + host.netns).st_ino for host in net.hosts}

        options = ["IdentityFile=%s/client_key" % folder, "IdentitiesOnly=yes", "BatchMode=yes",
                   "UserKnownHostsFile=%s/known_hosts" % folder, "StrictHostKeyChecking=yes"]
        argv = [sys.executable, SCRIPT, "--name", name, "--command", probe,
                "--ssh", *("root@" + host.address for host in hosts)]
        for option in options:
            argv += ["--ssh-option", option]
        script = client.background(*argv, stdin=subprocess.DEVNULL)
        try:
            assert script.stdout.readline().startswith(b"lab " + name.encode()), "the lab did not start"
            for index in range(3):
                for other in range(3):
                    if other != index:
                        greeting = 'Received packet from %s: "Hello World!"' % hosts[other].address
                        lab.within(20, "pane %d to hear %s" % (index + 1, hosts[other].name),
                                   lambda: greeting in window.screen(index), interval=0.2)
            lab.within(10, "ssh's message in pane 4",
                       lambda: "Permission denied (publickey)" in window.screen(3), interval=0.2)
            lab.within(5, "pane 4's ssh to end", lambda: window.dead(3) is not None, interval=0.1)
            assert window.dead(3) == 255, window.screen(3)
            for index in range(5):
                title = window.tmux("display-message", "-p", "-t", "lab.%d" % index, "#{pane_title}").stdout
                lines = [line for line in window.screen(index).split("\n") if line.strip()]
                print("── %s ──\n%s" % (title.strip(), "\n".join(lines[-6:])))

            window.control("end 2")
            try:
                lab.within(5, "h2's probe to end", lambda: window.dead(1) is not None, interval=0.1)
            except AssertionError as e:
                raise AssertionError("%s; control: %r; pane 2: %r" % (e, window.screen(4), window.screen(1)[-300:]))
            assert window.dead(1) == 0, window.screen(1)
            sent = window.screen(0).count("Multicast sent")
            lab.within(8, "h1 to go on", lambda: window.screen(0).count("Multicast sent") > sent, interval=0.2)
            assert window.dead(0) is None and window.dead(2) is None

            window.control("cut 1")
            lab.within(5, "cut refused", lambda: "simulated hosts only" in window.screen(4), interval=0.1)

            window.control("quit")
            assert script.wait(20) == 0, "the lab did not end"
            assert window.tmux("has-session", check=False).returncode != 0, "tmux left running"
            lab.within(5, "the sessions to close", lambda: not [
                pid for pid in in_namespaces(inodes) if pid not in sshd_pids], interval=0.2)
        finally:
            if script.poll() is None:
                script.terminate()
                script.wait(20)
            window.tmux("kill-server", check=False)
    left = in_namespaces(inodes)
    assert not left, "processes left: %r" % left
    namespaces = [n for n in lab.run("ip", "netns", "list").stdout.split() if n.startswith(net.prefix)]
    assert not namespaces, "namespaces left: %r" % namespaces


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
