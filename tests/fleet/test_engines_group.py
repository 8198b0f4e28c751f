"""The lab through an engine on the user's own traffic, against real
OpenSSH servers on test hosts h1 ... h4 (198.18.0.1-4), which share this
file system, so that --command is the built mcgroup-probe itself:

- through clush, --group 232.1.1.1 --port 5000 --interval 0.5
  --source-specific: each host joins (S, G) for every host S by the
  address the node set names it by; a full mesh, exit 0;
- its --log folder judged again with no --group: the consoles' own lines
  name the group and port, and the verdict is the same;
- a node set that names a host by no address is refused for
  --source-specific, in one line.
"""

import json
import os
import subprocess
import sys

import lab
from runs import addresses as addresses_of, over_ssh
from sshd import sshd_fleet

TRAFFIC = ("--group", "232.1.1.1", "--port", "5000", "--interval", "0.5", "--source-specific")


def through(client, folder, nodes, *log):
    run = over_ssh(client, "fg%d" % os.getpid(), folder, "--engine", "clush", "--nodeset", nodes,
                   "--ssh-option", "BatchMode=yes", "--command", lab.shlex.join([lab.group_probe()]),
                   *TRAFFIC, "--verdict", "3", "--json", *log)
    return run.finish(150), run


def test():
    lab.group_probe()
    with lab.Lab() as net, sshd_fleet(net, 4) as fleet:
        client = net.add_host()
        folder = fleet.folder
        log = os.path.join(folder, "log-clush")
        addresses = sorted(h.address for h in fleet.hosts)
        status, run = through(client, folder, ",".join(addresses), "--log", log)
        assert run.out.startswith("{") and status == 0, "exit %d\n%s" % (status, run)
        print("clush --group: %s" % run.doc["verdict"], flush=True)
        for host in run.doc["hosts"]:
            assert sorted(addresses_of(host["hears"])) == addresses, host
        with open(os.path.join(log, "clush.out"), errors="replace") as f:
            said = f.read()
        for address in addresses:
            assert "Attempting to join multicast group 232.1.1.1 from source %s... done" % address in said, said[:800]
        done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--verdict", "3", "--interval", "0.5", "--json",
                               log], capture_output=True, text=True, cwd=lab.SOURCE)
        again = json.loads(done.stdout) if done.stdout.startswith("{") else {"verdict": done.stderr}
        assert done.returncode == 0 and again["verdict"] == run.doc["verdict"], (done.returncode, again["verdict"])
        status, run = through(client, folder, "h1," + ",".join(addresses[1:]))
        assert status == 3 and "name no address" in run.err and run.err.count("\n") == 1, (status, run.err)


if __name__ == "__main__":
    lab.require_lab("ssh", "ssh-keygen", "/usr/sbin/sshd", "ss", "clush")
    lab.main(test)
