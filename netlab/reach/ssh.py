"""Real hosts over SSH: host names checked and passed to ssh as data, the
defaults that keep a dead host from hanging a pane, a check of every host
before any pane opens, and the command that learns a host's own address
before its probe starts.

ssh does all the reaching, with the user's own configuration, keys, agent
and jump hosts.
"""

import collections
import os
import re
import selectors
import shutil
import signal
import subprocess
import time

from netlab.base.messages import hint, without_host
from netlab.base.text import printable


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


# How many ssh logins may be in their handshake at once, unless --ssh-rate
# says otherwise: a stock sshd starts to drop new connections at 10 that
# have not logged in yet (MaxStartups 10:30:100), and a bastion is one sshd
# for every host behind it.
RATE = 8
# The lab's own logins at once, at most, wherever they go.
AT_ONCE = 64
# ssh -G runs on this side only, but a configuration may run commands or
# look names up for it.
SHOW_WIDTH = 16
# The options that share a connection: where the user sets any, the lab
# sets none.
SHARING = {"controlmaster", "controlpath", "controlpersist"}
# A master the lab made ends this long after its last session, should the
# lab itself be killed before it ends them: the lab ends them at once.
PERSIST_SECONDS = 60
# The longest path a Unix socket takes, less the suffix ssh adds to a
# master's socket while it makes it.
SOCKET_PATH = 107 - 17


def options_for(host, user_options, accept_new):
    """The -o options for one host, as options_all gives them."""
    return options_all([host], user_options, accept_new)[host]


def options_all(hosts, user_options, accept_new, masters=None, shown=None):
    """The -o options for each host: the user's, then the lab's defaults
    where neither they nor the user's configuration set a value. With a
    folder for masters, each host's logins share one connection, made by
    the first. What ssh -G showed for each host goes into shown, if given."""
    words = [word for option in user_options for word in ("-o", option)]
    if accept_new:
        words += ["-o", "StrictHostKeyChecking=accept-new"]
    given = {re.split(r"[=\s]", option.strip(), 1)[0].lower() for option in user_options}
    # What the configuration sets shows against ssh with none; ssh's own
    # defaults follow from the options (BatchMode brings a keepalive of
    # 300 s), so they show the same in both, and the same for every host.
    bare = effective(["-F", "/dev/null"] + words, "mcprobe-lab.invalid")
    configured = effective_all(hosts, words)
    if shown is not None:
        shown.update(configured)
    options = {}
    for index, host in enumerate(hosts):
        values = dict(line.split(" ", 1) for line in configured[host].splitlines() if " " in line)
        extra = [word for key, default in DEFAULTS if key not in given and values.get(key) == bare.get(key)
                 for word in ("-o", default)]
        path = master_path(masters, index) if masters and not given & SHARING else None
        if path:
            extra += ["-o", "ControlMaster=auto", "-o", "ControlPath=" + path.replace("%", "%%"),
                      "-o", "ControlPersist=%d" % PERSIST_SECONDS]
        options[host] = words + extra
    return options


def master_path(folder, index):
    """Where a host's master listens, or None where ssh could not take the
    path."""
    path = os.path.join(folder, str(index))
    return path if len(path) <= SOCKET_PATH and re.fullmatch(r"[\w./%+-]+", path) else None


def masters_of(options):
    """The path of the master each host's options name, where they do."""
    found = {}
    for host, words in options.items():
        for word in words:
            if word.startswith("ControlPath="):
                found[host] = word[len("ControlPath="):].replace("%%", "%")
    return found


def make_masters(folder):
    """A folder for the masters, of this user's only: whoever can reach a
    master's socket logs in as the user."""
    path = os.path.join(folder, "masters")
    os.mkdir(path, 0o700)
    return path


def end_masters(folder):
    """Ends every master in the folder, then removes it."""
    if not os.path.isdir(folder):
        return
    logins = [Login(["ssh", "-F", "/dev/null", "-o", "ControlPath=" + os.path.join(folder, name).replace("%", "%%"),
                     "-O", "exit", "mcprobe-lab.invalid"]) for name in os.listdir(folder) if name.isdigit()]
    run_all(logins, 5, SHOW_WIDTH)
    shutil.rmtree(folder, ignore_errors=True)


def refused(user_options):
    """ssh's complaint about the user's options, or its configuration, for
    any host at all, or None. Such a fault fails every login: the run
    cannot go on."""
    words = [word for option in user_options for word in ("-o", option)]
    shown = subprocess.run(["ssh", "-G", *words, "--", "mcprobe-lab.invalid"], capture_output=True, text=True)
    return None if shown.returncode == 0 else said(shown.stderr) or "ssh -G failed"


def keys_offered(words, host, shown=None):
    """The keys ssh offers a host: the identity files it would try that
    exist, and the agent's, where it holds any. shown is what ssh -G
    showed for the host, where the lab has it."""
    if shown is None:
        shown = subprocess.run(["ssh", "-G", *words, "--", host], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL).stdout
    files = [os.path.expanduser(line.split(" ", 1)[1]) for line in shown.splitlines()
             if line.startswith("identityfile ")]
    keys = [path for path in files if os.path.isfile(path)]
    if os.environ.get("SSH_AUTH_SOCK"):
        listed = subprocess.run(["ssh-add", "-l"], capture_output=True, stdin=subprocess.DEVNULL)
        if listed.returncode == 0:
            keys.append("the agent's")
    return keys


def effective(words, host):
    shown = subprocess.run(["ssh", "-G", *words, "--", host], capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in shown.stdout.splitlines() if " " in line)


def effective_all(hosts, words):
    """What ssh -G shows for each host, a few at a time."""
    logins = {host: Login(["ssh", "-G", *words, "--", host]) for host in hosts}
    run_all(list(logins.values()), CHECK_SECONDS, SHOW_WIDTH)
    return {host: login.text("out") for host, login in logins.items()}


def said(stderr):
    """ssh's last message, with the one before it: the last alone often
    leaves out why ("Connection timed out during banner exchange" comes
    before "Connection to HOST port 22 timed out", the key that is not known
    before "Host key verification failed."). Warnings and their banners are
    left out."""
    lines = [printable(line.strip()) for line in stderr.splitlines() if line.strip()]
    if len(lines) > 1 and not lines[-2].startswith(("Warning:", "@")):
        return "; ".join(lines[-2:])
    return lines[-1] if lines else ""


# What the lab keeps of a login's output outside the panes: its end, where
# the answer and ssh's last words are. A login script may print without end.
TAIL = 64 * 1024
LINE = 4096
ENDING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class Login:
    """One ssh of the lab's own outside the panes, run by run_all: the file
    it sends on its standard input, if any, and the last TAIL bytes of each
    of its outputs. on_line sees each line of its standard output as it
    comes. status is its exit status, None where it did not end in time."""

    def __init__(self, argv, data=None, on_line=None, master=None, first_hop=None):
        self.argv, self.data, self.on_line = argv, data, on_line
        # The socket of the master it shares a connection through: once that
        # is there, its handshake is over. The sshd that takes its first
        # handshake, where the lab knows it: a bastion takes many.
        self.master, self.first_hop = master, first_hop
        self.proc = None
        self.deadline = None
        self.out, self.err = bytearray(), bytearray()
        self.partial = self.pending = b""
        self.status = None
        self.failure = None
        self.pipes = {}

    def start(self, selector, seconds):
        self.deadline = time.monotonic() + seconds
        try:
            # A session of its own, so that it and whatever it starts (a
            # ProxyCommand) end together, and only when the lab ends them.
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL if self.data is None else subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as e:
            self.failure = "could not start ssh: %s" % e.strerror
            return
        self.pipes = {self.proc.stdout: "out", self.proc.stderr: "err"}
        if self.data is not None:
            self.pipes[self.proc.stdin] = "in"
        for pipe, which in self.pipes.items():
            os.set_blocking(pipe.fileno(), False)
            selector.register(pipe, selectors.EVENT_WRITE if which == "in" else selectors.EVENT_READ, self)

    def ready(self, selector, pipe):
        if self.pipes[pipe] == "in":
            self.send(selector, pipe)
            return
        try:
            chunk = os.read(pipe.fileno(), 65536)
        except BlockingIOError:
            return
        if chunk:
            self.take(self.pipes[pipe], chunk)
        else:
            self.close(selector, pipe)

    def send(self, selector, pipe):
        if not self.pending:
            self.pending = self.data.read(65536)
        if not self.pending:
            self.close(selector, pipe)
            return
        try:
            self.pending = self.pending[os.write(pipe.fileno(), self.pending):]
        except BlockingIOError:
            pass
        except OSError:
            self.close(selector, pipe)

    def take(self, which, chunk):
        kept = self.out if which == "out" else self.err
        kept += chunk
        del kept[:-TAIL]
        if which == "out" and self.on_line:
            lines = (self.partial + chunk).split(b"\n")
            self.partial = lines.pop()[-LINE:]
            for line in lines:
                self.on_line(line.decode(errors="replace").rstrip("\r"))

    def close(self, selector, pipe):
        selector.unregister(pipe)
        del self.pipes[pipe]
        pipe.close()

    def finished(self, now):
        """Whether it ended, or its time ran out. It ends with its ssh: a
        ProxyCommand that a master keeps may hold its outputs open."""
        if self.proc is None:
            return True
        self.status = self.proc.poll()
        return self.status is not None or now >= self.deadline

    def connecting(self):
        """Whether it may still be in its handshake."""
        return self.master is None or not os.path.exists(self.master)

    def end(self, selector):
        """Kills the login where it still runs, and reads what it left."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        for pipe in list(self.pipes):
            while self.pipes[pipe] != "in":
                try:
                    chunk = os.read(pipe.fileno(), 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self.take(self.pipes[pipe], chunk)
            self.close(selector, pipe)

    def text(self, which):
        return (self.out if which == "out" else self.err).decode(errors="replace")

    def why(self, seconds):
        """Why it failed, in ssh's words where it said any, or None."""
        if self.failure:
            return self.failure
        if self.status is None:
            return "no answer in %d s" % seconds
        if self.status != 0:
            return said(self.text("err")) or "ssh ended with status %d" % self.status
        return None


def run_all(logins, seconds, width=None):
    """Runs the logins until each ends, each for at most seconds from its own
    start; with a width, no more than that many at once in their handshake
    with any one sshd (their first hop), and AT_ONCE in all. On every way
    out (a signal, an error) each one still running is killed, with
    whatever it started on this side."""
    selector = selectors.DefaultSelector()
    waiting, running = list(logins), []
    try:
        while waiting or running:
            now = time.monotonic()
            for login in [login for login in running if login.finished(now)]:
                running.remove(login)
                login.end(selector)
            busy = collections.Counter(login.first_hop for login in running if login.connecting())
            for login in list(waiting):
                if width and (sum(busy.values()) >= AT_ONCE or busy[login.first_hop] >= width):
                    continue
                waiting.remove(login)
                login.start(selector, seconds)
                running.append(login)
                busy[login.first_hop] += 1
            if not running:
                continue
            # A handshake ends with no output here, and an ssh without
            # pipes ends with none either: both are looked for often.
            timeout = max(0, min(login.deadline for login in running) - now)
            for key, _ in selector.select(min(timeout, 0.05)):
                key.data.ready(selector, key.fileobj)
    finally:
        # A second Ctrl+C must not cut the clean-up short: it waits until
        # every login has been ended.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
        try:
            for login in running:
                login.end(selector)
            selector.close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def first_hop(shown):
    """The sshd that takes a host's first handshake, from what ssh -G
    showed for it: its jump host's, its ProxyCommand's, or its own."""
    values = dict(line.split(" ", 1) for line in shown.splitlines() if " " in line)
    if values.get("proxyjump", "none") != "none":
        return "jump " + values["proxyjump"].split(",")[0]
    if values.get("proxycommand", "none") != "none":
        return "command " + values["proxycommand"]
    return "sshd %s %s" % (values.get("hostname"), values.get("port"))


def on_all(hosts, options, remote, seconds=CHECK_SECONDS, width=None, shown=None):
    """Runs a command on every host, without a prompt, width at most in
    their handshake with one sshd at once: remote(host) gives each host's.
    shown holds what ssh -G showed for each, where the lab has it. Gives,
    by host, the end of what it printed, and ssh's message where it
    failed."""
    masters, shown = masters_of(options), shown or {}
    logins = {host: Login(["ssh", "-n", "-o", "BatchMode=yes", *options[host], "--", host, remote(host)],
                          master=masters.get(host), first_hop=first_hop(shown.get(host, "")))
              for host in hosts}
    run_all(list(logins.values()), seconds, width)
    printed, failed = {}, {}
    for host, login in logins.items():
        why = login.why(seconds)
        if why:
            failed[host] = why
        else:
            printed[host] = login.text("out")
    return printed, failed


def check_all(hosts, options, remote="true", answers=None, width=RATE, shown=None):
    """Logs in to every host, width at most in their handshake with one
    sshd at once, to
    run remote there; gives, by host, ssh's message, with a hint, where it
    failed. What each host printed goes into answers, if given; shown holds
    what ssh -G showed for each, where the lab has it."""
    shown = shown or {}
    printed, failed = on_all(hosts, options, lambda host: remote, width=width, shown=shown)
    if answers is not None:
        answers.update(printed)
    return {host: hint(without_host(host, why), keys_offered(options[host], host, shown.get(host))
                       if "Permission denied" in why else None) for host, why in failed.items()}


# ssh puts the pane's terminal in raw mode, but a session through a master
# may print before its client has: the terminal would add a CR to those
# first lines alone, and the console take the lines after them, which have
# one CR fewer, for a payload's. So the terminal passes output as it is
# from the start (the pane's wrapper sets it back once ssh ends).
AS_IT_IS = 'stty -opost 2>/dev/null; exec "$@"'


def pane_argv(host, options, remote, log):
    """The pane's ssh: a terminal for the probe, ssh's own messages to the
    log (the pane shows them when ssh ends). remote is the command in the
    host's dialect, its own address first (dialects.pane_command)."""
    return ["sh", "-c", AS_IT_IS, "sh", "ssh", "-t", "-E", log, *options, "--", host, remote]
