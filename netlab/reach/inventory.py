"""The hosts of a fleet as the user's engine knows them: an Ansible
inventory (through ansible-inventory, which reads every kind of it), a
ClusterShell node set (through nodeset), or a pssh host file
([user@]host[:port], one a line). Each host is a name, the address to
reach it at, and its user and port where the source gives them."""

import json
import shutil
import subprocess
import sys

from netlab.base.errors import LabError
from netlab.base.text import printable
from netlab.reach import ssh

# The Debian package of each tool that reads a source of hosts; an engine
# names its own.
PACKAGES = {"ansible-inventory": "ansible-core", "nodeset": "clustershell"}


class Host:
    def __init__(self, name, address=None, user=None, port=None):
        self.name, self.address, self.user, self.port = name, address or name, user, port

    def target(self):
        """[user@]address, as ssh takes it."""
        return "%s@%s" % (self.user, self.address) if self.user else self.address


def need(tool, package=None):
    if shutil.which(tool) is None:
        raise LabError("needs %s: apt-get install %s" % (tool, package or PACKAGES.get(tool, tool)))


def checked(hosts, source):
    """The hosts, each once, each one that can go to ssh as data."""
    seen = {}
    for host in hosts:
        for text in (host.name, host.address, host.user or "x"):
            why = ssh.bad_host(text) or ("a host's name holds '%s': %r" % (text[0], text)
                                         if text[0] in "@:" else None)
            if why:
                raise LabError("%s: %s" % (source, why))
        if host.port is not None and not (isinstance(host.port, int) and 0 < host.port < 65536):
            raise LabError("%s: %s has no port number %r" % (source, printable(host.name), host.port))
        seen.setdefault(host.name, host)
    if not seen:
        raise LabError("%s holds no hosts" % source)
    return list(seen.values())


def tool_output(argv, what):
    need(argv[0])
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise LabError("%s gave no answer in 60 s" % argv[0])
    if done.returncode != 0:
        said = [line for line in done.stderr.splitlines() if line.strip()]
        raise LabError("%s cannot read %s: %s" % (argv[0], what, printable(said[-1] if said else
                                                                          "status %d" % done.returncode)))
    return done.stdout


def from_inventory(path):
    """Every host of an Ansible inventory, in its order, with ansible_host,
    ansible_user and ansible_port."""
    out = tool_output(["ansible-inventory", "-i", path, "--list"], "the inventory %r" % path)
    try:
        listed = json.loads(out)
    except ValueError:
        raise LabError("ansible-inventory gave no JSON for %r" % path)
    hostvars = listed.get("_meta", {}).get("hostvars", {})
    names = []

    def walk(group, seen):
        if group in seen or not isinstance(listed.get(group), dict):
            return
        seen.add(group)
        names.extend(listed[group].get("hosts", []))
        for child in listed[group].get("children", []):
            walk(child, seen)
    walk("all", set())
    hosts = []
    for name in dict.fromkeys(names):
        found = hostvars.get(name, {})
        port = found.get("ansible_port")
        try:
            port = int(port) if port is not None else None
        except (TypeError, ValueError):
            raise LabError("inventory %r: %s has no port number %r" % (path, printable(name), port))
        hosts.append(Host(str(name), text_field(path, name, found, "ansible_host") or str(name),
                          text_field(path, name, found, "ansible_user"), port))
    return checked(hosts, "inventory %r" % path)


def text_field(path, name, found, key):
    """A host's variable that must be text, or None where it is not set:
    YAML makes `ansible_user: 5` a number, which no ssh takes as a name."""
    value = found.get(key)
    if value is None or isinstance(value, str):
        return value
    advice = ": quote it" if isinstance(value, (int, float)) else ""
    raise LabError("inventory %r: %s's %s is %s, not text%s" % (
        path, printable(str(name), 80), key, printable(repr(value), 40), advice))


def from_nodeset(expression):
    """The hosts of a ClusterShell node set, as nodeset -e expands it."""
    out = tool_output(["nodeset", "-e", "--", expression], "the node set %r" % expression)
    return checked([Host(name) for name in out.split()], "node set %r" % expression)


def parse_host_line(line):
    """[user@]host[:port], as ssh.split_host reads it."""
    if ssh.port_mistake(line):
        raise LabError("hosts file: %s" % ssh.port_mistake(line))
    user, address, port = ssh.split_host(line)
    return Host(line, address, user, port)


def host_lines(path):
    """The hosts of a hosts file, one a line with # comments, or of
    standard input for -."""
    try:
        source = sys.stdin.buffer if path == "-" else open(path, "rb")
        with source:
            data = source.read()
    except OSError as e:
        raise LabError("cannot read the hosts file %r: %s" % (path, e.strerror))
    try:
        return ssh.read_hosts(data.decode("utf-8").splitlines())
    except UnicodeDecodeError as e:
        raise LabError("%s, line %d: not UTF-8 text (byte 0x%02x)" % (path, data[:e.start].count(b"\n") + 1,
                                                                      data[e.start]))


def from_hosts_file(path):
    """The hosts of a pssh host file."""
    return checked([parse_host_line(line) for line in host_lines(path)], "hosts file %r" % path)
