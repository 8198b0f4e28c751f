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
`end 3` ends h3's probe by its key, with status 0. With no probe on h3's
PATH, --copy puts the Windows build there with sftp (sshd's sftp server
sees the prefix's drive C as /C:, as on Windows), the mesh is full, and no
folder of the lab's is left under h3's %TEMP%.
"""

import glob
import os
import shlex
import shutil
import subprocess

import lab
from netlab.sim import wine
from runs import CYCLES, log_of, over_ssh
import sshd

# sshd's /run is its own, but the guard before Wine looks its host's
# namespace up there: the namespaces' folder is moved into it, by way of a
# folder beside the sshd's configuration.
SSHD = ('mkdir -p "$1.netns" && mount --rbind /run/netns "$1.netns" && mount -t tmpfs tmpfs /run && '
        'mkdir /run/sshd /run/netns && mount --move "$1.netns" /run/netns && mount --bind "$2" /etc/passwd && '
        'exec /usr/sbin/sshd -D -e -f "$1"')
SFTP = "Subsystem sftp /usr/lib/openssh/sftp-server\n"
LINUX_SHELL = """#!/bin/sh
PATH=%s:$PATH exec /bin/sh "$@"
"""
# A command line becomes a batch file, whose loop variables take two '%'.
# sftp's server, which Windows' sshd runs for its own sftp, sees the Wine
# prefix's drive C as /C:, as Windows' does: it runs in a root of its own,
# made of the host's folders and that drive.
CMD_SHELL = """#!/bin/sh
[ "$1" = -c ] || exit 1
if [ "$2" = /usr/lib/openssh/sftp-server ]; then
    exec unshare -m sh -c 'for d in usr etc dev; do mount --rbind "/$d" "$1/$d" || exit 1; done
        mount --bind "$2" "$1/C:" && exec chroot "$1" /usr/lib/openssh/sftp-server' sh %(root)s %(drive)s
fi
d=$(mktemp -d -p %(folder)s) || exit 1
printf '@echo off\\r\\n%%s\\r\\n' "$(printf '%%s' "$2" | sed 's/%%a/%%%%a/g; s/%%~/%%%%~/g')" > "$d/c.cmd"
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


def sftp_root(folder):
    """The root that sftp's server runs in: the host's folders are mounted
    on these, and drive C on C:."""
    root = os.path.join(folder, "sftp_root")
    for name in ("usr", "etc", "dev", "C:"):
        os.makedirs(os.path.join(root, name))
    for name in ("bin", "lib", "lib64"):
        os.symlink("usr/" + name, os.path.join(root, name))
    return root


def leftovers(prefix):
    return glob.glob(os.path.join(prefix.drive, "**", "mcprobe-lab.*"), recursive=True)


def test():
    exe = lab.windows_program("mcprobe.exe")
    name = "wssh%d" % os.getpid()
    with lab.Lab() as net, sshd.sshd_fleet(net, 0) as fleet:
        linux = [net.add_host(), net.add_host()]
        windows = net.add_host()
        client = net.add_host()
        folder = fleet.folder
        bin_folder = os.path.join(folder, "bin")
        os.mkdir(bin_folder)
        shell_file(bin_folder, "mcprobe", "#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(lab.probe_command()))
        path = shell_file(folder, "linux_shell", LINUX_SHELL % shlex.quote(bin_folder))
        linux_passwd = sshd.passwd_for_root(folder, "passwd_linux", shell=path)
        prefix = lab.Wine(windows)
        prefix.ready()
        # The cmd.exe host's PATH has the Windows build until --copy's turn.
        windows_bin = os.path.join(folder, "windows_bin")
        os.mkdir(windows_bin)
        shutil.copy(exe, windows_bin)
        dist = os.path.join(folder, "dist")
        os.mkdir(dist)
        shutil.copy(exe, os.path.join(dist, "mcprobe-1.0.0.exe"))
        path = shell_file(folder, "cmd_shell", CMD_SHELL % {
            "folder": shlex.quote(windows.etc), "guard": shlex.quote(wine.GUARD), "netns": shlex.quote(windows.netns),
            "env": shlex.join(prefix.env), "path": shlex.quote(windows_path(windows_bin)),
            "root": shlex.quote(sftp_root(folder)), "drive": shlex.quote(prefix.drive)})
        windows_passwd = sshd.passwd_for_root(folder, "passwd_windows", shell=path)
        for host in linux:
            fleet.start(host, passwd=linux_passwd, config=SFTP, command=SSHD)
        fleet.start(windows, passwd=windows_passwd, config=SFTP, command=SSHD)
        targets = ["root@" + host.address for host in linux + [windows]]
        try:
            run = over_ssh(client, name, folder, "--command", "mcprobe", "--verdict", str(CYCLES), "--json",
                           "--ssh", *targets)
            status = run.finish(120)
            assert status == 0 and "full mesh" in run.doc["verdict"], "exit %d\n%s" % (status, run)
            assert run.host(targets[2])["address"] == windows.address, run
            assert [run.host(t)["windows"] for t in targets] == [False, False, True], run
            print("full mesh with a cmd.exe host: %.1f s after the launch" % run.seconds)

            refused = over_ssh(client, name + "s", folder, "--command", "mcprobe", "--sudo", "--verdict", str(CYCLES),
                               "--json", "--ssh", *targets)
            refused.finish(120)
            assert "on Windows, log in to an elevated (administrator) session" in refused.err, refused

            logs = os.path.join(folder, "logs")
            run = over_ssh(client, name + "k", folder, "--command", "mcprobe", "--log", logs, "--ssh", *targets,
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
            run = over_ssh(client, name + "f", folder, "--command", "mcprobe", "--verdict", str(CYCLES), "--json",
                           "--ssh", *targets)
            status = run.finish(120)
            assert status == 1 and "sends fail: " + targets[2] in run.doc["verdict"], "exit %d\n%s" % (status, run)
            print("a cmd.exe host that cannot send: %r" % run.doc["verdict"])
            lab.run(*windows.argv("nft", "delete table ip ws"))

            # Without a probe of its own, the cmd.exe host gets the copy
            # for the run, in a folder of its own that goes with it.
            os.remove(os.path.join(windows_bin, "mcprobe.exe"))
            run = over_ssh(client, name + "c", folder, "--command", "mcprobe", "--copy", "--dist", dist,
                           "--verdict", str(CYCLES), "--json", "--ssh", *targets)
            status = run.finish(150)
            assert status == 0 and "full mesh" in run.doc["verdict"], "exit %d\n%s" % (status, run)
            assert "copied the probe to 1 of 3 hosts" in run.err, run
            assert not leftovers(prefix), leftovers(prefix)
            print("--copy to a cmd.exe host: full mesh, %.1f s after the launch, nothing left" % run.seconds)
        finally:
            prefix.stop()


if __name__ == "__main__":
    lab.require_lab("wine", "tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss", "nft")
    lab.main(test)
