"""Real OpenSSH servers on simulated hosts, never on the machine itself: the
lab's view of real hosts over SSH, tried without any. One host key for every
server, and one client key that each takes."""

import os
import subprocess

from netlab.sim.network import run, within

SSHD_CONFIG = """ListenAddress %(address)s
Port 22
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
        f.write("198.18.* %s %s\n" % tuple(key.read().split()[:2]))
    return folder


def start_sshd(host, folder, address=None, passwd="", authorized="client_key.pub"):
    address = address or host.address
    config = os.path.join(folder, "sshd_%s" % host.name)
    with open(config, "w") as f:
        f.write(SSHD_CONFIG % {"address": address, "folder": folder, "authorized": authorized})
    host.background("sh", "-c", SSHD, "sh", config, passwd, stdout=subprocess.DEVNULL)
    wait_listening(host, "%s:22" % address)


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
    a file of the folder: sshd takes it for a host (start_sshd's passwd),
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
