"""Measures what the probe costs a host: its peak memory, and the CPU time of
its cycles, idle and with a full socket queue (about 256 datagrams) to drain.

    sudo unshare --net --mount python3 bench/footprint.py build/release/mcprobe

Runs on test hosts in network namespaces, like the real-probe tests.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "real"))
import lab  # noqa: E402

FLOOD = ("import socket, sys\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "for i in range(300):\n"
         "    s.sendto(b'Hello World!', (sys.argv[1], 15))\n")


def probe_pid(witness_parent):
    """The probe process: the witness's only child, below the pty's child."""
    def children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []
    pid = witness_parent
    while True:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() == "mcprobe":
                return pid
        kids = children(pid)
        if not kids:
            raise AssertionError("no probe below %d" % witness_parent)
        pid = kids[0]


def cpu_seconds(pid):
    # schedstat counts nanoseconds on the CPU, finer than the clock ticks of stat.
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    os.environ["MCPROBE"] = os.path.abspath(sys.argv[1])
    lab.require_lab()
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        probe = target.start_probe()
        probe.wait_keys_armed()
        pid = probe_pid(probe.pid)

        cycles = 5
        start = cpu_seconds(pid)
        for _ in range(cycles):
            count = probe.screen().count(lab.SENT_LINE)
            lab.within(10, "a cycle", lambda: probe.screen().count(lab.SENT_LINE) > count)
        idle = (cpu_seconds(pid) - start) / cycles

        count = probe.screen().count(lab.SENT_LINE)
        lab.run(*sender.argv(sys.executable, "-c", FLOOD, target.address))
        start = cpu_seconds(pid)
        lab.within(10, "the drain", lambda: probe.screen().count(lab.SENT_LINE) > count + 1)
        shown = len(lab.lines_from(probe.screen(), sender.address))
        flood = cpu_seconds(pid) - start

        print("peak memory: %d KiB" % peak_kib(pid))
        print("CPU per idle cycle: %.0f us" % (idle * 1e6))
        print("CPU for a cycle that drained %d queued datagrams: %.0f us" % (shown, flood * 1e6))
        probe.press(b"q")
        probe.wait_exit()


main()
