"""Real hosts over SSH: host names checked and passed to ssh as data, the
defaults that keep a dead host from hanging a pane, a check of every host
before any pane opens, and the command that learns a host's own address
before its probe starts.

ssh does all the reaching, with the user's own configuration, keys, agent
and jump hosts.
"""

import re
import shlex
import subprocess
import threading

from netlab import mesh

# Set unless the user's options or ssh configuration set their own.
DEFAULTS = (("connecttimeout", "ConnectTimeout=10"),
            ("serveraliveinterval", "ServerAliveInterval=5"),
            ("serveralivecountmax", "ServerAliveCountMax=3"))

# Run on the host before its probe: the address the probe will greet from,
# found as the probe finds it (the first hosts-file address of the host's
# name that the host holds, else the source of the route to the group), else
# the address ssh reached. It prints one line that starts with the lab's
# marker; a host without ip(8) or awk falls through to the last. It is one
# line with no '!', as csh, which may be the login shell, takes only that.
ADDRESS = "; ".join([
    "n=$(hostname 2>/dev/null)",
    "held=$(ip -4 -o addr show 2>/dev/null | awk '{ split($4, a, \"/\"); print a[1] }')",
    "a= how=",
    "for x in $(awk -v n=\"$n\" '{ sub(/#.*/, \"\") } NF < 2 || $1 ~ /:/ || $1 ~ /^127[.]/ { next } "
    "{ for (i = 2; i <= NF; i++) if (tolower($i) == tolower(n)) { print $1; break } }' /etc/hosts 2>/dev/null); "
    "do for h in $held; do if [ \"$h\" = \"$x\" ]; then a=$x how=\"(its hosts file)\"; break 2; fi; done; done",
    "if [ -z \"$a\" ]; then a=$(ip -4 route get 234.5.6.7 2>/dev/null | sed -n 's/.* src \\([0-9.]*\\).*/\\1/p' "
    "| head -n 1); how=\"(the route to the group)\"; fi",
    "if [ -z \"$a\" ]; then set -- $SSH_CONNECTION; a=${3:-} how=\"(the address ssh reached)\"; fi",
    "printf '\\033[0mmcprobe-lab: own address %s %s\\n' \"${a:-?}\" \"$how\"",
])

# A login that connects but then hangs (a directory that does not answer,
# say) is given this long.
CHECK_SECONDS = 30


def bad_host(host):
    """Why a host argument cannot go to ssh, or None."""
    if not host:
        return "an empty host"
    if host.startswith("-"):
        return "a host cannot start with '-' (ssh would take it for an option): %r" % host
    if any(ch.isspace() or not ch.isprintable() for ch in host):
        return "a host cannot hold spaces or control characters: %r" % host
    return None


def read_hosts(lines):
    """Hosts from a file: one a line, with # comments."""
    hosts = []
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if line:
            hosts.append(line)
    return hosts


def options_for(host, user_options, accept_new):
    """The -o options for a host: the user's, then the lab's defaults where
    neither they nor the user's configuration set a value."""
    words = [word for option in user_options for word in ("-o", option)]
    if accept_new:
        words += ["-o", "StrictHostKeyChecking=accept-new"]
    given = {re.split(r"[=\s]", option.strip(), 1)[0].lower() for option in user_options}
    # What the configuration sets shows against ssh with none; ssh's own
    # defaults follow from the options (BatchMode brings a keepalive of
    # 300 s), so they show the same in both.
    configured, bare = effective(words, host), effective(["-F", "/dev/null"] + words, host)
    for key, default in DEFAULTS:
        if key not in given and configured.get(key) == bare.get(key):
            words += ["-o", default]
    return words


def effective(words, host):
    shown = subprocess.run(["ssh", "-G", *words, "--", host], capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in shown.stdout.splitlines() if " " in line)


def said(stderr):
    """ssh's last message, with the one before it: the last alone often
    leaves out why ("Connection timed out during banner exchange" comes
    before "Connection to HOST port 22 timed out", the key that is not known
    before "Host key verification failed."). Warnings and their banners are
    left out."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    if len(lines) > 1 and not lines[-2].startswith(("Warning:", "@")):
        return "; ".join(lines[-2:])
    return lines[-1] if lines else ""


def on_all(hosts, options, remote, seconds=CHECK_SECONDS):
    """Runs a command on every host at once, without a prompt: remote(host)
    gives each host's. Gives, by host, what it printed, and ssh's message
    where it failed."""
    printed, failed = {}, {}

    def one(host):
        try:
            done = subprocess.run(["ssh", "-n", "-o", "BatchMode=yes", *options[host], "--", host, remote(host)],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds)
        except subprocess.TimeoutExpired:
            failed[host] = "no answer in %d s" % seconds
            return
        if done.returncode != 0:
            failed[host] = said(done.stderr) or "ssh ended with status %d" % done.returncode
        else:
            printed[host] = done.stdout
    threads = [threading.Thread(target=one, args=(host,)) for host in hosts]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return printed, failed


def check_all(hosts, options, remote="true", answers=None):
    """Logs in to every host at once to run remote there; gives, by host,
    ssh's message, with a hint, where it failed. What each host printed
    goes into answers, if given."""
    printed, failed = on_all(hosts, options, lambda host: remote)
    if answers is not None:
        answers.update(printed)
    return {host: mesh.hint(why) for host, why in failed.items()}


def pane_argv(host, options, command, log):
    """The pane's ssh: a terminal for the probe, ssh's own messages to the
    log (the pane shows them when ssh ends), the address first."""
    remote = "sh -c %s; %s" % (shlex.quote(ADDRESS), command)
    return ["ssh", "-t", "-E", log, *options, "--", host, remote]
