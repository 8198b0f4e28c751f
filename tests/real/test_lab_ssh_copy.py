"""The lab's --copy over SSH, headless, against real OpenSSH servers on test
hosts that share this file system, each session with a TMPDIR and a PATH
of its own:

    h1, h2  the probe is not on the PATH          a copy runs
    h3      its own probe on the PATH             it runs, and nothing is copied
    h4      not on the PATH; uname -m says riscv64, which the artefacts lack
    h5      runs the lab

The artefacts are a folder of the test's own: the probe under test, named
for this machine, and an older version that must not be taken.

- --copy --sudo on h1-h3: exit 0, a full mesh; while it runs, h1 and h2
  each hold one private folder with the copy, run through sudo, and h3
  runs its own through sudo; `restart 1` copies the probe to h1 again, as
  its session's trap took the first; afterwards no folder is left.
- --copy on h1 and h4: h4's pane and line say that no probe covers its
  machine, and it gives no data; h1's session is killed with its shell, so
  no trap runs, and the lab's own removal at its end leaves no folder.
"""

import filecmp
import os
import shutil
import signal
import subprocess

import lab
from runs import CYCLES, addresses as addresses_of, assert_nothing_left, copies, log_of, over_ssh, processes
from sshd import sshd_fleet

# A name no host has, so that only h3's PATH finds it.
PROGRAM = "mcprobe-lab-test-probe"
RISCV = "#!/bin/sh\necho riscv64\n"


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def full_mesh(client, name, folder, dist, hosts, tmps, own):
    logs = os.path.join(folder, "logs-mesh")
    targets = ["root@" + h.address for h in hosts[:3]]
    run = over_ssh(client, name, folder, "--copy", "--dist", dist, "--sudo", "--command", PROGRAM,
                   "--verdict", str(CYCLES), "--json", "--log", logs, "--ssh", *targets, stdin=subprocess.PIPE)
    for host, tmp in zip(hosts[:2], tmps):
        made = lab.within(30, "a copy on " + host.name, lambda: copies(tmp), interval=0.1)
        assert len(made) == 1, made
        assert os.stat(made[0]).st_mode & 0o777 == 0o700, oct(os.stat(made[0]).st_mode)
        # The folder comes first and the probe is written into it after: on
        # a loaded machine, a while after.
        copied = os.path.join(made[0], "mcprobe")
        lab.within(30, "the whole probe on " + host.name, lambda: os.path.exists(copied)
                   and filecmp.cmp(copied, lab.probe_path(), shallow=False), interval=0.1)
        command = ["sudo", "--", os.path.join(made[0], "mcprobe")]
        lab.within(30, "sudo on " + host.name, lambda: command in processes(host, ["sudo"]).values(), interval=0.1)
    # The session's trap takes h1's copy with its probe: restart 1 makes
    # another, and the verdict counts from there.
    first = copies(tmps[0])
    run.proc.stdin.write(b"restart 1\n")
    run.proc.stdin.flush()
    lab.within(30, "a new copy on h1", lambda: copies(tmps[0]) not in ([], first), interval=0.1)
    status = run.finish()
    assert status == 0, "exit %d\n%s" % (status, run)
    addresses = [h.address for h in hosts[:3]]
    for host in run.doc["hosts"]:
        assert sorted(addresses_of(host["hears"])) == sorted(addresses) and host["state"] == "ok", host
    assert "the host's own probe, sudo: " + own in log_of(logs, 3), log_of(logs, 3)
    assert "own probe" not in log_of(logs, 1) + log_of(logs, 2)
    assert "copied the probe to 2 of 3 hosts" in run.err, run
    print("copied, sudo: exit 0 %.1f s after the launch" % run.seconds)


def uncovered_and_killed(client, name, folder, dist, hosts, tmps):
    logs = os.path.join(folder, "logs-uncovered")
    first, riscv = hosts[0], hosts[3]
    run = over_ssh(client, name, folder, "--copy", "--dist", dist, "--command", PROGRAM, "--verdict", str(CYCLES),
                   "--json", "--log", logs, "--ssh", "root@" + first.address, "root@" + riscv.address)
    lab.within(30, "h1's probe to send", lambda: "Multicast sent to group" in log_of(logs, 1), interval=0.1)
    # The session's shell, with its trap, and the probe, all at once.
    folder_there = copies(tmps[0])[0]
    killed = processes(first, [folder_there])
    assert any(argv[-1:] == [os.path.join(folder_there, "mcprobe")] for argv in killed.values()), killed
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    status = run.finish()
    assert status == 2, "exit %d\n%s" % (status, run)
    line = run.host("root@" + riscv.address)["line"]
    words = "--copy has no probe for its machine, riscv64, in " + dist
    assert line.startswith("no data: " + words), line
    assert "mcprobe-lab: " + words in log_of(logs, 2), log_of(logs, 2)
    assert run.host("root@" + first.address)["state"] == "no data", run
    print("uncovered, killed: exit 2 %.1f s after the launch; %s" % (run.seconds, line))


def test():
    if lab.emulator():
        lab.skip("the copy runs on the host as it is, without the emulator")
    name = "sshc%d" % os.getpid()
    with lab.Lab() as net:
        dist = os.path.join(net.dir, "dist")
        os.mkdir(dist)
        shutil.copy(lab.probe_path(), os.path.join(dist, "mcprobe-1.0.0-" + os.uname().machine))
        script(os.path.join(dist, "mcprobe-0.9.0-" + os.uname().machine), "#!/bin/sh\necho old; exit 1\n")
        bins = {kind: os.path.join(net.dir, kind) for kind in ("own", "riscv")}
        for path in bins.values():
            os.mkdir(path)
        own = os.path.join(bins["own"], PROGRAM)
        script(own, "#!/bin/sh\necho \"the host's own probe, sudo: ${SUDO_COMMAND:-no}\"\nexec %s \"$@\"\n"
               % lab.shlex.quote(lab.probe_path()))
        script(os.path.join(bins["riscv"], "uname"), RISCV)
        tmps = [os.path.join(net.dir, "tmp-%d" % index) for index in range(1, 5)]
        paths = ["/usr/bin:/bin", "/usr/bin:/bin", bins["own"] + ":/usr/bin:/bin", bins["riscv"] + ":/usr/bin:/bin"]
        for tmp in tmps:
            os.mkdir(tmp)
        # Each session gets its host's own TMPDIR and PATH.
        sessions = ["SetEnv TMPDIR=%s PATH=%s\n" % setting for setting in zip(tmps, paths)]
        with sshd_fleet(net, 4, config=lambda host: sessions[host.index - 1]) as fleet:
            hosts = fleet.hosts
            client = net.add_host()
            folder = fleet.folder
            keep = set(net.pids)
            full_mesh(client, name, folder, dist, hosts, tmps, own)
            assert_nothing_left(net, keep, name)
            assert not any(copies(tmp) for tmp in tmps), [copies(tmp) for tmp in tmps]
            uncovered_and_killed(client, name, folder, dist, hosts, tmps)
            assert_nothing_left(net, keep, name)
            assert not any(copies(tmp) for tmp in tmps), [copies(tmp) for tmp in tmps]


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss", "sudo")
    lab.main(test)
