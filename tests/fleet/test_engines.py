"""The lab through each engine, against real OpenSSH servers on 30 test
hosts, headless:

    h1 ... h10   198.18.0.1-10    sshd; root's login shell dash
    h11 ... h20  198.18.0.11-20   sshd; root's login shell bash
    h21 ... h30  198.18.0.21-30   sshd; root's login shell zsh
    h31          198.18.0.31      no sshd: expected, never answers
    h32          198.18.0.32      runs scripts/lab --engine ...
    the hosts share this file system, so the probe is the built one

- through clush (a node set), pssh (a host file) and Ansible (an
  inventory), each with a fan-out of 30 and the start barrier: exit 0, a
  full mesh of the 30, every host at its own address: the remote command
  ran under dash, bash and zsh as login shells;
- through clush again, with h30 dropping every greeting but its own and h31
  expected too: h30 is named, h31 gives no data, and the host that was
  expected but never answered is in the matrix.
"""

import json
import os
import subprocess
import sys
import time

import lab
from netlab.sim import faults

SCRIPT = os.path.join(lab.SOURCE, "scripts", "lab")
HOSTS = 30
SHELLS = ("/bin/dash", "/bin/bash", "/usr/bin/zsh")


def passwd_with_shell(folder, shell):
    """This machine's accounts, root's login shell the one given, and its
    home an empty folder: what this machine's root runs at login (a
    .bashrc) is not the test's."""
    path = os.path.join(folder, "passwd" + shell.replace("/", "_"))
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    with open("/etc/passwd") as f, open(path, "w") as out:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == "root":
                fields[5], fields[6] = home, shell
            out.write(":".join(fields) + "\n")
    return path


def through(client, folder, engine, *source):
    options = [word for option in lab.ssh_options(folder) + ["BatchMode=yes"] for word in ("--ssh-option", option)]
    argv = client.argv(sys.executable, SCRIPT, "--name", "fl%d%s" % (os.getpid(), engine[:2]), "--engine", engine,
                       *source, *options, "--command", lab.probe_program(), "--verdict", "3", "--json")
    started = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=150, stdin=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    assert done.stdout.startswith("{"), "%s: exit %d\n%s" % (engine, done.returncode, done.stderr)
    doc = json.loads(done.stdout)
    print("%s: exit %d after %.1f s: %s" % (engine, done.returncode, seconds, doc["verdict"]), flush=True)
    return done.returncode, doc, done.stderr


def full_mesh(client, folder, hosts, engine, *source):
    status, doc, err = through(client, folder, engine, *source)
    addresses = sorted(h.address for h in hosts)
    assert status == 0, "%s: %s\n%s" % (engine, doc["verdict"], err)
    assert sorted(h["address"] for h in doc["hosts"]) == addresses, doc["hosts"]
    for host in doc["hosts"]:
        assert sorted(host["hears"]) == addresses, host


def test():
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(HOSTS)]
        silent = net.add_host()
        client = net.add_host()
        folder = lab.key_folder(net)
        for index, host in enumerate(hosts):
            lab.start_sshd(host, folder, passwd=passwd_with_shell(folder, SHELLS[index * len(SHELLS) // HOSTS]))
        nodes = "198.18.0.[1-%d]" % HOSTS
        hosts_file = os.path.join(folder, "pssh-hosts")
        with open(hosts_file, "w") as f:
            f.write("".join("root@%s\n" % h.address for h in hosts))
        inventory = os.path.join(folder, "inventory.ini")
        with open(inventory, "w") as f:
            f.write("[fleet]\n" + "".join("%s ansible_host=%s ansible_user=root\n" % (h.name, h.address)
                                         for h in hosts))
        full_mesh(client, folder, hosts, "clush", "--nodeset", nodes)
        full_mesh(client, folder, hosts, "pssh", "--hosts-file", hosts_file)
        full_mesh(client, folder, hosts, "ansible", "--inventory", inventory)

        firewalled = hosts[-1]
        assert faults.Faults(net, None).do_deafen([firewalled], None).due is not None
        status, doc, err = through(client, folder, "clush", "--nodeset", nodes[:-1] + ",%d]" % silent.index)
        assert status == 2, (status, doc["verdict"])
        assert "no data from %s" % silent.address in doc["verdict"], doc["verdict"]
        assert firewalled.address in doc["verdict"], doc["verdict"]
        by_name = {h["name"]: h for h in doc["hosts"]}
        assert by_name[silent.address]["state"] == "no data", by_name[silent.address]
        assert by_name[firewalled.address]["state"] not in ("ok", "no data"), by_name[firewalled.address]


if __name__ == "__main__":
    lab.require_lab("ssh", "ssh-keygen", "/usr/sbin/sshd", "ss", "nft", "clush", "parallel-ssh", "ansible",
                    "zsh", "dash")
    lab.main(test)
