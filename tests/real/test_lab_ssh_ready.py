"""The lab over SSH starts each host's pane as soon as that host's check is
done, against real OpenSSH servers on test hosts:

    h1, h2  sshd on the host's own address
    h3      takes the connection and never says a word (a hung sshd), until
            the test ends that server
    h4      runs the lab, with a ConnectTimeout longer than the check's own
            wait, so that only the test ends h3's check

Headless (--verdict 3 --json --log) and under the tmux window (no verdict,
quit from standard input):
- h1's and h2's probes send while h3 is still being checked, and nothing
  has said yet that h3 failed;
- once h3's server ends, h3 turns into its failure ("ssh failed: ...",
  in the matrix too); h1 and h2 are judged, each hearing both;
- each of h1 and h2 logged in once: the pane's session shares the check's
  connection.
"""

import os
import subprocess

import lab
from runs import CYCLES, addresses, log_of, over_ssh
from sshd import sshd_fleet

# Longer than the lab's own wait for a check (ssh.CHECK_SECONDS).
CONNECT_TIMEOUT = 120


def run_with_mute(fleet, mute, client, name, headless):
    hosts = fleet.hosts
    targets = ["root@" + h.address for h in hosts] + ["root@" + mute.address]
    before = fleet.logins()
    logs = os.path.join(fleet.folder, "logs-%s" % ("headless" if headless else "window"))
    server = fleet.mute(mute)
    verdict = ("--verdict", str(CYCLES), "--json") if headless else ()
    run = over_ssh(client, name, fleet.folder, "--ssh-option", "ConnectTimeout=%d" % CONNECT_TIMEOUT,
                   "--command", lab.shlex.join(lab.probe_command()), *verdict, "--log", logs,
                   "--ssh", *targets, stdin=subprocess.PIPE)
    for index in (1, 2):
        lab.within(30, "h%d's probe to send while h3 is checked" % index,
                   lambda: "Multicast sent to group" in log_of(logs, index), interval=0.2)
    assert "ssh failed" not in run.stderr(), run
    fleet.end_mute(server)
    if not headless:
        run.wait_for("matrix", lambda text: "ssh failed" in text)
        run.send("quit\n")
    status = run.finish(60)
    assert status == (2 if headless else 0), "exit %d\n%s" % (status, run)
    assert "ssh failed on 1 of 3 hosts" in run.err, run
    if headless:
        lines = {h["name"]: h["line"] for h in run.doc["hosts"]}
        assert "ssh failed: " in lines[targets[2]], lines
        for target in targets[:2]:
            host = run.host(target)
            assert host["state"] == "ok", host
            assert {hosts[0].address, hosts[1].address} <= set(addresses(host["hears"])), host
    after = fleet.logins()
    assert all(after[h.name] - before[h.name] == 1 for h in hosts), (before, after)
    print("%s: h1 and h2 sent while h3 was checked; exit %d %.1f s after the launch; one login each" % (
        "headless" if headless else "window", status, run.seconds))
    if headless:
        print("  %s" % lines[targets[2]])


def test():
    name = "sshr%d" % os.getpid()
    with lab.Lab() as net, sshd_fleet(net, 2, logs=True) as fleet:
        mute = net.add_host()
        client = net.add_host()
        for headless in (True, False):
            run_with_mute(fleet, mute, client, name, headless)


if __name__ == "__main__":
    lab.require_lab("tmux", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ss")
    lab.main(test)
