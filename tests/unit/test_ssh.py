"""The SSH side's own rules, without a network: which host arguments reach
ssh, how a hosts file reads, and which of the lab's defaults ssh gets (ssh
itself is asked, with -G, which connects nowhere)."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import lab
from netlab.base import messages
from netlab.base.errors import Hung
from netlab.base.probe import Traffic
from netlab.reach import dialects, ssh, ssh_transport
from netlab.reach.logins import Login, run_all
from netlab.screen import window


def test_host_arguments():
    cases = [("hosta", True), ("admin@10.0.0.1", True), ("#(touch x)", False), ("-oProxyCommand=touch x", False),
             ("-p", False), ("", False), ("a b", False), ("a\nb", False), ("a\x1b]0;x", False)]
    for host, fine in cases:
        assert (ssh.bad_host(host) is None) == fine, (host, ssh.bad_host(host))
    argv = ssh.pane_argv("hosta", ["-o", "ConnectTimeout=10"], dialects.pane_command(dialects.POSIX, "sudo mcprobe"),
                         "/tmp/log")
    assert argv[argv.index("--") + 1] == "hosta" and argv[-1].endswith("; sudo mcprobe"), argv
    # A pane's title is a tmux format, and an argument that ends in ';'
    # ends a tmux command.
    for text, shown in (("#(touch x)", "##(touch x)"), ("a;", "a; "), ("h\x1b[2J", "h?[2J")):
        assert window.title(text) == shown, (text, window.title(text))


def test_hosts_file():
    lines = ["# the branch offices\n", "site-a\n", "  admin@site-b   # the old one\n", "\n", "#(touch x)\n"]
    assert ssh.read_hosts(lines) == ["site-a", "admin@site-b"]


def test_hints_by_what_ssh_said():
    # (the host, what ssh said, the keys it offered where known, words the
    # line must hold, words it must not)
    denied = "root@h5: Permission denied (publickey)."
    cases = [("root@h5", denied, ["/root/.ssh/lab_key"], ["refused the key offered (/root/.ssh/lab_key)",
                                                          "authorized_keys"], ["ssh-agent", "root@h5"]),
             ("h5", denied, [], ["no key was offered", "ssh-agent", "IdentityFile"], ["authorized_keys", "h5:"]),
             ("root@h5", denied, None, ["authorized_keys", "ssh-agent"], ["root@h5"]),
             ("h6", "ssh: connect to host h6 port 22: Connection refused", None, ["no sshd listens there"], [])]
    for host, message, keys, words, absent in cases:
        said = messages.hint(messages.without_host(host, message), keys)
        assert all(w in said for w in words) and not any(w in said for w in absent), (host, keys, said)
    # A login's escapes are text by the time the lab shows ssh's message.
    assert ssh.said("\x1b]0;owned\x07\x1b[2Jroot@h5: Permission denied (publickey).\n") == \
        "?]0;owned??[2Jroot@h5: Permission denied (publickey)."


def test_defaults_unless_the_user_sets_them():
    if shutil.which("ssh") is None:
        print("SKIPPED: needs ssh")
        sys.exit(77)
    # BatchMode makes ssh keep a connection alive every 300 s of its own
    # accord: that is not the user's choice, and the lab's 5 s still go in.
    words = ssh.options_for("host.invalid", ["BatchMode=yes"], False)
    for default in ("ConnectTimeout=10", "ServerAliveInterval=5", "ServerAliveCountMax=3"):
        assert default in words, words
    words = ssh.options_for("host.invalid", ["ServerAliveInterval 60", "connecttimeout=3"], True)
    assert "ServerAliveInterval=5" not in words and "ConnectTimeout=10" not in words, words
    assert "StrictHostKeyChecking=accept-new" in words and "ServerAliveCountMax=3" in words, words

    # Each host's logins share a master of its own in the lab's folder,
    # unless the user says how to share.
    hosts = ["a.invalid", "b.invalid"]
    options = ssh.options_all(hosts, ["BatchMode=yes"], False, "/run/x/masters")
    assert ssh.masters_of(options) == {"a.invalid": "/run/x/masters/0", "b.invalid": "/run/x/masters/1"}, options
    assert "ControlMaster=auto" in options["a.invalid"], options
    for given in (["ControlMaster=no"], ["controlpath /tmp/%C"]):
        assert ssh.masters_of(ssh.options_all(hosts, given, False, "/run/x/masters")) == {}, given
    # A socket's path is short, and a master's is not shortened: too long,
    # no master.
    assert ssh.masters_of(ssh.options_all(hosts, [], False, "/tmp/" + "x" * 100)) == {}


def test_handshakes_bounded():
    # Local programs stand in for ssh. Each notes its start and its end;
    # the last two make their master's socket at once, and then hold on:
    # a login whose master is up is past its handshake.
    with tempfile.TemporaryDirectory() as folder:
        notes = os.path.join(folder, "notes")

        def login(index, master=None):
            make = "touch %s; " % master if master else ""
            return Login(["sh", "-c", "echo start >> %s; %ssleep 0.3; echo end >> %s; %s" % (
                notes, make, notes, "sleep 1" if master else "")], master=master)
        logins = [login(i) for i in range(6)] + [login(i, os.path.join(folder, "m%d" % i)) for i in range(2)]
        started = time.monotonic()
        run_all(logins, 10, width=2)
        with open(notes) as f:
            lines = f.read().split()
        running = [lines[:i].count("start") - lines[:i].count("end") for i in range(len(lines) + 1)]
        assert max(running) == 2 and all(login.status == 0 for login in logins), (lines, running)
        assert time.monotonic() - started < 10, "the masters' logins held their places"
        # Without a width, all at once.
        logins = [login(i) for i in range(5)]
        run_all(logins, 10)
        assert all(login.status == 0 for login in logins), [login.status for login in logins]


def test_each_login_told_as_it_ends_and_stopped():
    # The quick one is told of first, while the slow one still runs; once
    # stop is set, the slow one is killed and the waiting one never starts.
    stop = threading.Event()
    ended = []

    def on_end(login):
        ended.append(login.argv[-1])
        stop.set()
    logins = [Login(["sleep", "60"]), Login(["true", "quick"]), Login(["sleep", "61"])]
    started = time.monotonic()
    run_all(logins, 120, width=2, on_end=on_end, stop=stop)
    assert ended == ["quick"], ended
    assert logins[0].proc.poll() is not None and logins[2].proc is None, logins
    assert time.monotonic() - started < 60, "the stopped login ran on"


def test_tmux_that_hangs_fails():
    if shutil.which("tmux") is None:
        print("SKIPPED: needs tmux")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as folder:
        server = window.Server("sshang%d" % os.getpid(), folder)
        server("new-session", "-d", "-s", "lab", "sleep 60")
        server.pid = int(server("display-message", "-p", "#{pid}").stdout)
        os.kill(server.pid, signal.SIGSTOP)
        window.TMUX_SECONDS, kept = 1, window.TMUX_SECONDS
        try:
            try:
                server("pipe-pane", "-O", "-t", "lab", "cat > /dev/null")
                raise AssertionError("a stopped tmux server answered")
            except Hung as e:
                assert "file descriptors" in str(e), e
            # Once hung, the calls that may fail do so at once: the lab's
            # way out presses a key in every pane.
            before = time.monotonic()
            assert server("send-keys", "-t", "lab", "q", check=False).returncode != 0
            assert time.monotonic() - before < 0.5, "a call after the hang waited again"
            server.kill()
            lab.within(5, "the hung server to end", lambda: not lab.alive(server.pid))
        finally:
            window.TMUX_SECONDS = kept
            if lab.alive(server.pid):
                os.kill(server.pid, signal.SIGKILL)


def test_open_files_limit():
    # A child of its own, whose limits the test may lower.
    script = """import resource, sys
from netlab import cli
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 1024))
for hosts in map(int, sys.argv[1:]):
    cli.raise_open_files(hosts)
    print(resource.getrlimit(resource.RLIMIT_NOFILE)[0], flush=True)
"""
    done = subprocess.run([sys.executable, "-c", script, "10", "200", "1000"], capture_output=True, text=True)
    assert done.stdout.split() == ["256", "864", "1024"], done
    assert "1000 hosts need about 4064 open files" in done.stderr and "ulimit -Hn" in done.stderr, done.stderr
    assert done.stderr.count("mcprobe-lab:") == 1, done.stderr


# Payloads that a shell would read as code, or that a careless quote would
# cut: each must reach mcgroup-probe as its one argument, byte for byte.
HOSTILE = ["it's", "$(touch pwned)", "`touch pwned`", "a; touch pwned", 'say "hi"', "%PATH%", "two\nlines",
           "tab\there", "ends in \\", "\\\"", "!$HOME", "a {b} [c] *", "\u00e9t\u00e9 \u2019q\u2019"]
# Prints its arguments, one JSON list, in place of the probe.
ARGV = "import json, sys; print(json.dumps(sys.argv[1:]))"


def test_hostile_payloads_reach_the_probe_as_data():
    # POSIX: the line runs in real shells, with a program that only prints
    # its arguments. (cwd is a fresh folder, where `touch pwned` would
    # show.)
    with tempfile.TemporaryDirectory(prefix="fl-quote-") as folder:
        command = "%s -c %s" % (sys.executable, shlex.quote(ARGV))
        for shell in ("dash", "bash"):
            for payload in HOSTILE:
                line = dialects.program_line(dialects.POSIX, command, ["--payload", payload])
                done = subprocess.run([shell, "-c", line], capture_output=True, text=True, cwd=folder)
                assert json.loads(done.stdout) == ["--payload", payload], (shell, payload, line, done)
        assert os.listdir(folder) == [], os.listdir(folder)
    # PowerShell: the program's command line, whole, in one single-quoted
    # literal; cmd.exe: double quotes, or a refusal. (The C runtime reads
    # \\\" as a backslash and a quote, and backslashes before a closing
    # quote are doubled.)
    powershell, cmd = dialects.DIALECTS["powershell"], dialects.DIALECTS["cmd"]
    cases = [("it's", """'"--payload" "it''s"'""", '"--payload" "it\'s"'),
             ("$(touch pwned)", """'"--payload" "$(touch pwned)"'""", '"--payload" "$(touch pwned)"'),
             ("`touch pwned`", """'"--payload" "`touch pwned`"'""", None),
             ('say "hi"', """'"--payload" "say \\"hi\\""'""", None),
             ("%PATH%", """'"--payload" "%PATH%"'""", None),
             ("two\nlines", None, None),
             ("ends in \\", """'"--payload" "ends in \\\\"'""", '"--payload" "ends in \\\\"'),
             ("x\u2019; Stop-Computer; \u2018", """'"--payload" "x\u2019\u2019; Stop-Computer; \u2018\u2018"'""",
              None)]
    for payload, literal, words in cases:
        for dialect, want in ((powershell, literal), (cmd, words)):
            try:
                line = dialects.program_line(dialect, "C:\\Program Files\\mcgroup-probe.exe", ["--payload", payload])
            except ValueError as e:
                assert want is None and "cannot be given" in str(e), (dialect.name, payload, e)
                continue
            assert want is not None, (dialect.name, payload, line)
            if dialect is powershell:
                assert line == ("$p = Start-Process -FilePath 'C:\\Program Files\\mcgroup-probe.exe' -ArgumentList %s "
                                "-NoNewWindow -PassThru; $null = $p.Handle; $p.WaitForExit(); exit $p.ExitCode"
                                % want), (payload, line)
            else:
                assert line == '"C:\\Program Files\\mcgroup-probe.exe" ' + want, (payload, line)


def test_each_host_gets_the_traffic_and_every_source():
    traffic = Traffic("232.1.1.1", 5000, 1, 0.5, "it's", own=False)
    settings = ssh_transport.Settings(command="sudo /opt/mcgroup-probe", traffic=traffic, busy_ok=True,
                                      source_specific=True)
    transport = ssh_transport.Ssh(settings, ["a", "b", "c"])
    transport.dialects = {"a": dialects.POSIX, "b": dialects.DIALECTS["powershell"], "c": dialects.POSIX}
    # c's own address was not learned: it is no source, and runs nothing.
    transport.addresses = {"a": "198.18.0.1", "b": "198.18.0.2"}
    words = ["--group", "232.1.1.1", "--port", "5000", "--ttl", "1", "--interval", "0.5", "--payload", "it's",
             "--busy-ok", "--source", "198.18.0.1", "--source", "198.18.0.2"]
    posix = ssh_transport.Ssh(ssh_transport.Settings(command="/opt/mcgroup-probe", traffic=traffic, busy_ok=True,
                                                     source_specific=True), ["a", "b", "c"])
    posix.dialects, posix.addresses = transport.dialects, transport.addresses
    assert shlex.split(posix.probe_command("a")) == ["/opt/mcgroup-probe"] + words, posix.probe_command("a")
    assert "'it'\"'\"'s'" in transport.probe_command("a") and "sudo" in transport.probe_command("a")
    try:
        posix.probe_command("c")
    except ValueError as e:
        assert "could not learn its own address" in str(e), e
    else:
        raise AssertionError("a host of no known address was given a probe")
    assert posix.probe_command("b").startswith(
        "$p = Start-Process -FilePath '/opt/mcgroup-probe' -ArgumentList '\"--group\" \"232.1.1.1\" \"--port\" \"5000\"")
    # The pane of an IPv6 group prints the host's address of that family.
    pane = dialects.pane_command(dialects.POSIX, "mcgroup-probe", group="ff15::4242")
    assert "ip -6 route get ff15::4242" in pane and "mcprobe-lab: session" in pane, pane
    assert dialects.pane_command(dialects.POSIX, "x", group="239.1.2.3") == dialects.pane_command(dialects.POSIX, "x")


if __name__ == "__main__":
    lab.main_all(globals())
