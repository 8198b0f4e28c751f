"""--copy: the static probe, put for the session on real hosts that lack
one, and run from there, all through the run's transport.

A Windows host (cmd.exe or PowerShell) says what %PROCESSOR_ARCHITECTURE%
holds; the lab makes a folder of a name it chose under the user's own
%TEMP%, puts the Windows build there (over ssh, with sftp), and removes the
folder as it does on a POSIX host, in the host's own dialect.

Each host that lacks the probe says what `uname -m` prints there; the lab
sends the release file named for that machine to a command that makes a
new private folder (mktemp -d, mode 0700) under the host's $TMPDIR or /tmp
and writes it there, runs it from there in the pane's session, and removes
the folder when the session ends (a trap in the remote shell) and once more
from the lab at its own end. Whatever the host answers is checked against a
strict pattern before it goes into a command line.
"""

import os
import re
import secrets
import shlex

from netlab.base import messages, rows
from netlab.base.text import printable
from netlab.reach.dialects import in_sh

# What each machine may run, best first: a 32-bit userland on a 64-bit ARM
# kernel says armv8l, and the ARMv6 build runs on any later 32-bit ARM.
FALLBACKS = {"armv8l": ("armv7l", "armv6l"), "armv7l": ("armv7l", "armv6l")}
# mcprobe-1.0.0-x86_64, or with no version, mcprobe-x86_64.
ARTEFACT = re.compile(r"mcprobe-(?:([0-9][A-Za-z0-9.+~-]*)-)?([A-Za-z0-9_]+)")
# mcprobe-1.0.0.exe, or with no version, mcprobe.exe: the x86_64 Windows
# build, which Windows 11 on ARM runs too, through its x64 emulation.
WINDOWS_ARTEFACT = re.compile(r"mcprobe(?:-([0-9][A-Za-z0-9.+~-]*))?\.exe")
WINDOWS_MACHINES = ("AMD64", "ARM64")
MACHINE = re.compile(r"[A-Za-z0-9_]{1,32}")
FOLDER = re.compile(r"(?:/[A-Za-z0-9._-]+)*/mcprobe-lab\.[A-Za-z0-9]{6,}")
WINDOWS_FOLDER = re.compile(r"[A-Za-z]:(?:\\[A-Za-z0-9 ._~()-]+)*\\(mcprobe-lab\.[0-9a-f]{16})")
ANSWER = re.compile(r"mcprobe-lab: (found|missing) (.*)")
NAMED = re.compile(r"mcprobe-lab: folder (.*)")
COPIED = "mcprobe-lab: copied"
COPY_SECONDS = 120
REMOVE_SECONDS = 20

# Reads the probe (of %d bytes) from standard input into a new private
# folder; a folder whose name holds anything but the plainest characters is
# removed at once. It names the folder before the data comes, so that the
# lab can remove it however the copy ends; a copy cut short (the lab or its
# connection gone) removes it itself.
COPY = ("umask 077; d=$(mktemp -d \"${TMPDIR:-/tmp}/mcprobe-lab.XXXXXX\") || exit 1; "
        "if [ -n \"$(printf '%%s' \"$d\" | tr -d 'A-Za-z0-9._/-')\" ]; then "
        "rm -rf \"$d\"; echo 'mcprobe-lab: the temporary folder has an odd name' >&2; exit 1; fi; "
        "trap 'rm -rf \"$d\"; exit 1' HUP INT TERM; printf 'mcprobe-lab: folder %%s\\n' \"$d\"; "
        "if cat > \"$d/mcprobe\" && [ $(wc -c < \"$d/mcprobe\") -eq %d ] && chmod 700 \"$d/mcprobe\"; then "
        "echo 'mcprobe-lab: copied'; else rm -rf \"$d\"; echo 'mcprobe-lab: the copy was cut short' >&2; exit 1; fi")
# Runs the copy, and removes its folder however the session ends: sshd
# hangs the session up when the connection goes, and a shell that a signal
# ends runs no EXIT trap of its own accord.
RUN_COPY = ("d=%s; trap 'rm -rf \"$d\"' EXIT; trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM; "
            "%s\"$d/mcprobe\"%s")
# The host's own probe through sudo, found on the session's PATH, which
# sudo's own secure_path may not hold.
RUN_OWN = ("p=$(command -v %s) || { printf '%%s: not found\\n' %s >&2; exit 127; }; exec sudo -- \"$p\"%s")


def newest(dist, pattern, machine_of):
    """The files in a folder that the pattern names, by machine (as
    machine_of gives it from the match): the newest version of each."""
    found = {}
    for name in sorted(os.listdir(dist)):
        match = pattern.fullmatch(name)
        path = os.path.join(dist, name)
        if not match or not os.path.isfile(path):
            continue
        version = tuple(int(n) for n in re.findall(r"[0-9]+", match.group(1) or ""))
        machine = machine_of(match)
        if machine not in found or version > found[machine][0]:
            found[machine] = (version, path)
    return {machine: path for machine, (_, path) in found.items()}


def artefacts(dist):
    """The static probes in a folder, by machine: the newest of each."""
    return newest(dist, ARTEFACT, lambda match: match.group(2))


def windows_artefact(dist):
    """The newest Windows build in a folder, or None."""
    return newest(dist, WINDOWS_ARTEFACT, lambda match: "exe").get("exe")


def choose(files, machine):
    """The file for a machine, or None where the artefacts do not cover it."""
    for candidate in FALLBACKS.get(machine, (machine,)):
        if candidate in files:
            return files[candidate]
    return None


def split_command(command, sudo):
    """The program --command names, its arguments, and whether it runs
    through sudo: a leading sudo in the command is --sudo."""
    try:
        words = shlex.split(command)
    except ValueError as e:
        raise ValueError("--command %r: %s" % (command, e))
    if words[:1] == ["sudo"]:
        words, sudo = words[1:], True
    if not words or words[0].startswith("-"):
        raise ValueError("with --copy or --sudo, --command takes the probe and its arguments "
                         "(sudo's own options are not taken): %r" % command)
    return words[0], words[1:], sudo


def read_answer(text):
    """From the preflight's output (which a login script may have added
    lines to): whether the program is there, and the machine's name as the
    host gave it."""
    answers = [ANSWER.fullmatch(rows.shown(line)[0].strip()) for line in text.splitlines()]
    answers = [found for found in answers if found]
    if not answers:
        return None, None
    return answers[-1].group(1) == "found", answers[-1].group(2).strip()


def good_folder(path):
    return bool(FOLDER.fullmatch(path)) and not any(name in (".", "..") for name in path.split("/"))


def good_windows_folder(path, name):
    """Whether a Windows host's folder is the one of the name the lab
    chose, under a plain path: Windows ignores a name's trailing dots and
    spaces, so a name of only those is a step up."""
    match = WINDOWS_FOLDER.fullmatch(path)
    return bool(match) and match.group(1) == name and not any(
        not part.strip(". ") for part in path.split("\\")[1:])


class Copy:
    """What one host says while its copy is made. The folder it names goes
    into copied as soon as it shows, so that it is removed however the copy
    ends."""

    def __init__(self, host, copied):
        self.host, self.copied = host, copied
        self.named = self.done = None

    def line(self, text):
        if text == COPIED:
            self.done = True
        found = NAMED.fullmatch(text)
        if not found or self.named is not None:
            return
        self.named = found.group(1)
        if good_folder(self.named):
            self.copied[self.host] = self.named

    def why(self, failed, printed):
        """Why the copy failed, from why its command did (or None) and the
        end of what it printed; None where it was made."""
        if failed:
            return messages.hint(failed)
        if self.named is None or not good_folder(self.named):
            shown = self.named if self.named is not None else printed.strip()[-80:]
            return "the host named its folder in a way the lab will not use: %r" % printable(shown)
        if not self.done:
            return "the host did not say the copy was made"
        return None


def hinted(failed):
    """By host, why a command failed, with a hint."""
    return {host: messages.hint(why) for host, why in failed.items()}


def make_folders(hosts, transport, copied):
    """Makes each Windows host's folder, of a new name for each; a folder
    goes into copied as soon as the host names it. Gives, by host, why one
    could not be made."""
    names = {host: "mcprobe-lab." + secrets.token_hex(8) for host in hosts}

    def named(host, text):
        found = NAMED.fullmatch(rows.shown(text)[0].strip())
        if found and good_windows_folder(found.group(1), names[host]):
            copied[host] = found.group(1)

    printed, failed = transport.run({host: transport.dialects[host].make_folder(names[host]) for host in hosts},
                                    COPY_SECONDS, on_line=named)
    failed = hinted(failed)
    for host in hosts:
        if host not in failed and host not in copied:
            failed[host] = "the host named its folder in a way the lab will not use: %r" % printable(
                printed[host].strip()[-80:])
    return failed


class Posix:
    """--copy on POSIX hosts: the release file for each host's machine,
    sent to the command that makes its folder, and run from there by sh,
    through sudo where asked."""

    # Whether a host's own probe runs through sudo where asked.
    sudo = True

    def __init__(self, dist):
        self.dist, self.files = dist, artefacts(dist)

    def build(self, machine):
        """The file for a host's machine, or None."""
        return choose(self.files, machine) if MACHINE.fullmatch(machine) else None

    def uncovered(self, machine):
        return uncovered(machine, self.dist, self.files)

    def copy(self, jobs, transport, copied):
        """Copies each host's file (jobs: host → path) at once; fills copied
        (host → folder) as each folder is made; gives, by host, why a copy
        failed."""
        failed, sources = {}, {}
        try:
            for host, path in jobs.items():
                try:
                    sources[host] = open(path, "rb")
                except OSError as e:
                    failed[host] = "cannot read %s: %s" % (path, e.strerror)
            copies = {host: Copy(host, copied) for host in sources}
            commands = {host: in_sh(COPY % os.fstat(source.fileno()).st_size) for host, source in sources.items()}
            printed, refused = transport.run(commands, COPY_SECONDS, data=sources,
                                             on_line=lambda host, text: copies[host].line(text))
        finally:
            for source in sources.values():
                source.close()
        for host, one in copies.items():
            why = one.why(refused.get(host), printed.get(host, ""))
            if why:
                failed[host] = why
        return failed

    def command(self, dialect, folder, arguments, sudo):
        return run_copy(folder, arguments, sudo)


class Windows:
    """--copy on Windows hosts: the Windows build, put into a folder each
    host makes, and run from there in the host's dialect."""

    # A Windows host runs --command as it is: sudo is for POSIX hosts.
    sudo = False

    def __init__(self, dist):
        self.dist, self.exe = dist, windows_artefact(dist)

    def build(self, machine):
        return self.exe if machine in WINDOWS_MACHINES else None

    def uncovered(self, machine):
        return uncovered_windows(machine, self.dist, self.exe)

    def copy(self, jobs, transport, copied):
        """Copies the Windows build to each host, into a folder of its own
        (copied: host → folder); gives, by host, why a copy failed."""
        refused = transport.refuses(self.exe)
        if refused:
            return {host: refused + ": give --dist a plainer one" for host in jobs}
        failed = make_folders(list(jobs), transport, copied)
        files = {host: (self.exe, copied[host] + "\\mcprobe.exe") for host in jobs if host not in failed}
        failed.update(hinted(transport.put(files, COPY_SECONDS)))
        return failed

    def command(self, dialect, folder, arguments, sudo):
        return dialect.run_copy(folder, arguments)


def uncovered_windows(machine, dist, exe):
    if not MACHINE.fullmatch(machine):
        return "--copy could not learn its machine: %%PROCESSOR_ARCHITECTURE%% was %r" % printable(machine, 40)
    if not exe:
        return "--copy has no Windows build (mcprobe-VERSION.exe) in %s" % dist
    return "--copy has no probe for its machine, %s: the Windows build is for %s" % (
        machine, " and ".join(WINDOWS_MACHINES))


def run_copy(folder, arguments, sudo):
    """The pane's command for a host that runs the copy in folder."""
    return in_sh(RUN_COPY % (shlex.quote(folder), "sudo -- " if sudo else "",
                             "".join(" " + shlex.quote(word) for word in arguments)))


def run_own(program, arguments):
    """The pane's command for a host that runs its own probe through sudo."""
    return in_sh(RUN_OWN % (shlex.quote(program), shlex.quote(program),
                            "".join(" " + shlex.quote(word) for word in arguments)))


def uncovered(machine, dist, files):
    """Why a host gets no copy, as its pane and its line say it."""
    if not MACHINE.fullmatch(machine):
        return "--copy could not learn its machine: uname -m answered %r" % printable(machine, 40)
    return "--copy has no probe for its machine, %s, in %s (it has %s)" % (
        machine, dist, ", ".join(sorted(files)) or "none")


def notice_argv(line):
    """A pane that only says why its host runs nothing."""
    return ["sh", "-c", 'printf "mcprobe-lab: %s\\n" "$1"; exit 1', "sh", line]


def prepare(hosts, transport, answers, command, sudo, dist, copied):
    """What each host that passed the preflight runs: by host, ("run",
    remote command in its dialect), ("uncovered", why) or ("failed", why).
    The copies made go into copied (host → folder), for the transport to
    remove."""
    program, arguments, sudo = split_command(command, sudo)
    kinds = {True: Windows(dist), False: Posix(dist)}
    plans, jobs = {}, {kind: {} for kind in kinds.values()}
    for host in hosts:
        kind = kinds[transport.dialects[host].windows]
        found, machine = read_answer(answers.get(host, ""))
        if found is None:
            plans[host] = ("failed", "the host's answer to the preflight was not understood")
        elif found:
            plans[host] = ("run", run_own(program, arguments) if sudo and kind.sudo else command)
        elif kind.build(machine) is None:
            plans[host] = ("uncovered", kind.uncovered(machine))
        else:
            jobs[kind][host] = kind.build(machine)
    for kind, given in jobs.items():
        plans.update(run_copies(kind, given, transport, arguments, sudo, copied))
    return plans


def run_copies(kind, jobs, transport, arguments, sudo, copied):
    """Copies each host's file (jobs: host → path); gives, by host, what it
    runs, or why the copy failed."""
    failed = kind.copy(jobs, transport, copied) if jobs else {}
    plans = {}
    for host in jobs:
        if host in failed:
            plans[host] = ("failed", "the copy failed: " + failed[host])
            continue
        try:
            plans[host] = ("run", kind.command(transport.dialects[host], copied[host], arguments, sudo))
        except ValueError as e:
            plans[host] = ("failed", str(e))
    return plans
