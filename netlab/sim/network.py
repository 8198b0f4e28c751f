"""The lab's network: simulated hosts in network namespaces on bridges that
themselves live in a namespace, so nothing here touches a real network.
The lab, the tests and the benchmarks build their hosts with it.

    +---------------- bridge namespace ----------------+
    |                  br0 (no IGMP snooping)          |
    |        v1            v2            v3    ...     |
    +--------|-------------|-------------|-------------+
             |             |             |
        eth0 198.18.0.1   eth0 .2       eth0 .3
             2001:db8::1       ::2           ::3   (and fe80::N)
        host h1           host h2       host h3

Every host has its own network namespace, its own host name (a UTS
namespace of its own for each command run there) and its own /etc/hosts,
/etc/nsswitch.conf and /etc/resolv.conf, so that what the host's name
resolves to is up to whoever builds it. Further bridges (br1, ...) and
links, with or without carrier, make hosts set up as real ones are: two
interfaces, an unplugged port, no default route. The lab cleans up after
itself on every way out.
"""

import ipaddress
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from netlab.base.errors import LabError


def run(*argv, check=True, cwd=None):
    try:
        return subprocess.run(argv, check=check, capture_output=True, text=True, cwd=cwd)
    except subprocess.CalledProcessError as e:
        raise LabError("%s failed: %s%s" % (" ".join(argv), e.stdout, e.stderr))


def nft(netns, script):
    """Runs an nft script in a namespace; gives nft's complaint, or None."""
    done = subprocess.run(["ip", "netns", "exec", netns, "nft", "-f", "-"], input=script, text=True,
                          capture_output=True)
    return None if done.returncode == 0 else done.stderr.strip() or "nft failed"


def nft_remove(netns, family, table):
    """Removes a table of the lab's where it is there: declared first, it
    always is, so the deletion never fails."""
    nft(netns, "table %s %s\ndelete table %s %s\n" % (family, table, family, table))


def end_namespaces(namespaces):
    """Ends whatever still runs in the namespaces, then removes them."""
    for netns in namespaces:
        for pid in run("ip", "netns", "pids", netns, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
    for netns in namespaces:
        run("ip", "netns", "del", netns, check=False)


def within(seconds, what, test, interval=0.02):
    """Polls until test() gives something true; fails after the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise LabError("timed out after %gs waiting for %s" % (seconds, what))
        time.sleep(interval)


def alive(pid):
    """Whether the process runs: one that has ended may linger as a zombie
    until its parent reaps it (tmux is now and then late to), or be gone
    between the open and the read."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def address6(address):
    """A lab address's IPv6 twin, the same digits in 2001:db8::/32:
    198.18.S.N is 2001:db8:S::N (198.18.0.N 2001:db8::N), and 198.19.S.N,
    the lab's second links, 2001:db8:1SSS::N (198.19.0.N 2001:db8:1000::N),
    so that no two meet. Each /64 is the /24 it stands beside."""
    octets = [int(part) for part in address.split(".")]
    if octets[:2] not in ([198, 18], [198, 19]):
        raise ValueError("%s is no lab address" % address)
    subnet = "%d" % octets[2] if octets[1] == 18 else "1%03d" % octets[2]
    return str(ipaddress.IPv6Address("2001:db8:%s::%d" % (subnet, octets[3])))


def link_local(index):
    """A lab host's link-local address on each of its links: set by the lab,
    not made from the link's MAC address, so that it is known before the
    host starts and needs no duplicate detection."""
    return "fe80::%d" % index


def sender_address(address, index, group):
    """The address a lab host's copy sends the group's traffic from: its
    IPv4 address, its IPv6 twin, or for an IPv6 group of a link's own scope
    (ff01::, ff02::) its link-local one, which IPv6 takes for such a
    group."""
    if ":" not in group:
        return address
    scope = ipaddress.ip_address(group).packed[1] & 0x0f
    return link_local(index) if scope <= 2 else address6(address)


def add_addresses(netns, device, address, index):
    """The device's IPv4 address (/24), its IPv6 twin (/64) and its
    link-local one, before it comes up. nodad: a lab address is nobody
    else's, and an address still being checked is no sender's, which
    would leave a probe started at once without its own."""
    ip = ("ip", "-n", netns)
    run(*ip, "link", "set", device, "addrgenmode", "none")
    run(*ip, "addr", "add", address + "/24", "dev", device)
    run(*ip, "addr", "add", address6(address) + "/64", "dev", device, "nodad")
    run(*ip, "addr", "add", link_local(index) + "/64", "dev", device, "nodad")


class Names:
    """How the lab names what it makes, all from the lab's name: its
    namespaces, the bridge's ports and its tmux server."""

    def __init__(self, name):
        self.name = name
        self.prefix = name + "-"
        self.bridge = self.prefix + "br"
        self.tmux_socket = self.prefix

    def host(self, index):
        return "%sh%d" % (self.prefix, index)

    def port(self, index, device="eth0"):
        # The first link's port is v1, v2, ..., which the lab cuts.
        return "v%d" % index if device == "eth0" else "v%d%s" % (index, device)

    def owns(self, netns):
        return netns.startswith(self.prefix)


class Host:
    """One simulated host: a network namespace, a name and the files that
    say what the name resolves to."""

    # Whether it runs the Windows build under Wine (sim/wine.py).
    windows = False

    def __init__(self, lab, index, name, resolves_to):
        self.lab = lab
        self.index = index
        self.name = name
        self.address = "198.18.0.%d" % index
        self.netns = lab.names.host(index)
        self.etc = os.path.join(lab.dir, name)
        os.mkdir(self.etc)
        # The name's lines in the hosts file: its own address, another, or
        # several (a list, which may be empty: the name is in no hosts file).
        if resolves_to is None:
            resolves_to = [self.address]
        elif isinstance(resolves_to, str):
            resolves_to = [resolves_to]
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for address in resolves_to:
                f.write("%s %s\n" % (address, name))
        self.name_service("files")

    @property
    def address6(self):
        return address6(self.address)

    def address_for(self, group):
        return sender_address(self.address, self.index, group)

    def name_service(self, sources, name_server=None):
        """What the host's lookups ask, in nsswitch.conf's words, and the
        name server that a "dns" there asks."""
        with open(os.path.join(self.etc, "nsswitch.conf"), "w") as f:
            f.write("hosts: %s\n" % sources)
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            if name_server:
                f.write("nameserver %s\n" % name_server)

    def argv(self, *command):
        """The command, run on this host under its own name and files."""
        setup = ('hostname "$1" && for f in hosts nsswitch.conf resolv.conf; do '
                 'mount --bind "$2/$f" "/etc/$f" || exit; done && shift 2 && exec "$@"')
        return ["ip", "netns", "exec", self.netns, "unshare", "--uts", "--",
                "sh", "-c", setup, "sh", self.name, self.etc] + list(command)

    def ip(self, *args):
        return run("ip", "-n", self.netns, *args)

    def background(self, *command, stdin=subprocess.PIPE, stdout=subprocess.PIPE):
        """Starts a command on this host with no terminal, in a session of
        its own; the lab ends it."""
        proc = subprocess.Popen(self.argv(*command), stdin=stdin, stdout=stdout,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.lab.pids.append(proc.pid)
        return proc


class Lab:
    """The bridge and its hosts; use it as a context manager. What it makes
    is named after the lab's name, by default one of this process's own."""

    host_kind = Host

    def __init__(self, name=None, folder=None, record=None):
        self.names = Names(name or "mcp%d" % os.getpid())
        self.prefix = self.names.prefix
        self.bridge = self.names.bridge
        self.hosts = []
        self.pids = []
        # The namespaces it made, which alone it ends; and record(kind,
        # name), which notes each where the lab's lock keeps them.
        self.made = []
        self.record = record
        # What the layers above made for this lab and end with it, a tmux
        # server say: the network itself knows nothing of a screen.
        self.closing = []
        # The lab's command line gives a folder that its lock finds again
        # should the lab be killed.
        self.dir = folder or tempfile.mkdtemp(prefix="mcprobe-lab-")
        os.chmod(self.dir, 0o755)

    def __enter__(self):
        # Ended by SIGTERM, the lab still cleans up on its way out, unless
        # its user handles the signal already.
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        try:
            self.add_namespace(self.bridge)
            run("ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge",
                "mcast_snooping", "0")
            run("ip", "-n", self.bridge, "link", "set", "br0", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        while self.closing:
            self.closing.pop()()
        for pid in self.pids:
            try:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        # Whatever else still runs on a host was started there by the lab,
        # as a job that a shell put in a process group of its own may be.
        end_namespaces(self.made)
        shutil.rmtree(self.dir, ignore_errors=True)

    def add_namespace(self, netns):
        """A namespace of the lab's, made new. It is noted once made, not
        before: a name that was taken already is another's, and the lab
        must not end it as its own."""
        run("ip", "netns", "add", netns)
        self.made.append(netns)
        if self.record:
            self.record("netns", netns)

    def add_host(self, resolves_to=None, connected=True, route=True):
        """A host on the bridge; its name resolves to its own address unless
        the test says otherwise. A host not connected has loopback only; one
        without a route reaches its own subnets and nothing else."""
        index = len(self.hosts) + 1
        host = self.host_kind(self, index, "h%d" % index, resolves_to)
        self.hosts.append(host)
        self.add_namespace(host.netns)
        host.ip("link", "set", "lo", "up")
        if not connected:
            return host
        self.connect(host, "eth0", host.address)
        if route:
            host.ip("route", "add", "default", "dev", "eth0")
            host.ip("-6", "route", "add", "default", "dev", "eth0")
        return host

    def add_bridge(self, name):
        run("ip", "-n", self.bridge, "link", "add", name, "type", "bridge", "mcast_snooping", "0")
        run("ip", "-n", self.bridge, "link", "set", name, "up")

    def connect(self, host, device, address, bridge="br0", carrier=True):
        """Gives the host a link to a bridge, as the device with the address
        (/24) and its IPv6 twins (add_addresses). Without carrier the
        bridge's end stays down, as an unplugged cable leaves a port."""
        port = self.names.port(host.index, device)
        run("ip", "-n", self.bridge, "link", "add", port, "type", "veth",
            "peer", "name", device, "netns", host.netns)
        run("ip", "-n", self.bridge, "link", "set", port, "master", bridge)
        if carrier:
            run("ip", "-n", self.bridge, "link", "set", port, "up")
        add_addresses(host.netns, device, address, host.index)
        host.ip("link", "set", device, "up")

    def capture(self, netns, interface, expression, *options):
        """Starts tcpdump in a namespace of the lab and waits until it
        listens; the lab ends it."""
        dump = subprocess.Popen(["ip", "netns", "exec", netns, "tcpdump", "-i", interface, "-n",
                                 *options, expression],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.pids.append(dump.pid)
        # Before it listens it may say that it suppresses verbose output.
        for _ in range(2):
            if b"listening on" in dump.stderr.readline():
                return dump
        raise LabError("tcpdump did not start in " + netns)
