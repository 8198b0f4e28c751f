"""The lab over SSH with a Windows host beside Linux ones, headless:

    h1, h2  sshd; root's login shell finds the probe on its PATH
    h3      sshd; root's login shell is Wine's cmd.exe (a small sh script
            that runs the command sshd gives it in cmd.exe, as Windows'
            own sshd does, inside the host's namespace only), which finds
            the Windows build on its PATH
    h4      runs scripts/lab --ssh root@h1 root@h2 root@h3

One --command, `mcprobe`, serves all three. The preflight takes h3 for a
cmd.exe host; with --verdict 3 --json the lab exits 0 with a full mesh, and
h3's own address is the one ssh reached; with h3's sends to the group
refused on h3 (its firewall drops them), the verdict says h3's sends fail.
--sudo is refused for h3 alone, with a line that says what to do, and
`end 3` ends h3's probe by its key, with status 0.
"""

import os
import shlex
import subprocess
import sys

import lab
from netlab import sshd, wine

sys.path.insert(0, os.path.join(lab.SOURCE, "tests", "real"))
from test_lab_ssh import CYCLES, Run, log_of  # noqa: E402

# sshd's /run is its own, but the guard before Wine looks its host's
# namespace up there: the namespaces' folder is moved into it.
SSHD = ('mkdir -p "$3" && mount --rbind /run/netns "$3" && mount -t tmpfs tmpfs /run && '
        'mkdir /run/sshd /run/netns && mount --move "$3" /run/netns && mount --bind "$2" /etc/passwd && '
        'exec /usr/sbin/sshd -D -e -f "$1"')
LINUX_SHELL = """#!/bin/sh
PATH=%s:$PATH exec /bin/sh "$@"
"""
# A command line becomes a batch file, whose loop variables take two '%'.
CMD_SHELL = """#!/bin/sh
[ "$1" = -c ] || exit 1
d=$(mktemp -d -p %(folder)s) || exit 1
printf '@echo off\\r\\n%%s\\r\\n' "$(printf '%%s' "$2" | sed 's/%%a/%%%%a/g')" > "$d/c.cmd"
sh -c %(guard)s sh %(netns)s %(env)s WINEPATH=%(path)s wine cmd.exe /c "Z:$(printf '%%s' "$d" | tr / '\\\\')\\\\c.cmd"
s=$?
rm -rf "$d"
exit $s
"""


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def shell_file(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def start_sshd(host, folder, passwd):
    config = os.path.join(folder, "sshd_%s" % host.name)
    with open(config, "w") as f:
        f.write(sshd.SSHD_CONFIG % {"address": host.address, "folder": folder, "authorized": "client_key.pub"})
    host.background("sh", "-c", SSHD, "sh", config, passwd, os.path.join(host.etc, "netns"),
                    stdout=subprocess.DEVNULL)
    sshd.wait_listening(host, "%s:22" % host.address)


def test():
    exe = lab.windows_program("mcprobe.exe")
    name = "wssh%d" % os.getpid()
    with lab.Lab() as net:
        linux = [net.add_host(), net.add_host()]
        windows = net.add_host()
        client = net.add_host()
        folder = sshd.key_folder(net)
        bin_folder = os.path.join(folder, "bin")
        os.mkdir(bin_folder)
        shell_file(bin_folder, "mcprobe", "#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(lab.probe_command()))
        path = shell_file(folder, "linux_shell", LINUX_SHELL % shlex.quote(bin_folder))
        linux_passwd = sshd.passwd_for_root(folder, "passwd_linux", shell=path)
        prefix = lab.Wine(windows)
        prefix.ready()
        path = shell_file(folder, "cmd_shell", CMD_SHELL % {
            "folder": shlex.quote(windows.etc), "guard": shlex.quote(wine.GUARD), "netns": shlex.quote(windows.netns),
            "env": shlex.join(prefix.env), "path": shlex.quote(windows_path(os.path.dirname(exe)))})
        windows_passwd = sshd.passwd_for_root(folder, "passwd_windows", shell=path)
        for host in linux:
            start_sshd(host, folder, linux_passwd)
        start_sshd(windows, folder, windows_passwd)
        targets = ["root@" + host.address for host in linux + [windows]]
        try:
            run = Run(client, name, folder, "--command", "mcprobe", "--verdict", str(CYCLES), "--json",
                      "--ssh", *targets)
            status = run.finish(120)
            assert status == 0 and "full mesh" in run.doc["verdict"], "exit %d\n%s" % (status, run)
            assert run.host(targets[2])["address"] == windows.address, run
            print("full mesh with a cmd.exe host: %.1f s after the launch" % run.seconds)

            refused = Run(client, name + "s", folder, "--command", "mcprobe", "--sudo", "--verdict", str(CYCLES),
                          "--json", "--ssh", *targets)
            refused.finish(120)
            assert "on Windows, log in to an elevated (administrator) session" in refused.err, refused

            logs = os.path.join(folder, "logs")
            run = Run(client, name + "k", folder, "--command", "mcprobe", "--log", logs, "--ssh", *targets,
                      stdin=subprocess.PIPE)
            lab.within(60, "h3's probe to send", lambda: "Multicast sent to group" in log_of(logs, 3), interval=0.2)
            run.proc.stdin.write(b"end 3\n")
            run.proc.stdin.flush()
            lab.within(20, "h3's probe to end", lambda: "mcprobe-lab: ended, status 0" in log_of(logs, 3),
                       interval=0.2)
            run.proc.stdin.write(b"quit\n")
            run.proc.stdin.flush()
            assert run.finish(30) == 0, run

            lab.run(*windows.argv("nft", "add table ip ws; add chain ip ws out { type filter hook output priority 0; }; "
                                  "add rule ip ws out ip daddr 224.0.0.0/4 drop"))
            run = Run(client, name + "f", folder, "--command", "mcprobe", "--verdict", str(CYCLES), "--json",
                      "--ssh", *targets)
            status = run.finish(120)
            assert status == 1 and "sends fail: " + targets[2] in run.doc["verdict"], "exit %d\n%s" % (status, run)
            print("a cmd.exe host that cannot send: %r" % run.doc["verdict"])
        finally:
            prefix.stop()
            for tag in ("", "s", "k", "f"):
                lab.run("tmux", "-L", lab.netlab.Names(name + tag).tmux_socket, "kill-server", check=False)


if __name__ == "__main__":
    lab.require_lab("wine", "tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss", "nft")
    lab.main(test)
