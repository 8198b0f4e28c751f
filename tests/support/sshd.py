"""Real OpenSSH servers on simulated hosts, never on the machine itself: the
lab's view of real hosts over SSH, tried without any. One host key for every
server, and one client key that each takes. A fleet of them is a fixture
that ends every sshd it started, by its PID, on the way out."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys

from netlab.sim.network import run, within

SSHD_CONFIG = """ListenAddress %(address)s
Port %(port)d
HostKey %(folder)s/host_key
AuthorizedKeysFile %(folder)s/%(authorized)s
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
PidFile none
"""
# sshd wants a privilege separation folder: the host's /run is its own, and
# so is its /etc/passwd where the test gives one.
SSHD = ('mount -t tmpfs tmpfs /run && mkdir /run/sshd && '
        '{ [ -z "$2" ] || mount --bind "$2" /etc/passwd; } && exec /usr/sbin/sshd -D -e -f "$1"')


def key_folder(net):
    """A host key that every sshd uses, the lab's user's key, and a
    known_hosts file that holds the host key for every test address."""
    folder = os.path.join(net.dir, "ssh")
    os.mkdir(folder)
    for name in ("host_key", "client_key"):
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name))
    with open(os.path.join(folder, "host_key.pub")) as key, open(os.path.join(folder, "known_hosts"), "w") as f:
        key = tuple(key.read().split()[:2])
        # An sshd on another port than 22 is known as [address]:port.
        f.write("198.18.* %s %s\n[198.18.*]:* %s %s\n" % (key + key))
    return folder


class Fleet:
    """The sshds started on a test's hosts, all with the key folder's host
    key and taking its client key."""

    def __init__(self, net, logs=False):
        self.net = net
        self.folder = key_folder(net)
        # The hosts that sshd_fleet made for it.
        self.hosts = []
        self.procs = []
        # With logs, each sshd's messages go to a file of the key folder,
        # by host name.
        self.logs = {} if logs else None

    def start(self, host, address=None, passwd="", authorized="client_key.pub", config="", command=SSHD, port=22):
        """An sshd on the host, listening on its own address or the one
        given, with root's passwd entry from the file given, taking the key
        named authorized, the config lines added to its own. passwd and
        config may be functions that give each host's. command starts sshd
        from its configuration ("$1") and the passwd file ("$2")."""
        address = address or host.address
        passwd = passwd(host) if callable(passwd) else passwd
        config = config(host) if callable(config) else config
        path = os.path.join(self.folder, "sshd_%s" % host.name)
        with open(path, "w") as f:
            f.write(SSHD_CONFIG % {"address": address, "port": port, "folder": self.folder, "authorized": authorized}
                    + config)
        out = subprocess.DEVNULL
        if self.logs is not None:
            self.logs[host.name] = os.path.join(self.folder, "sshd_%s.log" % host.name)
            out = open(self.logs[host.name], "ab")
        try:
            self.procs.append(host.background("sh", "-c", command, "sh", path, passwd, stdout=out))
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
        wait_listening(host, "%s:%d" % (address, port))
        return host

    def logins(self):
        """By host name, how many logins each sshd took (with logs): each is
        one handshake, a session through a shared connection none."""
        counts = {}
        for name, path in self.logs.items():
            with open(path, errors="replace") as f:
                counts[name] = sum(1 for line in f if line.startswith("Accepted "))
        return counts

    def mute(self, host, address=None, port=22):
        """A server on the host that takes each connection and never says a
        word, as a hung sshd does; ending the process it gives closes them
        all (end_mute)."""
        address = address or host.address
        proc = host.background(sys.executable, "-c", MUTE, address, str(port), stdout=subprocess.DEVNULL)
        wait_listening(host, "%s:%d" % (address, port))
        return proc

    def end_mute(self, proc):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        self.net.pids.remove(proc.pid)

    def remove(self):
        """Ends each sshd by its PID, which the network then no longer
        holds, and removes the key folder."""
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            self.net.pids.remove(proc.pid)
        self.procs = []
        shutil.rmtree(self.folder, ignore_errors=True)


# Takes connections into its backlog, and never reads or writes one.
MUTE = """import socket, sys, time
server = socket.socket()
server.bind((sys.argv[1], int(sys.argv[2])))
server.listen(64)
time.sleep(3600)
"""


@contextlib.contextmanager
def sshd_fleet(net, count, config="", passwd="", command=SSHD, logs=False):
    """count new hosts on the network, each with an sshd (Fleet.start's
    config, passwd and command); more hosts may join it with its start.
    With logs, Fleet.logins counts each one's logins. Whatever the test
    did, every sshd of the fleet ends with it."""
    fleet = Fleet(net, logs)
    try:
        fleet.hosts = [fleet.start(net.add_host(), passwd=passwd, config=config, command=command)
                       for _ in range(count)]
        yield fleet
    finally:
        fleet.remove()


def wait_listening(host, where, kind="-ltn"):
    within(10, "%s to listen on %s" % (where, host.name),
               lambda: where in run("ip", "netns", "exec", host.netns, "ss", kind).stdout, interval=0.05)


def ssh_options(folder):
    """The ssh options that use the key folder's client key and know its
    host key."""
    return ["IdentityFile=%s/client_key" % folder, "IdentitiesOnly=yes",
            "UserKnownHostsFile=%s/known_hosts" % folder, "StrictHostKeyChecking=yes"]


def passwd_for_root(folder, name, home=None, shell=None):
    """This machine's accounts, with root's home or login shell changed, in
    a file of the folder: sshd takes it for a host (Fleet.start's passwd),
    and ssh reads root's ~/.ssh/config through it (with_passwd). A home of
    the test's own keeps this machine's shell start-up files, and what
    they take, out of every login."""
    path = os.path.join(folder, name)
    if home:
        os.makedirs(home, exist_ok=True)
    with open("/etc/passwd") as f, open(path, "w") as out:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == "root" and len(fields) == 7:
                fields[5] = home or fields[5]
                fields[6] = shell or fields[6]
            out.write(":".join(fields) + "\n")
    return path


# Sleeps only where sshd gave the session a terminal: the lab's check, which
# has none, logs in at once, and a pane's login is the slow one, as behind a
# slow .bashrc.
SLOW_SHELL = """#!/bin/sh
[ -z "$SSH_TTY" ] || sleep %s
exec /bin/sh "$@"
"""


def root_home(folder, slow=None):
    """A passwd file of the folder for the hosts' sshds, whose root has a
    home of the test's; with slow, a login shell that sleeps so many
    seconds before a session with a terminal."""
    home = os.path.join(folder, "root")
    if not slow:
        return passwd_for_root(folder, "passwd_hosts", home=home)
    shell = os.path.join(folder, "slow_shell")
    with open(shell, "w") as f:
        f.write(SLOW_SHELL % slow)
    os.chmod(shell, 0o755)
    return passwd_for_root(folder, "passwd_slow", home=home, shell=shell)


def client_home(folder, jump=None, reached="198.18.0.*"):
    """A home for root on the lab's own host whose ~/.ssh/config uses the
    key folder's client key and known hosts for every host, and reaches
    the hosts through a bastion where one is given (ProxyJump, whose hop
    takes no -o option: only a configuration reaches it). Gives the passwd
    file that names it."""
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(home, ".ssh"), 0o700)
    with open(os.path.join(home, ".ssh", "config"), "w") as f:
        if jump:
            f.write("Host %s\n    ProxyJump %s\n" % (reached, jump))
        f.write("Host *\n" + "".join("    %s\n" % option.replace("=", " ", 1) for option in ssh_options(folder)))
    return passwd_for_root(folder, "passwd_client", home=home)


def with_passwd(passwd, *command):
    """The command, seeing passwd as /etc/passwd: run on a host, whose mount
    namespace is its own."""
    return ["sh", "-c", 'mount --bind "$1" /etc/passwd && shift && exec "$@"', "sh", passwd, *command]


class Via:
    """A host of the test's network that runs commands with an environment
    of the test's, or seeing a passwd file of the test's, whose root's home
    holds the ~/.ssh/config that ssh reads there."""

    def __init__(self, host, passwd=None, env=()):
        self.host, self.passwd, self.env, self.lab = host, passwd, list(env), host.lab

    def argv(self, *command):
        command = ["env", *self.env, *command]
        return self.host.argv(*with_passwd(self.passwd, *command) if self.passwd else command)
