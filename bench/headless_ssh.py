#!/usr/bin/env python3
"""A headless verdict over SSH at many hosts, from one admin host, for the
lab of one tree or of another beside it (the one before a change, say):
test hosts with a real sshd each, in network namespaces, and the lab run
on a host of its own with --verdict 3 --json.

    sudo MCPROBE=build/release/mcprobe bench/headless_ssh.py [--hosts 100,200] [--tree DIR] [--name PREFIX]

It prints, for each count: the lab's exit status, the JSON's elapsed time
and the wall time from the launch, and, over every process on the admin
host (the lab, its ssh clients, its tmux server where it has one), the CPU
seconds, the peak of the memory they hold together and the peak of their
open descriptors, sampled every 0.2 s.
"""

import argparse
import json
import os
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path[:0] = [SOURCE, os.path.join(SOURCE, "tests", "support")]

import lab  # noqa: E402
from runs import over_ssh  # noqa: E402
from sshd import sshd_fleet  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def on_host(netns_inode):
    """The processes in a network namespace, by its inode."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/%s/ns/net" % pid).st_ino == netns_inode:
                found.append(pid)
        except OSError:
            pass
    return found


def sample(pids, cpu):
    """Adds each process's CPU to cpu (by pid, its last seen); gives the
    memory (KiB) and descriptors they hold now."""
    memory = fds = 0
    for pid in pids:
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/status" % pid) as f:
                rss = [int(line.split()[1]) for line in f if line.startswith("VmRSS:")]
            count = len(os.listdir("/proc/%s/fd" % pid))
        except OSError:
            continue
        cpu[pid] = (int(fields[11]) + int(fields[12])) / TICKS
        memory += rss[0] if rss else 0
        fds += count
    return memory, fds


def verdict(client, run):
    """The run's figures, sampled until it ends. Its outputs go to files: a
    pipe read only at the end would fill."""
    inode = os.stat("/run/netns/" + client.netns).st_ino
    cpu, memory, fds = {}, 0, 0
    while run.proc.poll() is None:
        now_memory, now_fds = sample(on_host(inode), cpu)
        memory, fds = max(memory, now_memory), max(fds, now_fds)
        time.sleep(0.2)
    status = run.finish()
    doc = run.doc if run.out.startswith("{") else {}
    return {"exit": status, "elapsed": doc.get("elapsed"), "wall": round(run.seconds, 1),
            "cpu": round(sum(cpu.values()), 1), "memory_mib": memory // 1024, "fds": fds,
            "verdict": doc.get("verdict", run.err[-300:])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", default="100")
    parser.add_argument("--tree", default=SOURCE, help="the tree whose scripts/lab runs")
    parser.add_argument("--name", default="hlb")
    parser.add_argument("--keep", metavar="DIR", help="keep each run's --log folder and JSON document in DIR")
    args = parser.parse_args()
    probe = os.path.abspath(os.environ["MCPROBE"])
    print("| hosts | exit | JSON elapsed / wall (s) | admin CPU-s | peak memory | fds |")
    print("|---|---|---|---|---|---|")
    for count in [int(n) for n in args.hosts.split(",")]:
        with lab.Lab() as net, sshd_fleet(net, count) as fleet:
            client = net.add_host()
            logs = ["--log", os.path.join(os.path.abspath(args.keep), "logs%d" % count)] if args.keep else []
            with over_ssh(client, "%s%d" % (args.name, count), fleet.folder, "--ssh-option", "BatchMode=yes",
                          "--command", probe, "--verdict", "3", "--json",
                          "--ssh", *("root@" + h.address for h in fleet.hosts), *logs,
                          program=(sys.executable, os.path.join(args.tree, "scripts", "lab"))) as run:
                row = verdict(client, run)
            if args.keep:
                with open(os.path.join(args.keep, "verdict%d.json" % count), "w") as f:
                    json.dump(row, f)
        print("| %d | %d | %s / %s | %s | %d MiB | %d |" % (count, row["exit"], row["elapsed"], row["wall"], row["cpu"],
                                                         row["memory_mib"], row["fds"]), flush=True)
        print("  (%s)" % row["verdict"][:120], file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
