"""Real hosts over SSH: each host's pane runs `ssh -t HOST PROBE` as soon
as its host's check, which also tells its login shell's dialect, is done;
the lab's own commands go over ssh too, and its files over sftp; with
--copy, the probe is put on hosts that lack one and removed at the end."""

import dataclasses
import os
import signal
import sys

from netlab.base.errors import LabError
from netlab.base.probe import PROBE, WINDOWS_STARTUP
from netlab.base.text import printable
from netlab.reach import copy, dialects, remote, ssh
from netlab.reach.transport import Target, Transport


@dataclasses.dataclass
class Settings:
    """What the ssh transport takes of the command line: --ssh-option,
    --accept-new-host-keys, --ssh-rate, --command, --sudo, --copy and
    --dist."""
    ssh_option: tuple = ()
    accept_new_host_keys: bool = False
    ssh_rate: int = ssh.RATE
    command: str = "mcprobe"
    sudo: bool = False
    copy: bool = False
    dist: str = None
    # The run's traffic: the probe's own, or mcgroup-probe's on the
    # user's group, with --busy-ok and --source-specific passed on.
    traffic: object = PROBE
    busy_ok: bool = False
    source_specific: bool = False


class Ssh(Transport):
    name = "ssh"
    chosen_by = ("ssh", "hosts_file")
    Settings = Settings
    tools = ("ssh",)

    def __init__(self, settings, hosts):
        super().__init__(settings, hosts)
        self.options = {}
        self.answers = {}
        self.copied = {}
        # By host, the remote command its pane runs for its probe.
        self.commands = {}
        self.masters = None
        # What ssh -G showed for each host.
        self.shown = {}
        # By host, its own address, where the run joins every host as a
        # source: learned for all hosts before any pane starts.
        self.addresses = {}

    def begin(self, folder):
        settings = self.settings
        refused = ssh.refused(settings.ssh_option)
        if refused:
            raise LabError("ssh refuses the --ssh-option given, or its own configuration: " + printable(refused))
        # Every login of the run after the check shares the check's
        # connection: no second handshake, and no second hop through a
        # bastion.
        self.masters = ssh.make_masters(folder)
        self.options = ssh.options_all(self.hosts, settings.ssh_option, settings.accept_new_host_keys, self.masters,
                                       self.shown)
        print("checking %d hosts over ssh..." % len(self.hosts), file=sys.stderr, flush=True)
        super().begin(folder)

    def check(self, folder):
        settings = self.settings
        said = {}
        if not settings.copy and not settings.source_specific:
            # Each host's pane as soon as its own check is done.
            def checked(host, failure):
                if failure is None:
                    self.dialects[host] = dialects.read(said[host])
                self.deliver(self.hosts.index(host), self.target(host, failure, folder))
            failed = ssh.check_all(self.hosts, self.options, dialects.DETECT, said, settings.ssh_rate, self.shown,
                                   on_end=checked, stop=self.stopping)
            self.say_failed(failed)
            return
        # The copies are made for all hosts at once, through the check's
        # connections, once every check is done.
        failed = ssh.check_all(self.hosts, self.options, dialects.DETECT, said, settings.ssh_rate, self.shown,
                               stop=self.stopping)
        if self.stopping.is_set():
            return
        self.dialects = {host: dialects.read(text) for host, text in said.items()}
        if settings.source_specific:
            failed.update(self.learn_addresses([host for host in self.hosts if host not in failed]))
            if self.stopping.is_set():
                return
        program = copy.split_command(settings.command, settings.sudo)[0] if settings.copy else None
        for dialect in set(self.dialects.values()) if settings.copy else ():
            group = [host for host in self.hosts if self.dialects.get(host) is dialect]
            failed.update(ssh.check_all(group, self.options, dialect.check(program), self.answers,
                                        settings.ssh_rate, self.shown, stop=self.stopping))
        if self.stopping.is_set():
            return
        self.say_failed(failed)
        plans = self.plans([host for host in self.hosts if host not in failed])
        for index, host in enumerate(self.hosts):
            self.deliver(index, self.target(host, failed.get(host), folder, plans.get(host)))

    def learn_addresses(self, hosts):
        """Each host's own address, as its pane would print it, for every
        host's --source; gives, by host, why ssh failed where it did. A
        host whose address is not learned runs nothing, and is no source."""
        group = self.settings.traffic.group
        commands = {host: dialects.address_command(self.dialects[host], group) for host in hosts}
        printed, failed = self.run(commands, ssh.CHECK_SECONDS)
        for host, text in printed.items():
            address = dialects.own_address(text)
            if address is not None:
                self.addresses[host] = address
        return failed

    def probe_command(self, host):
        """The host's probe in its own dialect: --command as it is for
        mcprobe; for the user's traffic, mcgroup-probe's options after it,
        each word quoted as data (ValueError where the shell cannot)."""
        settings, traffic = self.settings, self.settings.traffic
        if traffic.own:
            return settings.command
        if settings.source_specific and host not in self.addresses:
            raise ValueError("--source-specific could not learn its own address, which every host joins")
        sources = [self.addresses[other] for other in self.hosts if other in self.addresses]
        words = remote.traffic_words(traffic, settings.busy_ok, sources if settings.source_specific else ())
        dialect = self.dialects[host]
        if settings.sudo:
            program, arguments, _ = copy.split_command(settings.command, True)
            return copy.run_own(program, arguments + words)
        return dialects.program_line(dialect, settings.command, words)

    def say_failed(self, failed):
        if not failed:
            return
        self.say("ssh failed on %d of %d hosts:" % (len(failed), len(self.hosts)))
        for host in self.hosts:
            if host in failed:
                self.say("  %s: %s" % (printable(host), printable(failed[host])))

    def target(self, host, failure, folder, plan=None):
        """The host's Target, once its check is done: failure is why it
        failed, plan what its pane runs, where known already."""
        if failure is not None:
            return Target(host, failure="ssh failed: " + failure)
        kind, text = plan or self.plans([host])[host]
        if kind != "run":
            # A machine the artefacts do not cover says so in its pane too.
            return Target(host, argv=copy.notice_argv(text) if kind == "uncovered" else None, failure=text)
        log = os.path.join(folder, "ssh%d.log" % self.hosts.index(host))
        dialect = self.dialects[host]
        self.commands[host] = text
        line = dialects.pane_command(dialect, text, group=self.settings.traffic.group)
        return Target(host, argv=ssh.pane_argv(host, self.options[host], line, log),
                      log=log, startup=WINDOWS_STARTUP if dialect.windows else None, windows=dialect.windows)

    def plans(self, hosts):
        """By host, what its pane runs: ("run", command), or why it runs
        nothing."""
        settings = self.settings
        plans = {}
        for host in hosts:
            try:
                plans[host] = ("run", self.probe_command(host))
            except ValueError as e:
                plans[host] = ("failed", str(e))
        refused = [host for host in hosts if settings.sudo and self.dialects[host].windows]
        if refused:
            why = "--sudo is for POSIX hosts: on Windows, log in to an elevated (administrator) session instead"
            self.say("%d Windows hosts run no probe: %s" % (len(refused), why))
            plans.update({host: ("failed", why) for host in refused})
        taken = [host for host in hosts if host not in refused and plans[host][0] == "run"]
        if settings.copy:
            plans.update(self.copies(taken))
        elif settings.sudo and settings.traffic.own:
            program, arguments, _ = copy.split_command(settings.command, True)
            plans.update({host: ("run", copy.run_own(program, arguments)) for host in taken})
        if self.copied:
            self.say("copied the probe to %d of %d hosts" % (len(self.copied), len(hosts)))
        left = [host for host in taken if plans[host][0] != "run"]
        unquoted = [host for host in hosts if host not in refused and host not in taken]
        for host in unquoted:
            self.say("%s runs no probe: %s" % (printable(host), printable(plans[host][1])))
        if left:
            self.say("--copy gives no probe to %d of %d hosts:" % (len(left), len(hosts)))
            for host in left:
                self.say("  %s: %s" % (printable(host), printable(plans[host][1])))
        return plans

    def copies(self, hosts):
        """By host, what --copy gives it to run, in its own dialect, or why
        it gives nothing."""
        settings = self.settings
        return copy.prepare(hosts, self, self.answers, settings.command, settings.sudo, settings.dist, self.copied)

    def again(self, index, target, lingering=None):
        host = self.hosts[index]
        if host not in self.commands:
            return target.argv
        text = self.commands[host]
        if host in self.copied:
            # The session removed the copy when its probe ended: the host
            # gets a new one.
            kind, text = self.copies([host])[host]
            if kind != "run":
                return copy.notice_argv(text)
        return ssh.pane_argv(host, self.options[host], dialects.pane_command(self.dialects[host], text, lingering,
                                                                        self.settings.traffic.group),
                             target.log)

    def run(self, commands, seconds, data=None, on_line=None):
        return ssh.on_all(commands, self.options, seconds, data=data, on_line=on_line, stop=self.stop_of_check())

    def refuses(self, path):
        return ssh.sftp_refuses(path)

    def put(self, files, seconds):
        return ssh.put_all(files, self.options, seconds, stop=self.stop_of_check())

    def close(self):
        """The copies' folders, once more from here: a session's own trap
        does not run where its host went away or its shell was killed. Then
        the shared connections, which outlive the lab's own ssh."""
        super().close()
        if not self.copied and not self.masters:
            return
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        for host, why in self.remove(self.copied, copy.REMOVE_SECONDS).items() if self.copied else ():
            print("mcprobe-lab: could not remove %s on %s: %s" % (self.copied[host], printable(host),
                                                                  printable(why)), file=sys.stderr, flush=True)
        if self.masters:
            ssh.end_masters(self.masters)
