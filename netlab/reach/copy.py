"""--copy: the static probe, put for the session on real hosts that lack
one, and run from there.

A Windows host (cmd.exe or PowerShell) says what %PROCESSOR_ARCHITECTURE%
holds; the lab makes a folder of a name it chose under the user's own
%TEMP%, puts the Windows build there with sftp (Windows' OpenSSH serves it,
and takes /C:/... for a drive's path), and removes the folder as it does on
a POSIX host, in the host's own dialect.

Each host that lacks the probe says what `uname -m` prints there; the lab
copies the release file named for that machine into a new private folder
(mktemp -d, mode 0700) under the host's $TMPDIR or /tmp, runs it from there
in the pane's ssh session, and removes the folder when the session ends
(a trap in the remote shell) and once more from the lab at its own end.
Whatever the host answers is checked against a strict pattern before it
goes into a command line.
"""

import functools
import io
import os
import re
import secrets
import shlex

from netlab.base import messages, rows
from netlab.base.text import printable
from netlab.reach import ssh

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
# What sftp's batch takes inside double quotes as it is.
SFTP_SAFE = re.compile(r"[A-Za-z0-9 _.,:=+@%~/()-]+")
ANSWER = re.compile(r"mcprobe-lab: (found|missing) (.*)")
NAMED = re.compile(r"mcprobe-lab: folder (.*)")
COPIED = "mcprobe-lab: copied"
COPY_SECONDS = 120
REMOVE_SECONDS = 20

# The preflight's command: whether the host has the program, and its
# machine. Like every command here it runs under sh, and is one line with no
# '!', for a login shell that may be csh.
CHECK = ("if command -v %s >/dev/null 2>&1; then w=found; else w=missing; fi; "
         "printf 'mcprobe-lab: %%s %%s\\n' \"$w\" \"$(uname -m 2>/dev/null)\"")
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


def in_sh(script):
    return "sh -c " + shlex.quote(script)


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


def check_command(program):
    return in_sh(CHECK % shlex.quote(program))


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


class Copy(ssh.Login):
    """The copy of one file to one host. The folder it names goes into
    copied as soon as it shows, so that it is removed however the copy
    ends."""

    def __init__(self, host, options, source, copied):
        size = os.fstat(source.fileno()).st_size
        super().__init__(["ssh", "-o", "BatchMode=yes", *options, "--", host, in_sh(COPY % size)],
                         data=source, on_line=self.line)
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

    def why(self, seconds):
        failed = super().why(seconds)
        if failed:
            return messages.hint(failed)
        if self.named is None or not good_folder(self.named):
            shown = self.named if self.named is not None else self.text("out").strip()[-80:]
            return "the host named its folder in a way the lab will not use: %r" % printable(shown)
        if not self.done:
            return "the host did not say the copy was made"
        return None


def copy_all(jobs, options, copied):
    """Copies each host's file (jobs: host → path) at once; fills copied
    (host → folder) as each folder is made; gives, by host, why a copy
    failed."""
    failed, sources, copies = {}, [], []
    try:
        for host, path in jobs.items():
            try:
                sources.append(open(path, "rb"))
            except OSError as e:
                failed[host] = "cannot read %s: %s" % (path, e.strerror)
                continue
            copies.append(Copy(host, options[host], sources[-1], copied))
        ssh.run_all(copies, COPY_SECONDS)
    finally:
        for source in sources:
            source.close()
    for one in copies:
        why = one.why(COPY_SECONDS)
        if why:
            failed[one.host] = why
    return failed


def remove_all(copied, options, dialect_of):
    """Removes every folder the lab copied to, whether or not its session
    did, in each host's dialect; gives, by host, why one could not be."""
    _, failed = ssh.on_all(list(copied), options, lambda host: dialect_of[host].remove(copied[host]),
                           REMOVE_SECONDS)
    return failed


def make_folders(hosts, dialect_of, options, copied):
    """Makes each Windows host's folder, of a new name for each; a folder
    goes into copied as soon as the host names it. Gives, by host, why one
    could not be made."""
    names = {host: "mcprobe-lab." + secrets.token_hex(8) for host in hosts}

    def named(host, text):
        found = NAMED.fullmatch(rows.shown(text)[0].strip())
        if found and good_windows_folder(found.group(1), names[host]):
            copied[host] = found.group(1)

    logins = {host: ssh.Login(["ssh", "-n", "-o", "BatchMode=yes", *options[host], "--", host,
                               dialect_of[host].make_folder(names[host])], on_line=functools.partial(named, host))
              for host in hosts}
    ssh.run_all(list(logins.values()), COPY_SECONDS)
    failed = failures(logins)
    for host, login in logins.items():
        if host not in failed and host not in copied:
            failed[host] = "the host named its folder in a way the lab will not use: %r" % printable(
                login.text("out").strip()[-80:])
    return failed


def failures(logins):
    """By host, why its login failed, with a hint, where it did."""
    whys = {host: login.why(COPY_SECONDS) for host, login in logins.items()}
    return {host: messages.hint(why) for host, why in whys.items() if why}


def sftp_path(folder):
    """The path Windows' sftp server takes for the probe in a folder."""
    return "/" + folder.replace("\\", "/") + "/mcprobe.exe"


def copy_windows(hosts, dialect_of, options, exe, copied):
    """Copies the Windows build to each host, into a folder of its own
    (copied: host → folder); gives, by host, why a copy failed."""
    if not SFTP_SAFE.fullmatch(exe):
        return {host: "sftp cannot be given the path %r: give --dist a plainer one" % printable(exe)
                for host in hosts}
    failed = make_folders(hosts, dialect_of, options, copied)
    logins = {host: ssh.Login(["sftp", "-q", "-b", "-", "-o", "BatchMode=yes", *options[host], "--", host],
                              data=io.BytesIO(b'put "%s" "%s"\n' % (exe.encode(), sftp_path(copied[host]).encode())))
              for host in hosts if host not in failed}
    ssh.run_all(list(logins.values()), COPY_SECONDS)
    failed.update(failures(logins))
    return failed


def prepare_windows(hosts, dialect_of, options, answers, command, dist, copied):
    """What each Windows host that passed the preflight runs, as prepare
    gives it for POSIX hosts."""
    _, arguments, _ = split_command(command, False)
    exe = windows_artefact(dist)
    plans, jobs = {}, []
    for host in hosts:
        found, machine = read_answer(answers.get(host, ""))
        if found is None:
            plans[host] = ("failed", "the host's answer to the preflight was not understood")
        elif found:
            plans[host] = ("run", command)
        elif machine not in WINDOWS_MACHINES or not exe:
            plans[host] = ("uncovered", uncovered_windows(machine, dist, exe))
        else:
            jobs.append(host)
    failed = copy_windows(jobs, dialect_of, options, exe, copied) if jobs else {}
    for host in jobs:
        if host in failed:
            plans[host] = ("failed", "the copy failed: " + failed[host])
            continue
        try:
            plans[host] = ("run", dialect_of[host].run_copy(copied[host], arguments))
        except ValueError as e:
            plans[host] = ("failed", str(e))
    return plans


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


def prepare(hosts, options, answers, command, sudo, dist, copied):
    """What each host that passed the preflight runs: by host, ("run",
    remote command), ("uncovered", why) or ("failed", why). The copies
    made go into copied (host → folder), for remove_all."""
    program, arguments, sudo = split_command(command, sudo)
    files = artefacts(dist)
    plans, jobs = {}, {}
    for host in hosts:
        found, machine = read_answer(answers.get(host, ""))
        if found is None:
            plans[host] = ("failed", "the host's answer to the preflight was not understood")
        elif found:
            plans[host] = ("run", run_own(program, arguments) if sudo else command)
        elif not MACHINE.fullmatch(machine) or not choose(files, machine):
            plans[host] = ("uncovered", uncovered(machine, dist, files))
        else:
            jobs[host] = choose(files, machine)
    failed = copy_all(jobs, options, copied) if jobs else {}
    for host in jobs:
        if host in failed:
            plans[host] = ("failed", "the copy failed: " + failed[host])
        else:
            plans[host] = ("run", run_copy(copied[host], arguments, sudo))
    return plans
