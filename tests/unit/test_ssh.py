"""The SSH side's own rules, without a network: which host arguments reach
ssh, how a hosts file reads, and which of the lab's defaults ssh gets (ssh
itself is asked, with -G, which connects nowhere)."""

import shutil
import sys

import lab
from netlab import ssh, window


def test_host_arguments():
    cases = [("hosta", True), ("admin@10.0.0.1", True), ("#(touch x)", False), ("-oProxyCommand=touch x", False),
             ("-p", False), ("", False), ("a b", False), ("a\nb", False), ("a\x1b]0;x", False)]
    for host, fine in cases:
        assert (ssh.bad_host(host) is None) == fine, (host, ssh.bad_host(host))
    argv = ssh.pane_argv("hosta", ["-o", "ConnectTimeout=10"], "sudo mcprobe", "/tmp/log")
    assert argv[argv.index("--") + 1] == "hosta" and argv[-1].endswith("; sudo mcprobe"), argv
    # A pane's title is a tmux format, and an argument that ends in ';'
    # ends a tmux command.
    for text, shown in (("#(touch x)", "##(touch x)"), ("a;", "a; "), ("h\x1b[2J", "h?[2J")):
        assert window.title(text) == shown, (text, window.title(text))


def test_hosts_file():
    lines = ["# the branch offices\n", "site-a\n", "  admin@site-b   # the old one\n", "\n", "#(touch x)\n"]
    assert ssh.read_hosts(lines) == ["site-a", "admin@site-b"]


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


if __name__ == "__main__":
    lab.main_all(globals())
