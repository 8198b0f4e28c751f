"""Simulated Windows hosts: the Windows build of the probe under Wine on the
hosts chosen. One Wine prefix is prepared for the run and copied for each of
them; each host has its prefix and temporary folder of its own in its own
folder of the lab, and they go with the lab's folder.

Wine's server makes the sockets in its own network namespace, so every Wine
program of a host must start in that host's namespace, never in the
machine's own: the command each host runs checks that it is there, and
refuses to start the probe if it cannot tell."""

import os
import shutil
import subprocess

from netlab.base.errors import LabError

# A fresh prefix now and then fails to boot; a second try works.
BOOT_TRIES = 3

# The probe starts only where the host's own namespace is the one it runs
# in; a file it cannot read is a refusal. Wine's console breaks each line at
# the terminal's width as it finds it at the start, and draws the row again:
# a lab's panes are narrow, so it is told of a width that no line of the
# probe's reaches (a payload shown in full is under 450 columns). It does
# not follow the pane's later changes of size, but tmux applies a new pane's
# changes of size one after another, seconds late, and would undo it: Wine
# starts once the width has held for a second, and the width is set again
# for the first minute. Only a pane's own terminal is ever set: the prefix's
# boot runs with no terminal, never on the user's.
GUARD = """want=$(stat -L -c %d:%i "/run/netns/$1" 2>/dev/null) && here=$(stat -L -c %d:%i /proc/self/ns/net 2>/dev/null) \\
    && [ -n "$want" ] && [ "$want" = "$here" ] || {
    echo "mcprobe-lab: not in the network namespace of lab host $1: Wine is not started" >&2
    exit 1
}
shift
if tty=$(tty 2>/dev/null); then
    i=0 held=0
    while [ $held -lt 4 ] && [ $i -lt 60 ]; do
        case $(stty -F "$tty" size 2>/dev/null) in
        *" 500") held=$((held + 1)) ;;
        *) stty -F "$tty" cols 500 2>/dev/null; held=0 ;;
        esac
        sleep 0.25
        i=$((i + 1))
    done
    (i=0; while [ $i -lt 120 ]; do sleep 0.5; stty -F "$tty" cols 500 2>/dev/null; i=$((i + 1)); done) &
fi
exec "$@"
"""


def chosen(text, count, option="--windows"):
    """The hosts, by number from 1, that --windows (or another option)
    names: "all", or numbers and ranges with commas, "2,4-6"."""
    if text == "all":
        return set(range(1, count + 1))
    hosts = set()
    for item in text.split(","):
        first, _, last = item.partition("-")
        if not first.isdigit() or not (last or first).isdigit():
            raise ValueError("%s takes all, or host numbers and ranges such as 2,4-6: %r" % (option, item[:20]))
        low, high = int(first), int(last or first)
        if not 1 <= low <= high <= count:
            raise ValueError("%s: %s is not among hosts 1 to %d" % (option, item, count))
        hosts.update(range(low, high + 1))
    return hosts


def environment(folder):
    """Wine's settings for a prefix in the folder: no display, no debug
    output, and its server's sockets in a temporary folder of its own."""
    return ["env", "-u", "DISPLAY", "-u", "WINELOADER", "WINEDEBUG=-all", "WINEDLLOVERRIDES=winemenubuilder.exe=d",
            "TMPDIR=" + os.path.join(folder, "tmp"), "WINEPREFIX=" + os.path.join(folder, "wine")]


def guarded(host, *command):
    return host.argv("sh", "-c", GUARD, "sh", host.netns, *command)


def prepare(lab, host):
    """Boots the run's prefix once, on the first Windows host, and waits
    for its server to end, so that what it wrote is complete."""
    folder = os.path.join(lab.dir, "windows")
    os.makedirs(os.path.join(folder, "tmp"), mode=0o700)
    for _ in range(BOOT_TRIES):
        booted = subprocess.run(guarded(host, *environment(folder), "wineboot", "-i"), stdin=subprocess.DEVNULL,
                                capture_output=True)
        subprocess.run(guarded(host, *environment(folder), "wineserver", "-w"), stdin=subprocess.DEVNULL,
                       capture_output=True)
        if booted.returncode == 0:
            return folder
    raise LabError("Wine would not prepare a prefix: %s" % booted.stderr.decode("utf-8", "replace").strip()[-200:])


def copy_prefix(prepared, host):
    """The host's own prefix: its files linked to the prepared one's, which
    Wine only reads, but for the registry and the files at its top, which
    it writes."""
    folder = host.etc
    os.makedirs(os.path.join(folder, "tmp"), mode=0o700)
    prefix = os.path.join(folder, "wine")
    done = subprocess.run(["cp", "-al", os.path.join(prepared, "wine"), prefix], capture_output=True, text=True)
    if done.returncode != 0:
        raise LabError("cannot copy the Wine prefix: " + done.stderr.strip())
    for name in os.listdir(prefix):
        path = os.path.join(prefix, name)
        if os.path.isfile(path) and not os.path.islink(path):
            os.unlink(path)
            shutil.copy2(os.path.join(prepared, "wine", name), path)


def windows_hosts(lab, hosts, exe, options=None):
    """Makes the hosts Windows hosts; gives each one's command, by host.
    options(host): the program's options there (mcgroup-probe.exe's on
    the run's traffic), or None for the probe, which takes none."""
    if not hosts:
        return {}
    prepared = prepare(lab, hosts[0])
    commands = {}
    for host in hosts:
        copy_prefix(prepared, host)
        host.windows = True
        commands[host.index] = guarded(host, *environment(host.etc), "wine", exe, *(options(host) if options else ()))
    return commands
