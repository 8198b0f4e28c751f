"""The lab over SSH, headless, where hosts fail in each way they can, all in
one run with --verdict 3 --json --log:

    h1, h2  sshd, root          the probe runs
    h3      sshd, root          its bridge port goes down once its probe runs
    h4      sshd, a user who is not root (uid 65534)
    h5      sshd, root          port 15 is held already, as by an earlier probe
    h6      nothing listens on port 22
    h7      its bridge port is down before the run
    h8      a listener on port 22 that takes the connection and says nothing
    h9      sshd that takes another key only
    h10     runs the lab

It exits 2 within 3 x 3.1 s + 20 s of its launch, with each failing host's
line saying why. Before it, a run of h1 and h2 without a verdict, where
h2's link goes down until its ssh gives up (its line names the connection)
and comes back while its old probe still runs there: `restart 2` ends that
probe and starts a new one that binds port 15. Then, with every name led to h1 and a --command that is
not there: names that tmux or a shell would run something for (over --ssh
and in a --hosts-file, where '#' starts a comment) reach ssh as data and
run nothing (ssh itself refuses them); --ssh given twice keeps both lists;
the hosts that log in show "not found"; and a name that ssh would take for
an option, or one with a space, is refused with exit 3.
"""

import os
import shutil
import subprocess
import sys

import lab
from runs import CYCLES, DEADLINE, addresses, greeting, log_of, over_ssh, processes
from sshd import sshd_fleet, wait_listening

# Takes connections on port 22 and never says a word.
SILENT = """import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 22))
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
"""
# Holds port 15, as a probe that still runs does.
HOLDER = """import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 15))
time.sleep(3600)
"""
USER = "mcpuser"
# What each failing host's line holds, by host number.
LINES = {3: ["no data", "went away"],
         4: ["no data", "10013", "sudo mcprobe", "capability"],
         5: ["no data", "10048", "earlier probe", "pkill -x mcprobe"],
         6: ["no data: ssh failed", "Connection refused", "no sshd listens there"],
         7: ["no data: ssh failed", "No route to host"],
         8: ["no data: ssh failed", "banner exchange"],
         9: ["no data: ssh failed", "Permission denied (publickey)", "IdentityFile"]}


def passwd_with_user(folder):
    """This machine's accounts and one more, not root, for h4's sshd, in a
    file of the folder."""
    path = os.path.join(folder, "passwd")
    with open("/etc/passwd") as f, open(path, "w") as out:
        out.write(f.read() + "%s:x:65534:65534:lab test:/:/bin/sh\n" % USER)
    return path


def faults(net, client, name, folder, hosts):
    logs = os.path.join(folder, "logs")
    targets = ["root@" + h.address for h in hosts]
    targets[3] = "%s@%s" % (USER, hosts[3].address)
    # The user who is not root must reach the probe: a copy beside the
    # keys, since the build may sit under a folder only root may enter.
    probe = os.path.join(folder, "mcprobe")
    shutil.copy(lab.probe_path(), probe)
    os.chmod(probe, 0o755)
    run = over_ssh(client, name, folder, "--command", lab.shlex.join(lab.emulator() + [probe]), "--verdict",
                   str(CYCLES), "--json", "--log", logs, "--ssh", *targets)
    cut = hosts[2]
    lab.within(30, "h3's probe to hear itself", lambda: greeting(cut.address) in log_of(logs, 3), interval=0.1)
    lab.run("ip", "-n", net.bridge, "link", "set", net.names.port(cut.index), "down")
    status = run.finish()
    assert status == 2, "exit %d\n%s" % (status, run)
    lines = {h["name"]: h["line"] for h in run.doc["hosts"]}
    print("faults: exit 2 %.1f s after the launch (JSON elapsed %s s)" % (run.seconds, run.doc["elapsed"]))
    for target in targets:
        print("  %s" % lines[target])
    for index, words in LINES.items():
        line = lines[targets[index - 1]]
        assert all(word in line for word in words), "h%d: %r" % (index, line)
    for target in targets[:2]:
        host = run.host(target)
        assert host["state"] != "no data", host
        assert {hosts[0].address, hosts[1].address} <= set(addresses(host["hears"])), host
    assert run.seconds < DEADLINE, "the verdict came %.1f s after the launch" % run.seconds


def dropped(net, client, name, folder, hosts):
    """h2's link taken down while the probes run, until its ssh gives up:
    its line names the connection, not the probe. Then, with the link up
    again and h2's old probe still running there (its sshd has not yet
    seen the connection go), `restart 2` ends that probe and starts one
    that binds its port and sends."""
    logs = os.path.join(folder, "logs-dropped")
    targets = ["root@" + h.address for h in hosts]
    # ssh gives up on a silent server within about two seconds.
    run = over_ssh(client, name, folder, "--ssh-option", "ServerAliveInterval=1", "--ssh-option",
                   "ServerAliveCountMax=2", "--command", lab.shlex.join(lab.probe_command()), "--log", logs,
                   "--ssh", *targets, stdin=subprocess.PIPE)
    for index in (1, 2):
        lab.within(30, "h%d's probe to send" % index, lambda: "Multicast sent to group" in log_of(logs, index),
                   interval=0.2)
    port = net.names.port(hosts[1].index)
    lab.run("ip", "-n", net.bridge, "link", "set", port, "down")
    lab.within(20, "h2's ssh to end", lambda: "mcprobe-lab: ended, status 255" in log_of(logs, 2), interval=0.2)
    shown = run.wait_for("matrix", lambda text: "status 255" in text)
    line = next(line for line in shown.split("\n") if "status 255" in line)
    print("dropped: " + line.strip())
    assert "its ssh connection ended, not its probe" in line, shown + log_of(logs, 2)[-600:]
    # With the link up, h2's sshd would get the close (or a reset) that the
    # client, whose ssh is gone, still owes the old connection, and end the
    # old probe before the restart comes (on a loaded machine, often): the
    # client keeps them from h2's sshd, so the old session stays half open.
    lab.run(*client.argv("nft", "add table ip quiet; add chain ip quiet out { type filter hook output priority 0; }; "
                         "add rule ip quiet out ip daddr %s tcp dport 22 tcp flags & (fin | rst) != 0 drop"
                         % hosts[1].address))
    lab.run("ip", "-n", net.bridge, "link", "set", port, "up")
    old = processes(hosts[1], [lab.probe_path()])
    assert old, "h2's old probe ended before the restart: the case is not tried"
    run.send("restart 2\n")
    after = lambda: log_of(logs, 2).split("mcprobe-lab: ended, status 255", 1)[1]  # noqa: E731
    lab.within(30, "h2's new probe to send", lambda: "Multicast sent to group" in after() or "10048" in after(),
               interval=0.2)
    assert "10048" not in after(), after()
    assert not set(old) & set(processes(hosts[1], [lab.probe_path()])), "h2's old probe still runs"
    run.send("quit\n")
    status = run.finish(30)
    assert status == 0, "exit %d\n%s" % (status, run)


def names(client, name, folder, first):
    """Host names with tmux formats and shell code in them, and --ssh twice;
    every name leads to h1, whose --command is not there."""
    touched = [os.path.join(folder, "touched%d" % i) for i in range(2)]
    # No space, so that the lab takes it; tmux's #() and a shell would
    # read ${IFS} as one.
    tmux_code = "#(touch${IFS}%s)" % touched[0]
    shell_code = "$(touch${IFS}%s)" % touched[1]
    hosts_file = os.path.join(folder, "hosts")
    with open(hosts_file, "w") as f:
        f.write("#(touch %s)\n%s\nc  # the last\n" % (touched[1], shell_code))
    run = over_ssh(client, name, folder, "--ssh-option", "HostName=" + first.address, "--ssh-option", "User=root",
                   "--command", os.path.join(folder, "mcprobe-not-here"), "--verdict", str(CYCLES), "--json",
                   "--ssh", tmux_code, "a", "--ssh", "b", "--hosts-file", hosts_file)
    status = run.finish()
    assert status == 2, "exit %d\n%s" % (status, run)
    print("names: exit 2 %.1f s after the launch" % run.seconds)
    for host in run.doc["hosts"]:
        print("  %s: %s" % (host["name"], host["line"]))
    # ssh itself refuses names with shell code in them.
    expected = [(tmux_code, "ssh failed"), ("a", "not found"), ("b", "not found"), (shell_code, "ssh failed"),
                ("c", "not found")]
    assert [h["name"] for h in run.doc["hosts"]] == [host for host, _ in expected], run
    for host, (_, words) in zip(run.doc["hosts"], expected):
        assert words in host["line"], host

    option = "-oProxyCommand=touch " + touched[0]
    with open(hosts_file, "w") as f:
        f.write(option + "\n")
    for args, words in ((["--ssh", option], "cannot start with '-'"), (["--ssh=" + option], "cannot start with '-'"),
                        (["--ssh", "a", "--hosts-file", hosts_file], "cannot start with '-'"),
                        (["--ssh", "#(touch %s)" % touched[0]], "cannot hold spaces")):
        refused = over_ssh(client, name, folder, "--verdict", str(CYCLES), *args)
        assert refused.finish() == 3 and words in refused.err, "%r: %s" % (args, refused)
    for path in touched:
        assert not os.path.exists(path), path + " was made"


def test():
    name = "sshf%d" % os.getpid()
    users = lambda host: passwd_with_user(host.lab.dir) if host.index == 4 else ""  # noqa: E731
    with lab.Lab() as net, sshd_fleet(net, 5, passwd=users) as fleet:
        hosts = fleet.hosts + [net.add_host() for _ in range(4)]
        client = net.add_host()
        folder = fleet.folder
        hosts[4].background(sys.executable, "-c", HOLDER, stdout=subprocess.DEVNULL)
        wait_listening(hosts[4], "0.0.0.0:15", "-lun")
        lab.run("ip", "-n", net.bridge, "link", "set", net.names.port(hosts[6].index), "down")
        hosts[7].background(sys.executable, "-c", SILENT, hosts[7].address, stdout=subprocess.DEVNULL)
        wait_listening(hosts[7], hosts[7].address + ":22")
        fleet.start(hosts[8], authorized="host_key.pub")
        dropped(net, client, name, folder, hosts[:2])
        faults(net, client, name, folder, hosts)
        names(client, name, folder, hosts[0])


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
