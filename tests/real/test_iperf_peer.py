"""mcgroup-probe beside iperf 2, the peer users already run on their own
groups: what iperf sends to the group shows on the probe's console, one
line a datagram, and iperf's server counts the probe's datagrams as bytes
received, on IPv4, on IPv6 and with source-specific joins, each where the
program under test takes them.

iperf's datagrams are binary: they begin with its 32-bit sequence number,
whose first byte is zero until the count passes 2^24, so the probe, which
shows a payload up to its first zero byte, shows them as "". One whose
first byte is not zero, as a negative sequence number's, shows as escapes
such as "\\xff\\xff\\xff\\xe9k;\\x94": no control byte or broken UTF-8
of them reaches the terminal."""

import os
import re
import signal
import subprocess

import lab

PORT = "5001"
# (family, the group, the source-specific group, iperf's family option)
FAMILIES = [("IPv4", "239.1.2.3", "232.1.1.1", []),
            ("IPv6", "ff15::4242", "ff35::4242", ["-V"])]
# The probe's datagram as iperf reads it: its first four bytes are iperf's
# sequence number, and one with the top bit set would be taken for a
# client's last datagram, whose bytes iperf does not count.
PAYLOAD = b"quote 5001 from mcgroup-probe"


# This tree's build; a test of another machine's build skips.
program = lab.group_probe


def refusal(host, *options):
    """The line the program's command line gives for these options, or None
    where it takes them: asked with --help, which opens no socket."""
    ran = subprocess.run(host.argv(program(), *options, "--help"), capture_output=True, timeout=10)
    if ran.returncode == 0 and "--source" in options and b"--source" not in ran.stdout:
        return "--help lists no --source"
    return ran.stderr.decode().strip() if ran.returncode else None


def families(source_specific=False):
    """The families of the table that the program under test takes; the
    rest are said to be skipped, and why."""
    taken = []
    with lab.Lab() as net:
        host = net.add_host()
        for family, group, ssm_group, option in FAMILIES:
            asked = ["--group", ssm_group if source_specific else group]
            if source_specific:
                asked += ["--source", host.address if family == "IPv4" else "2001:db8::1"]
            reason = refusal(host, *asked)
            if reason:
                print("skipped %s%s: %s" % (family, " source-specific" if source_specific else "", reason), flush=True)
            else:
                taken.append((family, group, ssm_group, option))
    return taken


def hosts(net, count, family):
    made = [net.add_host() for _ in range(count)]
    for host in made:
        # The lab gives each host 2001:db8::N beside 198.18.0.N.
        host.own = host.address if family == "IPv4" else host.address6
    return made


def start(host, group, *options):
    return host.start_probe(program=[program(), "--group", group, "--port", PORT, "--ttl", "3",
                                     "--interface", "eth0", "--interval", "0.25", *options])


def joined(host, group):
    lab.within(10, "%s to join %s" % (host.name, group),
               lambda: re.search(r"\binet6?\s+%s\s" % re.escape(group), host.ip("maddr", "show", "dev", "eth0").stdout))


class Wire:
    """The group's datagrams as the bridge carried them. iperf's own count
    of what it sent is one more than what reaches the wire."""

    def __init__(self, net, group):
        self.path = os.path.join(net.dir, "group.pcap")
        # Written as each frame comes, not a buffer's timeout later.
        net.capture(net.bridge, "br0", "udp and dst host " + group, "--immediate-mode", "-U", "-w", self.path)

    def count(self, source):
        read = lab.run("tcpdump", "-n", "-r", self.path).stdout
        return sum(1 for line in read.splitlines() if line.split()[2].rsplit(".", 1)[0] == source)


def iperf_client(host, group, option):
    """iperf sending ten 64-byte datagrams a second to the group for two
    seconds; its errors go with its report to its standard output."""
    return host.background("sh", "-c", 'exec "$@" 2>&1', "sh", "iperf", "-c", group, "-u", *option, "-p", PORT,
                           "-T", "3", "-b", "10pps", "-t", "2", "-l", "64")


def harmless(shown):
    """Whether a payload as shown is UTF-8 without a control character, C1
    ones included: nothing a terminal acts on."""
    try:
        text = shown.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


def from_host(probe, address):
    return re.findall(rb'Received packet from %s: ("[^\r\n]*")\r\n' % re.escape(address.encode()), probe.screen())


def read_all(host, count, family):
    """Waits until the host's kernel has taken count datagrams and iperf has
    read every one of them off its socket."""
    def counters():
        text = lab.run(*host.argv("cat", "/proc/net/snmp", "/proc/net/snmp6")).stdout.splitlines()
        if family == "IPv6":
            return int([line.split()[1] for line in text if line.startswith("Udp6InDatagrams")][0])
        head, values = [line.split() for line in text if line.startswith("Udp:")][:2]
        return int(values[head.index("InDatagrams")])

    def done():
        table = lab.run(*host.argv("cat", "/proc/net/" + ("udp6" if family == "IPv6" else "udp"))).stdout
        # The receive queue of each socket on the port, in bytes.
        queued = [int(line.split()[4].split(":")[1], 16) for line in table.splitlines()[1:]
                  if line.split()[1].endswith(":%04X" % int(PORT))]
        return counters() >= count and queued and not any(queued)
    lab.within(10, "iperf on %s to read %d datagrams" % (host.name, count), done)


def served_bytes(server):
    """Ends an iperf server and gives the bytes its report says it
    received. Its jitter and loss columns mean nothing here: they are read
    from the probe's payload as if it were iperf's own header."""
    os.killpg(server.pid, signal.SIGINT)
    out = server.communicate(timeout=10)[0].decode()
    reports = [line.split(",") for line in out.splitlines() if line.count(",") >= 8]
    assert len(reports) == 1, out
    return int(reports[0][7])


def test_iperf_to_probe():
    """A copy that listens first finds iperf's traffic and does not send
    into it; one told --busy-ok shows every datagram iperf sent."""
    for family, group, _, option in families():
        with lab.Lab() as net:
            bold, careful, sender = hosts(net, 3, family)
            probe = start(bold, group, "--busy-ok")
            probe.wait_for(b"Listening to group %s for one cycle before sending\r\n" % group.encode())
            joined(bold, group)
            wire = Wire(net, group)
            client = iperf_client(sender, group, option)

            # The careful copy starts once iperf's traffic is on the group.
            lab.within(10, "iperf's first datagram", lambda: from_host(probe, sender.own))
            refused = start(careful, group)
            refused.wait_for(b"Other sender in group %s: %s\r\n"
                             b"Group %s already carries traffic: not sending without --busy-ok\r\n"
                             % (group.encode(), sender.own.encode(), group.encode()))
            assert refused.wait_exit()["status"] == 4, family

            assert client.wait(timeout=30) == 0, client.stdout.read()
            lab.within(10, "iperf's datagrams on %s, as many as the wire carried" % family,
                       lambda: len(from_host(probe, sender.own)) >= wire.count(sender.own))
            probe.press(b"q")
            assert probe.wait_exit()["status"] == 0
            shown = from_host(probe, sender.own)
            assert len(shown) == wire.count(sender.own) > 10, (family, wire.count(sender.own), shown)
            assert all(harmless(line) for line in shown), (family, shown)
            print("%s, iperf's %d datagrams as the probe shows them: %s" % (
                family, len(shown), ", ".join("%s x%d" % (line.decode(), shown.count(line))
                                              for line in sorted(set(shown)))), flush=True)


def test_probe_to_iperf_server():
    """iperf's server joined to the group counts the probe's datagrams as
    bytes received: as many payloads as the probe said it sent."""
    for family, group, _, option in families():
        with lab.Lab() as net:
            probe_host, iperf_host = hosts(net, 2, family)
            server = iperf_host.background("iperf", "-s", "-u", *option, "-B", group, "-p", PORT, "-y", "C")
            joined(iperf_host, group)
            probe = start(probe_host, group, "--payload", PAYLOAD)
            lab.within(10, "four datagrams sent", lambda: probe.screen().count(b"Multicast sent to group") >= 4)
            probe.press(b"q")
            assert probe.wait_exit()["status"] == 0
            sent = probe.screen().count(b"Multicast sent to group %s\r\n" % group.encode())
            assert b"Other sender" not in probe.screen(), probe.screen()

            read_all(iperf_host, sent, family)
            assert served_bytes(server) == sent * len(PAYLOAD), (family, sent)


def test_source_specific():
    """With (S, G) joins on both sides: the probe joined to one iperf sender
    shows that sender's datagrams and none of a second one's; iperf's
    server joined to one probe counts that probe's bytes and none of a
    second probe's."""
    for family, _, group, option in families(source_specific=True):
        with lab.Lab() as net:
            listener, wanted, other = hosts(net, 3, family)
            probe = start(listener, group, "--busy-ok", "--source", wanted.own)
            probe.wait_for(b"Listening to group %s for one cycle before sending\r\n" % group.encode())
            joined(listener, group)
            wire = Wire(net, group)
            for client in [iperf_client(host, group, option) for host in (wanted, other)]:
                assert client.wait(timeout=30) == 0, client.stdout.read()
            lab.within(10, "iperf's datagrams from %s, as many as the wire carried" % wanted.own,
                       lambda: len(from_host(probe, wanted.own)) >= wire.count(wanted.own))
            probe.press(b"q")
            assert probe.wait_exit()["status"] == 0
            assert len(from_host(probe, wanted.own)) == wire.count(wanted.own), (family, probe.screen())
            assert wire.count(other.own) > 10 and from_host(probe, other.own) == [], (family, probe.screen())

        with lab.Lab() as net:
            iperf_host, wanted, other = hosts(net, 3, family)
            server = iperf_host.background("iperf", "-s", "-u", *option, "-B", group, "-H", wanted.own,
                                           "-p", PORT, "-y", "C")
            joined(iperf_host, group)
            probes = [start(host, group, "--payload", PAYLOAD, "--source", wanted.own, "--source", other.own)
                      for host in (wanted, other)]
            for probe in probes:
                lab.within(10, "four datagrams sent", lambda: probe.screen().count(b"Multicast sent to group") >= 4)
            lab.end_by_key(*probes)
            sent = [p.screen().count(b"Multicast sent to group %s\r\n" % group.encode()) for p in probes]

            read_all(iperf_host, sent[0], family)
            assert served_bytes(server) == sent[0] * len(PAYLOAD), (family, sent)


if __name__ == "__main__":
    lab.require_lab()
    lab.require_group_probe()
    if not lab.shutil.which("iperf"):
        lab.skip("needs iperf (Debian's iperf, version 2)")
    lab.main_all(globals())
