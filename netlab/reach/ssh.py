"""Real hosts over SSH: host names checked and passed to ssh as data, the
defaults that keep a dead host from hanging a pane, a check of every host
that tells of each one as it ends, commands run on many hosts at once, and
files put on them with sftp.

ssh does all the reaching, with the user's own configuration, keys, agent
and jump hosts.
"""

import functools
import io
import os
import re
import shutil
import subprocess

from netlab.base.messages import hint, without_host
from netlab.base.text import printable
from netlab.reach.logins import Login, run_all, said


# Set unless the user's options or ssh configuration set their own.
DEFAULTS = (("connecttimeout", "ConnectTimeout=10"),
            ("serveraliveinterval", "ServerAliveInterval=5"),
            ("serveralivecountmax", "ServerAliveCountMax=3"))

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
    return port_mistake(host)


HOST = re.compile(r"(?:(.*)@)?(?:\[([^\]]+)\]|([^@]*?))(?::(\d+))?")


def split_host(host):
    """A host as the lab takes it, [user@]host[:port] (an IPv6 address with
    a port in brackets: [2001:db8::1]:2222), as (user, host, port); user and
    port None where not given. An IPv6 address without brackets has no
    port."""
    found = HOST.fullmatch(host)
    user, bracketed, name, port = found.groups()
    if name is not None and port is not None and ":" in name:
        # 2001:db8::1:2222 is an address, not a port.
        name, port = name + ":" + port, None
    return user, bracketed or name, int(port) if port else None


def port_mistake(host):
    """Why a host's port is none, or None: host:port takes a number, and
    an IPv6 address has more than one colon."""
    _, name, _ = split_host(host)
    return "no port number in %r" % printable(host) if name.count(":") == 1 else None


def destination(host):
    """ssh's destination for a host, and the options it needs: ssh takes
    no port in its destination, so it goes as -o Port."""
    user, name, port = split_host(host)
    return ((user + "@") if user is not None else "") + name, ["-o", "Port=%d" % port] if port else []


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
        options[host] = words + destination(host)[1] + extra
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
        shown = subprocess.run(["ssh", "-G", *words, *destination(host)[1], "--", destination(host)[0]],
                               capture_output=True, text=True,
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
    shown = subprocess.run(["ssh", "-G", *words, *destination(host)[1], "--", destination(host)[0]],
                           capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in shown.stdout.splitlines() if " " in line)


def effective_all(hosts, words):
    """What ssh -G shows for each host, a few at a time."""
    logins = {host: Login(["ssh", "-G", *words, *destination(host)[1], "--", destination(host)[0]]) for host in hosts}
    run_all(list(logins.values()), CHECK_SECONDS, SHOW_WIDTH)
    return {host: login.text("out") for host, login in logins.items()}


def first_hop(shown):
    """The sshd that takes a host's first handshake, from what ssh -G
    showed for it: its jump host's, its ProxyCommand's, or its own."""
    values = dict(line.split(" ", 1) for line in shown.splitlines() if " " in line)
    if values.get("proxyjump", "none") != "none":
        return "jump " + values["proxyjump"].split(",")[0]
    if values.get("proxycommand", "none") != "none":
        return "command " + values["proxycommand"]
    return "sshd %s %s" % (values.get("hostname"), values.get("port"))


def on_all(commands, options, seconds=CHECK_SECONDS, width=None, shown=None, data=None, on_line=None, on_end=None,
           stop=None):
    """Runs each host's command (commands: host → command) on every host,
    without a prompt, width at most in their handshake with one sshd at
    once. shown holds what ssh -G showed for each, where the lab has it;
    data, by host, the file a command reads on its standard input; on_line
    sees (host, line) for each line a host prints as it comes; on_end sees
    (host, printed, why) as each host's login ends; stop, an event, ends
    them all. Gives, by host, the end of what it printed, and ssh's message
    where it failed."""
    masters, shown, data = masters_of(options), shown or {}, data or {}
    logins = {host: Login(["ssh", *(() if host in data else ("-n",)), "-o", "BatchMode=yes", *options[host], "--",
                           destination(host)[0], remote], data=data.get(host),
                          on_line=functools.partial(on_line, host) if on_line else None,
                          master=masters.get(host), first_hop=first_hop(shown.get(host, "")))
              for host, remote in commands.items()}
    hosts = {login: host for host, login in logins.items()}
    ended_one = (lambda login: on_end(hosts[login], login.text("out"), login.why(seconds))) if on_end else None
    run_all(list(logins.values()), seconds, width, on_end=ended_one, stop=stop)
    return ended(logins, seconds)


def ended(logins, seconds):
    """By host, the end of what each login printed, and why each that
    failed did."""
    printed, failed = {}, {}
    for host, login in logins.items():
        why = login.why(seconds)
        if why:
            failed[host] = why
        else:
            printed[host] = login.text("out")
    return printed, failed


def check_all(hosts, options, remote="true", answers=None, width=RATE, shown=None, on_end=None, stop=None):
    """Logs in to every host, width at most in their handshake with one
    sshd at once, to run remote there; gives, by host, ssh's message, with
    a hint, where it failed. What each host printed goes into answers, if
    given; shown holds what ssh -G showed for each, where the lab has it.
    on_end sees (host, message or None) as each host's check ends, once
    its answer is in answers; stop, an event, ends them all."""
    shown, failed = shown or {}, {}

    def checked(host, printed, why):
        if why:
            failed[host] = hint(without_host(host, why), keys_offered(options[host], host, shown.get(host))
                                if "Permission denied" in why else None)
        elif answers is not None:
            answers[host] = printed
        if on_end:
            on_end(host, failed.get(host))
    on_all({host: remote for host in hosts}, options, width=width, shown=shown, on_end=checked, stop=stop)
    return failed


# What sftp's batch takes inside double quotes as it is.
SFTP_SAFE = re.compile(r"[A-Za-z0-9 _.,:=+@%~/()-]+")


def sftp_refuses(path):
    """Why sftp's batch cannot name a file of this side, or None."""
    return None if SFTP_SAFE.fullmatch(path) else "sftp cannot be given the path %r" % printable(path)


def sftp_path(path):
    """A host's path as sftp takes it: Windows' sftp server takes a drive's
    path as /C:/..."""
    if re.match(r"[A-Za-z]:\\", path):
        return "/" + path.replace("\\", "/")
    return path


def put_all(files, options, seconds, stop=None):
    """Puts each host's file (files: host → (path here, path there)) with
    sftp, on every host at once; gives, by host, why one failed."""
    logins = {host: Login(["sftp", "-q", "-b", "-", "-o", "BatchMode=yes", *options[host], "--", destination(host)[0]],
                          data=io.BytesIO(b'put "%s" "%s"\n' % (here.encode(), sftp_path(there).encode())))
              for host, (here, there) in files.items()}
    run_all(list(logins.values()), seconds, stop=stop)
    return ended(logins, seconds)[1]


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
    return ["sh", "-c", AS_IT_IS, "sh", "ssh", "-t", "-E", log, *options, "--", destination(host)[0], remote]
