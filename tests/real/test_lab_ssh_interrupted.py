"""The lab's own ssh logins (the check of every host, the copies) against
real OpenSSH servers on test hosts whose logins misbehave:

    h1  each login without a terminal first prints 64 MiB on standard
        output and on standard error
    h2  a copy's data reaches the remote command at 8 KiB a second
    h3  each login without a terminal hangs
    h4  runs the lab

- --copy, with the probe on h1 and h2 already: the check reads h1's
  answer after its 64 MiB, and the run gives a full mesh, exit 0 (the
  lab's peak memory is printed, not judged);
- SIGINT while h2's copy crawls, and SIGTERM while the check of h3 hangs:
  the lab exits 130 and 143, no ssh of the lab's is left on h4, and no
  folder of the copy on h2.
"""

import os
import signal
import subprocess
import sys

import lab
from netlab.reach import copy
from runs import CYCLES, copies, over_ssh, processes
from sshd import sshd_fleet

LOUD = """#!/bin/sh
if [ -z "$SSH_TTY" ]; then
    head -c 67108864 /dev/zero | tr '\\0' y; echo
    head -c 67108864 /dev/zero | tr '\\0' n >&2; echo >&2
fi
exec sh -c "$SSH_ORIGINAL_COMMAND"
"""
SLOW = """#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
*mktemp*) %s -c 'import os, time
while True:
    data = os.read(0, 4096)
    if not data:
        break
    os.write(1, data)
    time.sleep(0.5)' | sh -c "$SSH_ORIGINAL_COMMAND" ;;
*) exec sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
""" % sys.executable
HANG = """#!/bin/sh
[ -n "$SSH_TTY" ] || exec sleep 3600
exec sh -c "$SSH_ORIGINAL_COMMAND"
"""


def sessions(folder, logins):
    """For each host in turn, the sshd_config lines that run each of its
    sessions through the script of its logins, with a TMPDIR of its own;
    and those folders."""
    lines, tmps = [], []
    for index, login in enumerate(logins, 1):
        script = os.path.join(folder, "login_%d" % index)
        with open(script, "w") as f:
            f.write(login)
        os.chmod(script, 0o755)
        tmps.append(os.path.join(folder, "tmp-%d" % index))
        os.mkdir(tmps[-1])
        lines.append("ForceCommand %s\nSetEnv TMPDIR=%s\n" % (script, tmps[-1]))
    return lines, tmps


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return max([int(line.split()[1]) for line in f if line.startswith("VmHWM:")] + [0])
    except OSError:
        return 0


def loud(client, name, folder, dist, hosts):
    run = over_ssh(client, name, folder, "--copy", "--dist", dist, "--command", lab.probe_path(), "--verdict",
                   str(CYCLES), "--json", "--ssh", "root@" + hosts[0].address, "root@" + hosts[1].address)
    peak = 0
    while run.proc.poll() is None:
        peak = max(peak, peak_kib(run.proc.pid))
        try:
            run.proc.wait(0.1)
        except subprocess.TimeoutExpired:
            pass
    status = run.finish()
    assert status == 0, "exit %d\n%s" % (status, run)
    assert "--copy gives no probe" not in run.err and "copied the probe" not in run.err, run
    print("a login of 2 x 64 MiB: exit 0 %.1f s after the launch, the lab's peak memory %d MiB" % (
        run.seconds, peak // 1024))


def interrupted(client, name, folder, dist, host, tmp, signum):
    """The lab stopped by signum while its login to host is under way."""
    args = ["--copy", "--dist", dist, "--command", "mcprobe-lab-test-absent"] if tmp else []
    run = over_ssh(client, name, folder, *args, "--ssh", "root@" + host.address)
    if tmp:
        lab.within(60, "the copy's folder on " + host.name, lambda: copies(tmp), interval=0.1)
    else:
        lab.within(30, "the check's login to hang on " + host.name, lambda: processes(host, ["sleep", "3600"]),
                   interval=0.1)
    run.proc.send_signal(signum)
    status = run.finish(30)
    assert status == 128 + signum, "exit %d\n%s" % (status, run)
    left = processes(client, ["ssh"])
    assert not left, "left running on %s: %r" % (client.name, left)
    if tmp:
        # The lab gives its removal REMOVE_SECONDS; the host may take a while
        # longer to see the session end on a loaded machine.
        bound = copy.REMOVE_SECONDS + 30
        lab.within(bound, "the copy's folder on %s to go; the lab said:\n%s" % (host.name, run.err[-3000:]),
                   lambda: not copies(tmp), interval=0.2)
        lab.within(bound, "the copy's session on %s to end" % host.name,
                   lambda: not processes(host, ["mcprobe-lab."]), interval=0.2)
    print("%s during the %s: exit %d %.1f s after the launch" % (
        signal.Signals(signum).name, "copy" if tmp else "check", status, run.seconds))


def test():
    if lab.emulator():
        lab.skip("the copy runs on the host as it is, without the emulator")
    name = "sshi%d" % os.getpid()
    with lab.Lab() as net:
        lines, tmps = sessions(net.dir, (LOUD, SLOW, HANG))
        with sshd_fleet(net, 3, config=lambda host: lines[host.index - 1]) as fleet:
            hosts = fleet.hosts
            client = net.add_host()
            folder = fleet.folder
            dist = os.path.join(net.dir, "dist")
            os.mkdir(dist)
            os.symlink(lab.probe_path(), os.path.join(dist, "mcprobe-1.0.0-" + os.uname().machine))
            loud(client, name, folder, dist, hosts)
            interrupted(client, name, folder, dist, hosts[1], tmps[1], signal.SIGINT)
            interrupted(client, name, folder, dist, hosts[2], None, signal.SIGTERM)


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
