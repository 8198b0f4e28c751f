"""The engines a fleet is already run with: Ansible, ClusterShell
(clush) or pssh runs the remote command on every host at once, with a
fan-out as wide as the fleet and a start that every probe waits for, and
the lab judges what comes back: live, line by line, where the engine
streams (clush, pssh -P), at the end where it does not (Ansible's -t tree).

Hosts and their texts only ever go to an engine as data: in argv lists, a
JSON inventory or a host file of the run's own."""

import json
import os
import re
import shlex

from netlab.base.errors import LabError
from netlab.base.probe import PROBE
from netlab.base.text import printable
from netlab.reach import collected, inventory


class Engine:
    """One engine: the tool it runs, the package it is in, whether its
    output streams in `host: line` form, and how its output is read."""

    tool = package = None
    streams = True

    def __init__(self, hosts, options, folder, inventory=None):
        """inventory is the Ansible inventory the hosts came from, where
        they came from one."""
        self.hosts, self.options, self.folder, self.inventory = hosts, options, folder, inventory

    def argv(self, command, seconds):
        """The engine's command line; seconds is how long it may take."""
        raise NotImplementedError

    def env(self):
        return dict(os.environ)

    def prefix(self, host):
        """How the engine names the host in its output."""
        return host.address

    def line(self, gathering, text):
        """Takes one line of the engine's output (either stream) into the
        gathering: by default, a host's line."""
        gathering.stream.line(text)

    def end(self, gathering):
        """Takes what the engine left at its end into the gathering: by
        default nothing, as its lines came while it ran."""

    def keep(self, log):
        """Puts what the engine left at its end into the --log folder, for
        the judge: by default nothing, as its output is there already."""

    def one(self, what):
        """The one user or port clush takes for every host."""
        found = {getattr(h, what) for h in self.hosts}
        if len(found) > 1:
            raise LabError("%s takes one %s for every host; the hosts have %d: give them an ssh configuration, "
                           "or use --engine pssh or ansible" % (self.tool, what, len(found)))
        return found.pop()


class Clush(Engine):
    tool, package = "clush", "clustershell"

    def argv(self, command, seconds):
        # clush reads -w as a node set: a name with its syntax in it
        # ("[1-9]", "@group", "!x") would reach other hosts than those given.
        for host in self.hosts:
            if not PLAIN.fullmatch(host.address):
                raise LabError("clush would read %r as a node set: give plain names or addresses, or use "
                               "--engine pssh" % printable(host.address))
        ssh = list(self.options)
        user, port = self.one("user"), self.one("port")
        if port:
            ssh += ["-p", str(port)]
        argv = ["clush", "-f", str(len(self.hosts)), "--nostdin", "-w", ",".join(h.address for h in self.hosts)]
        if ssh:
            argv += ["-o", " ".join(shlex.quote(word) for word in ssh)]
        if user:
            argv += ["-l", user]
        return argv + ["--", command]

    def line(self, gathering, text):
        # clush: HOST: exited with exit code N
        if not text.startswith("clush: "):
            return super().line(gathering, text)
        who, _, said = text[len("clush: "):].partition(": ")
        if who in gathering.names:
            gathering.host(who).note("clush: " + said)


# pssh's status line for each host, among the hosts' lines.
PSSH_STATUS = re.compile(r"\[\d+\] \d\d:\d\d:\d\d \[(SUCCESS|FAILURE)\] (\S+)(.*)$")


class Pssh(Engine):
    tool, package = "parallel-ssh", "pssh"

    def argv(self, command, seconds):
        path = os.path.join(self.folder, "pssh-hosts")
        with open(path, "w") as f:
            f.write("".join("%s%s%s\n" % ("%s@" % h.user if h.user else "", h.address,
                                          ":%d" % h.port if h.port else "") for h in self.hosts))
        options = [word for option in self.options[1::2] for word in ("-O", option)]
        return ["parallel-ssh", "-P", "-p", str(len(self.hosts)), "-t", str(int(seconds)), "-h", path,
                *options, "--", command]

    def line(self, gathering, text):
        status = PSSH_STATUS.match(text)
        if not status:
            return super().line(gathering, text)
        if status.group(1) == "FAILURE":
            gathering.host(status.group(2)).note("pssh: " + status.group(3).strip())


class Ansible(Engine):
    tool, package = "ansible", "ansible-core"
    streams = False

    def __init__(self, hosts, options, folder, inventory=None):
        super().__init__(hosts, options, folder, inventory)
        self.tree = os.path.join(folder, "tree")

    def argv(self, command, seconds):
        # The command goes to Ansible as a template: it must hold nothing
        # that Jinja reads.
        if re.search(r"\{[{%#]", command):
            raise LabError("the remote command holds a Jinja template's marks, which Ansible would expand")
        path = self.inventory
        if path is None:
            # Ansible expands templates in an inventory's values too.
            if any(re.search(r"[{}]", text or "") for h in self.hosts for text in (h.name, h.address, h.user)):
                raise LabError("a host's name holds '{' or '}', which Ansible would read as a template")
            path = os.path.join(self.folder, "inventory.json")
            hosts = {h.name: {k: v for k, v in (("ansible_host", h.address), ("ansible_user", h.user),
                                                ("ansible_port", h.port)) if v is not None} for h in self.hosts}
            with open(path, "w") as f:
                json.dump({"all": {"hosts": hosts}}, f)
        argv = ["ansible", "all", "-i", path, "-m", "raw", "-a", command, "-f", str(len(self.hosts)),
                "-t", self.tree, "-T", "30"]
        if self.options:
            # In one word: a value that starts with '-' is an option to argparse.
            argv.append("--ssh-common-args=" + " ".join(shlex.quote(word) for word in self.options))
        return argv

    def env(self):
        # Its connections of its own, in the run's folder: none shared with
        # another run's hosts of the same address.
        env = dict(os.environ, ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(self.folder, "cp"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.folder, "tmp"), ANSIBLE_NOCOLOR="1")
        return env

    def prefix(self, host):
        return host.name

    def end(self, gathering):
        # Each host's output whole, in the tree, once the host ended.
        if os.path.isdir(self.tree):
            collected.folder(self.tree, gathering.gathered, gathering.keep)

    def keep(self, log):
        collected.keep_results(log, self.tree)


ENGINES = {"ansible": Ansible, "clush": Clush, "pssh": Pssh}
PLAIN = re.compile(r"[A-Za-z0-9._-]+")


def hosts_of(inventory_path=None, nodeset=None, hosts_file=None):
    """The fleet's hosts, from whichever source was given."""
    if inventory_path:
        return inventory.from_inventory(inventory_path)
    if nodeset:
        return inventory.from_nodeset(nodeset)
    if hosts_file:
        return inventory.from_hosts_file(hosts_file)
    raise LabError("--engine needs the hosts: --inventory FILE, --nodeset EXPR or --hosts-file FILE")


class Gathering:
    """The engine's output, read as it comes, into each host's console."""

    def __init__(self, engine, keep, traffic=PROBE):
        self.engine = engine
        self.keep = keep
        self.names = {engine.prefix(h): h.name for h in engine.hosts}
        self.gathered = collected.Hosts(traffic)
        self.partial = {}
        self.stream = collected.Stream(self.gathered, keep, self.names)
        # The engine's last words on its standard error.
        self.said = []
        # A soak's loss episodes that ended as the lines came, with when.
        self.episodes = []

    def host(self, prefix):
        return collected.host_of(self.gathered, self.names.get(prefix, prefix), self.keep)

    def take(self, which, data):
        lines = (self.partial.get(which, b"") + data).split(b"\n")
        self.partial[which] = lines.pop()[-65536:]
        for raw in lines:
            text = raw.decode("utf-8", "replace")
            if which == "err" and text.strip():
                self.said = (self.said + [printable(text.strip())])[-3:]
            self.line(text)

    def line(self, text):
        self.engine.line(self, text.replace("\r", ""))

    def flush(self):
        self.stream.flush()
