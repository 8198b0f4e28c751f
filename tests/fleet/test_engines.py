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
- each run's --log folder judged again whole, with no list of hosts: the
  same verdict;
- through clush again, with h30 dropping every greeting but its own and h31
  expected too: h30 is named, h31 gives no data, and the host that was
  expected but never answered is in the matrix;
- the streaming engines (clush, pssh) end at the verdict, before any probe
  reached its own key (no probe's end is in the engine's output), and no
  process of the run is left on the hosts after;
- the remote command's ssh ended midway, as the lab ends an engine: its
  probe gets the key, and nothing of it is left on the host, long before
  its own key;
- through clush on a terminal, with no verdict to wait for: the live
  matrix while the probes run, and at the end the answer on a screen of
  its own, with no drawing of the live one left above it.
"""

import json
import os
import subprocess
import sys

import lab
from netlab.reach import remote
from netlab.sim import faults
from runs import SCRIPT, addresses as addresses_of, assert_nothing_left, on_hosts, over_ssh, processes, ssh_words
import sshd
from sshd import sshd_fleet
from terminal import Terminal

HOSTS = 30
SHELLS = ("/bin/dash", "/bin/bash", "/usr/bin/zsh")


def passwd_with_shell(folder, host):
    """A passwd file of the folder for the host's sshd: root's login shell
    the one for the host's number, and its home an empty folder: what this
    machine's root runs at login (a .bashrc) is not the test's."""
    shell = SHELLS[(host.index - 1) * len(SHELLS) // HOSTS]
    return sshd.passwd_for_root(folder, "passwd" + shell.replace("/", "_"), home=os.path.join(folder, "home"),
                                shell=shell)


def name_of(engine):
    return "fl%d%s" % (os.getpid(), engine[:2])


def through(client, folder, engine, *source, log=()):
    run = over_ssh(client, name_of(engine), folder, "--engine", engine, *source,
                   "--ssh-option", "BatchMode=yes", "--command", lab.probe_program(), "--verdict", "3", "--json", *log)
    status = run.finish(150)
    assert run.out.startswith("{"), "%s: exit %d\n%s" % (engine, status, run.err)
    print("%s: exit %d after %.1f s: %s" % (engine, status, run.seconds, run.doc["verdict"]), flush=True)
    return status, run.doc, run.err


def full_mesh(net, client, folder, hosts, engine, *source):
    log = os.path.join(folder, "log-" + engine)
    keep = set(on_hosts(net.hosts))
    status, doc, err = through(client, folder, engine, *source, log=("--log", log))
    # Ansible's own connections stay up for a while after it, by design.
    if engine != "ansible":
        assert_nothing_left(net, keep, name_of(engine))
        with open(os.path.join(log, engine + ".out"), "rb") as f:
            assert b"mcprobe-lab: ended" not in f.read(), "%s ran to the probes' own key" % engine
    addresses = sorted(h.address for h in hosts)
    assert status == 0, "%s: %s\n%s" % (engine, doc["verdict"], err)
    assert sorted(h["address"] for h in doc["hosts"]) == addresses, doc["hosts"]
    for host in doc["hosts"]:
        assert sorted(addresses_of(host["hears"])) == addresses, host
    # The folder records the hosts it expected: the judge needs no list.
    done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--verdict", "3", "--json", log],
                          capture_output=True, text=True, cwd=lab.SOURCE)
    again = json.loads(done.stdout) if done.stdout.startswith("{") else {"verdict": done.stderr}
    assert done.returncode == 0 and again["verdict"] == doc["verdict"], (engine, done.returncode, again["verdict"])


def hung_up(net, client, folder, host):
    """The remote command through ssh, ended once its probe greets: the
    probe sees the key long before its own."""
    keep = set(on_hosts(net.hosts))
    options = [word for option in ["BatchMode=yes"] + sshd.ssh_options(folder) for word in ("-o", option)]
    ssh = subprocess.Popen(client.argv("ssh", *options, "root@" + host.address, remote.line(lab.probe_program(), 600)),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        for line in ssh.stdout:
            if b"Multicast sent" in line:
                break
        assert processes(host, [lab.probe_program()]), "no probe on %s" % host.name
    finally:
        ssh.kill()
        ssh.wait()
        ssh.stdout.close()
    assert_nothing_left(net, keep, name_of("ssh"))


def live_view(client, folder, hosts):
    command = [sys.executable, SCRIPT, "--name", name_of("live"), *ssh_words(folder), "--engine", "clush",
               "--nodeset", ",".join(h.address for h in hosts), "--ssh-option", "BatchMode=yes",
               "--command", lab.probe_program()]
    shown = Terminal(client, command)
    title = b"mcprobe lab through clush: %d hosts" % len(hosts)
    try:
        shown.wait_for(title, 60)
        ended = lab.within(90, "the run on the terminal to end", lambda: os.waitpid(shown.pid, os.WNOHANG)[0])
        shown.pid = 0
        assert ended
        # Every drawing starts on a cleared screen: the last one is the answer.
        last = shown.screen().rsplit(b"\x1b[2J", 1)[-1]
        assert last.count(title) == 1 and b"full mesh: all %d hosts" % len(hosts) in last, shown.screen()[-3000:]
    finally:
        shown.kill()


def test():
    with lab.Lab() as net, sshd_fleet(net, HOSTS, passwd=lambda host: passwd_with_shell(net.dir, host)) as fleet:
        hosts = fleet.hosts
        silent = net.add_host()
        client = net.add_host()
        folder = fleet.folder
        nodes = "198.18.0.[1-%d]" % HOSTS
        hosts_file = os.path.join(folder, "pssh-hosts")
        with open(hosts_file, "w") as f:
            f.write("".join("root@%s\n" % h.address for h in hosts))
        inventory = os.path.join(folder, "inventory.ini")
        with open(inventory, "w") as f:
            f.write("[fleet]\n" + "".join("%s ansible_host=%s ansible_user=root\n" % (h.name, h.address)
                                         for h in hosts))
        full_mesh(net, client, folder, hosts, "clush", "--nodeset", nodes)
        full_mesh(net, client, folder, hosts, "pssh", "--hosts-file", hosts_file)
        full_mesh(net, client, folder, hosts, "ansible", "--inventory", inventory)
        hung_up(net, client, folder, hosts[0])
        live_view(client, folder, hosts[:3])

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
