"""Real hosts over SSH: each host's pane runs `ssh -t HOST PROBE`, after a
check of every host that also tells its login shell's dialect; with
--copy, the probe is put on hosts that lack one and removed at the end."""

import os
import signal
import sys

from netlab.base.errors import LabError
from netlab.base.probe import WINDOWS_STARTUP
from netlab.base.text import printable
from netlab.reach import copy, dialects, ssh
from netlab.reach.transport import Target, Transport


class Ssh(Transport):
    name = "ssh"

    def __init__(self, args, hosts):
        super().__init__(args, hosts)
        self.options = {}
        self.answers = {}
        self.copied = {}
        self.dialects = {}
        self.masters = None

    tools = ("ssh",)

    def connect(self, folder):
        args = self.args
        refused = ssh.refused(args.ssh_option)
        if refused:
            raise LabError("ssh refuses the --ssh-option given, or its own configuration: " + printable(refused))
        # Every login of the run after the check shares the check's
        # connection: no second handshake, and no second hop through a
        # bastion.
        self.masters = ssh.make_masters(folder)
        shown = {}
        self.options = ssh.options_all(self.hosts, args.ssh_option, args.accept_new_host_keys, self.masters, shown)
        print("checking %d hosts over ssh..." % len(self.hosts), file=sys.stderr, flush=True)
        said = {}
        failed = ssh.check_all(self.hosts, self.options, dialects.DETECT, said, args.ssh_rate, shown)
        self.dialects = {host: dialects.read(text) for host, text in said.items()}
        if args.copy:
            # Through the check's connection: no second handshake.
            program = copy.split_command(args.command, args.sudo)[0]
            for dialect in set(self.dialects.values()):
                group = [host for host in self.hosts if self.dialects.get(host) is dialect]
                failed.update(ssh.check_all(group, self.options, dialect.check(program), self.answers,
                                            args.ssh_rate, shown))
        if failed:
            print("ssh failed on %d of %d hosts:" % (len(failed), len(self.hosts)), file=sys.stderr)
            for host in self.hosts:
                if host in failed:
                    print("  %s: %s" % (printable(host), printable(failed[host])), file=sys.stderr)
            sys.stderr.flush()
        return failed

    def targets(self, failed, folder):
        plans = self.plans([host for host in self.hosts if host not in failed])
        targets = []
        for index, host in enumerate(self.hosts):
            if host in failed:
                targets.append(Target(host, failure="ssh failed: " + failed[host]))
                continue
            kind, text = plans[host]
            if kind != "run":
                # A machine the artefacts do not cover says so in its pane too.
                targets.append(Target(host, argv=copy.notice_argv(text) if kind == "uncovered" else None,
                                      failure=text))
                continue
            log = os.path.join(folder, "ssh%d.log" % index)
            dialect = self.dialects[host]
            targets.append(Target(host, argv=ssh.pane_argv(host, self.options[host],
                                                           dialects.pane_command(dialect, text), log), log=log,
                                  startup=WINDOWS_STARTUP if dialect.windows else None))
        return targets

    def plans(self, hosts):
        """By host, what its pane runs: ("run", command), or why it runs
        nothing."""
        args = self.args
        plans = {host: ("run", args.command) for host in hosts}
        refused = [host for host in hosts if args.sudo and self.dialects[host].windows]
        if refused:
            why = "--sudo is for POSIX hosts: on Windows, log in to an elevated (administrator) session instead"
            print("%d Windows hosts run no probe: %s" % (len(refused), why), file=sys.stderr)
            plans.update({host: ("failed", why) for host in refused})
        taken = [host for host in hosts if host not in refused]
        if args.copy:
            plans.update(self.copies(taken))
        elif args.sudo:
            program, arguments, _ = copy.split_command(args.command, True)
            plans.update({host: ("run", copy.run_own(program, arguments)) for host in taken})
        if self.copied:
            print("copied the probe to %d of %d hosts" % (len(self.copied), len(hosts)), file=sys.stderr)
        left = [host for host in taken if plans[host][0] != "run"]
        if left:
            print("--copy gives no probe to %d of %d hosts:" % (len(left), len(hosts)), file=sys.stderr)
            for host in left:
                print("  %s: %s" % (printable(host), printable(plans[host][1])), file=sys.stderr)
        sys.stderr.flush()
        return plans

    def copies(self, hosts):
        """By host, what --copy gives it to run, in its own dialect, or why
        it gives nothing."""
        args = self.args
        windows = [host for host in hosts if self.dialects[host].windows]
        posix = [host for host in hosts if host not in windows]
        plans = {}
        if windows:
            plans.update(copy.prepare_windows(windows, self.dialects, self.options, self.answers, args.command,
                                              args.dist, self.copied))
        if posix:
            plans.update(copy.prepare(posix, self.options, self.answers, args.command, args.sudo, args.dist,
                                      self.copied))
        return plans

    def again(self, index, target):
        host = self.hosts[index]
        if host not in self.copied:
            return target.argv
        # The session removed the copy when its probe ended: the host gets
        # a new one.
        kind, text = self.copies([host])[host]
        if kind != "run":
            return copy.notice_argv(text)
        return ssh.pane_argv(host, self.options[host], dialects.pane_command(self.dialects[host], text), target.log)

    def close(self):
        """The copies' folders, once more from here: a session's own trap
        does not run where its host went away or its shell was killed. Then
        the shared connections, which outlive the lab's own ssh."""
        if not self.copied and not self.masters:
            return
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        for host, why in copy.remove_all(self.copied, self.options, self.dialects).items() if self.copied else ():
            print("mcprobe-lab: could not remove %s on %s: %s" % (self.copied[host], printable(host),
                                                                  printable(why)), file=sys.stderr, flush=True)
        if self.masters:
            ssh.end_masters(self.masters)
