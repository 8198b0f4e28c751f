"""The lab on the user's own traffic: mcgroup-probe on 239.1.2.3 port 5000
at a quarter-second cycle, on simulated hosts. A healthy network gives a
full mesh and exit 0; a fault set before the copies start gives its own
shape, exactly its pairs, and exit 1, with the faults acting on that group
and port. The consoles are mcgroup-probe's own: their lines name the group
and port. How soon the verdict comes is the bench's to measure: here it is
only printed."""

import os
import shutil
import subprocess
import sys
import tempfile

from evidence import SENDER, join_bridge
import lab
from netlab.sim import network
from runs import log_of, missing_pairs, simulated

HOSTS = 4
TRAFFIC = ("--group", "239.1.2.3", "--port", "5000", "--interval", "0.25")


def address(index):
    return "198.18.0.%d" % index


# (the command, the hosts' states where not "ok" or "explained", whether
# the pair of receiver r and sender s is missing, how the verdict names it)
CASES = [
    ("", {}, lambda r, s: False, None),
    ("mute 2", {2: "send side"}, lambda r, s: s == 2 and r != 2, "send side: h2"),
    ("drop 2 3", {2: "missing pairs", 3: "missing pairs"}, lambda r, s: (r, s) == (3, 2), "missing pairs: h2, h3"),
    ("block 4", {4: "sends fail"}, lambda r, s: 4 in (r, s), "sends fail: h4"),
]


def check(command, states, missing, shape, status, doc):
    hosts = range(1, HOSTS + 1)
    expected = {("h%d" % r, address(s)) for r in hosts for s in hosts if missing(r, s)}
    said = "%r: %s" % (command, doc["verdict"])
    assert missing_pairs(doc) == expected, (said, doc["missing"])
    others = {h: "explained" if any(missing(h, s) or missing(s, h) for s in hosts) else "ok" for h in hosts}
    assert [h["state"] for h in doc["hosts"]] == [states.get(h, others[h]) for h in hosts], \
        (said, [h["line"] for h in doc["hosts"]])
    assert doc["lossy"] == [] and doc["others"] == [], said
    if shape is None:
        assert (status, doc["status"]) == (0, 0) and doc["verdict"].startswith("full mesh"), said
        return
    assert (status, doc["status"]) == (1, 1), said
    assert doc["verdict"] == "not a full mesh: %d of %d pairs missing, 0 lossy; %s" % (
        len(expected), HOSTS * HOSTS, shape), said


def test_faults_on_the_group():
    folder = tempfile.mkdtemp(prefix="mcprobe-owngroup-")
    try:
        for index, case in enumerate(CASES):
            faulted(os.path.join(folder, str(index)), *case)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def faulted(logs, command, states, missing, shape):
    with simulated("g", *TRAFFIC, "--verdict", "--json", "--log", logs, hosts=HOSTS,
                   commands=command + "\n" if command else "") as run:
        status, doc = run.verdict()
        check(command, states, missing, shape, status, doc)
        # The consoles are mcgroup-probe's on the group, not mcprobe's.
        text = log_of(logs, 1)
        for line in ("Using UDP port 5000, press any key to exit", "Attempting to join multicast group 239.1.2.3... done",
                     "Multicast sent to group 239.1.2.3", 'Received packet from 198.18.0.1: "Hello World!"'):
            assert line in text, (line, text[:600])
    print("%r: %s, verdict %.2f s after the start" % (command, doc["verdict"], doc["elapsed"]), flush=True)


# Sends to 234.5.6.7 port 15 from the address given, every tenth of a second.
SEND_15 = ("import socket, sys, time\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))\n"
           "s.bind((sys.argv[1], 0))\n"
           "while True:\n"
           "    s.sendto(b'port 15', ('234.5.6.7', 15))\n"
           "    time.sleep(0.1)\n")
# Prints the port and sender of what reaches it on either traffic, joined
# on the address given, for the seconds given.
LISTEN = ("import select, socket, struct, sys, time\n"
          "socks = []\n"
          "for group, port in (('234.5.6.7', 15), ('239.1.2.3', 5000)):\n"
          "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "    s.bind((group, port))\n"
          "    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,\n"
          "                 socket.inet_aton(group) + socket.inet_aton(sys.argv[1]))\n"
          "    socks.append((s, port))\n"
          "end = time.monotonic() + float(sys.argv[2])\n"
          "while time.monotonic() < end:\n"
          "    for s, port in socks:\n"
          "        if select.select([s], [], [], 0.01)[0]:\n"
          "            print(port, s.recvfrom(100)[1][0], flush=True)\n")


def test_a_fault_on_the_group_leaves_port_15():
    # h2 blocked and h3 muted on 239.1.2.3 port 5000; both also send to
    # 234.5.6.7 port 15, which a test host on the bridge still hears, while
    # it hears the group only from h1.
    senders = []
    with network.Lab("og%d" % os.getpid()) as net, \
            simulated("p", *TRAFFIC, "--verdict", "1000", hosts=3, commands="block 2\nmute 3\n") as run:
        try:
            run.wait_started()
            run.wait_for("h1 198.18.0.1", lambda text: "Multicast sent to group 239.1.2.3" in text)
            for index in (2, 3):
                senders.append(subprocess.Popen(["ip", "netns", "exec", run.names.host(index), sys.executable, "-c",
                                                 SEND_15, address(index)]))
            listener = join_bridge(net, run).background(sys.executable, "-c", LISTEN, SENDER, "3")
            heard = {tuple(line.split()) for line in listener.communicate(timeout=30)[0].decode().split("\n")
                     if line}
        finally:
            for proc in senders:
                proc.kill()
                proc.wait()
    assert heard == {("15", address(2)), ("15", address(3)), ("5000", address(1))}, heard


def test_options_refused():
    # Each refusal is one line and the lab's status for a run it cannot make.
    for args, said in [
        (("--port", "5000"), "--port goes with --group"),
        (("--group", "239.1.2.3", "--interval", "0.05"), "S is a cycle from 0.1 to 3600 seconds"),
        (("--group", "10.1.2.3"), "10.1.2.3 is no multicast group"),
        (("--group", "239.1.2.3", "--ttl", "256"), "N is from 0 to 255"),
    ]:
        with simulated("r", *args, "--verdict", hosts=2) as run:
            status = run.finish()
        assert status == 3 and said in run.err and run.err.count("\n") == 1, (args, status, run.err)
        assert not run.leftovers(), run.leftovers()


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.require_group_probe()
    lab.main_all(globals())
