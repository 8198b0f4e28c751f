"""mcgroup-probe on real sockets: three copies on 239.1.2.3 port 5000 with
TTL 2 and a half-second cycle hear each other, with the payload's CR and LF
shown as escapes; so do three on ff15::4242 (MLD), the hop limit on the wire,
and two on the link-local ff02::4242, by their fe80:: addresses;
a copy joined to (A, G) alone hears A and not B, in IPv4 (IGMPv3) and IPv6
(MLDv2); a group that a second sender already feeds is not sent into, unless
told; a flood on the group cannot stop a quarter-second cycle, and Ctrl+C
still ends it as it ends mcprobe; and a bad command line gives one line and
status 64."""

import os
import signal
import struct
import subprocess
import threading
import time

import lab

GROUP = "239.1.2.3"
OPTIONS = ["--group", GROUP, "--port", "5000", "--ttl", "2", "--interval", "0.5"]
START = (b"Using UDP port 5000, press any key to exit\r\n"
         b"Attempting to join multicast group 239.1.2.3... done\r\n\r\n"
         b"Listening to group 239.1.2.3 for one cycle before sending\r\n")
SENT = b"Multicast sent to group 239.1.2.3\r\n"

# A second sender's feed, ten datagrams a second, until the lab ends it.
FEED = ("import socket, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)\n"
        "while True:\n"
        "    s.sendto(b'quote', ('%s', 5000))\n"
        "    time.sleep(0.1)\n" % GROUP)


# This tree's build; a test of another machine's build skips.
program = lab.group_probe


def packets(path):
    """The frames of a pcap file with Ethernet link type."""
    with open(path, "rb") as f:
        data = f.read()
    frames, offset = [], 24
    assert struct.unpack("<I", data[:4])[0] == 0xA1B2C3D4, "not a pcap file"
    while offset + 16 <= len(data):
        length = struct.unpack("<I", data[offset + 8:offset + 12])[0]
        frames.append(data[offset + 16:offset + 16 + length])
        offset += 16 + length
    return frames


def start(host, *options):
    return host.start_probe(program=[program(), *OPTIONS, *options])


def test_mesh():
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(3)]
        capture = os.path.join(net.dir, "own.pcap")
        dump = net.capture(net.bridge, "br0", "udp and dst host " + GROUP, "-U", "-c", "1", "-w", capture)
        # By name, by address, and the host's own address.
        interfaces = [["--interface", "eth0"], ["--interface", hosts[1].address], []]
        probes = [start(host, "--payload", "tick\r\n", *chosen) for host, chosen in zip(hosts, interfaces)]

        for probe in probes:
            probe.expect_start(START)
            for other in hosts:
                probe.wait_for(b'Received packet from %s: "tick\\r\\n"\r\n' % other.address.encode())
            assert b"Other sender" not in probe.screen(), probe.screen()
        for probe in probes:
            probe.press(b"q")
        for probe in probes:
            assert probe.wait_exit()["status"] == 0

        lab.within(5, "a captured datagram", lambda: dump.poll() is not None)
        [frame] = packets(capture)
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        assert ip[8] == 2, "time-to-live %d" % ip[8]
        assert ip[header:header + 4] == bytes.fromhex("13881388"), "ports %r" % ip[header:header + 4]
        assert ip[header + 8:] == b"tick\r\n", ip[header + 8:]


def ipv6_addresses(hosts):
    """2001:db8::N, which the lab gives each host beside its 198.18.0.N,
    usable at once (no DAD)."""
    return [host.address6 for host in hosts]


def test_ipv6_mesh():
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(3)]
        addresses = ipv6_addresses(hosts)
        capture = os.path.join(net.dir, "own6.pcap")
        dump = net.capture(net.bridge, "br0", "ip6 and udp and dst host ff15::4242", "-U", "-c", "1",
                           "-w", capture)
        group = ["--group", "ff15::4242", "--port", "5000", "--ttl", "2", "--interval", "0.5"]
        # By name, by IPv6 address, and the interface of the host's own address.
        interfaces = [["--interface", "eth0"], ["--interface", addresses[1]], []]
        probes = [host.start_probe(program=[program(), *group, *chosen]) for host, chosen in zip(hosts, interfaces)]
        for probe in probes:
            probe.expect_start(b"Using UDP port 5000, press any key to exit\r\n"
                               b"Attempting to join multicast group ff15::4242... done\r\n\r\n"
                               b"Listening to group ff15::4242 for one cycle before sending\r\n")
            probe.wait_for(b"Multicast sent to group ff15::4242\r\n")
            for address in addresses:
                probe.wait_for(b'Received packet from %s: "Hello World!"\r\n' % address.encode())
        lab.end_by_key(*probes)

        lab.within(5, "a captured datagram", lambda: dump.poll() is not None)
        [frame] = packets(capture)
        ip6 = frame[14:]
        assert ip6[0] >> 4 == 6 and ip6[6] == 17, ip6[:8]
        assert ip6[7] == 2, "hop limit %d" % ip6[7]
        assert ip6[40:44] == bytes.fromhex("13881388"), "ports %r" % ip6[40:44]


def link_local(host):
    """The host's fe80:: address, once its duplicate detection is over."""
    def settled():
        shown = host.ip("-6", "addr", "show", "dev", "eth0", "scope", "link").stdout
        return "tentative" not in shown and shown.split("inet6 ")[1].split("/")[0] if "inet6 " in shown else None
    return lab.within(10, "a link-local address on " + host.name, settled)


def test_link_local_group():
    """ff02::4242 on the host's own interface, no --interface given: the
    senders are their link-local addresses, shown without a zone."""
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(2)]

        addresses = [link_local(host) for host in hosts]
        options = ["--group", "ff02::4242", "--port", "5000", "--interval", "0.5"]
        probes = [host.start_probe(program=[program(), *options]) for host in hosts]
        for probe in probes:
            probe.wait_for(b"Attempting to join multicast group ff02::4242... done\r\n")
            for address in addresses:
                probe.wait_for(b'Received packet from %s: "Hello World!"\r\n' % address.encode())
            assert b"%" not in probe.screen(), probe.screen()
        lab.end_by_key(*probes)


def source_specific(group, a, b, c):
    """Copies on A and B on the group; C joins (A, G) alone: C hears A, and
    B never, though B's greetings reach C's link, as A's copy shows."""
    options = ["--group", group, "--port", "5000", "--interval", "0.5"]
    plain = [host.start_probe(program=[program(), *options]) for host in (a, b)]
    only = c.start_probe(program=[program(), *options, "--source", a.address])
    only.expect_start(b"Using UDP port 5000, press any key to exit\r\n"
                      b"Attempting to join multicast group %s from source %s... done\r\n\r\n"
                      % (group.encode(), a.address.encode()))
    for _ in range(3):
        only.wait_for(b'Received packet from %s: "Hello World!"\r\n' % a.address.encode())
    plain[0].wait_for(b'Received packet from %s: "Hello World!"\r\n' % b.address.encode())
    plain[0].wait_for(b'Received packet from %s: "Hello World!"\r\n' % c.address.encode())
    only.wait_for(b"Multicast sent to group %s\r\n" % group.encode())
    # Several of B's cycles later, still nothing of B's, nor of C's own.
    time.sleep(2)
    screen = only.screen()
    assert b"from %s:" % b.address.encode() not in screen, screen
    assert b"from %s:" % c.address.encode() not in screen, screen
    assert screen.count(b"Received packet from %s:" % a.address.encode()) >= 3, screen
    lab.end_by_key(*plain, only)


class Six:
    """A host seen by its IPv6 address."""

    def __init__(self, host, address):
        self.host, self.address = host, address

    def start_probe(self, **options):
        return self.host.start_probe(**options)


def test_source_specific():
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(3)]
        source_specific("232.1.1.1", *hosts)
    with lab.Lab() as net:
        hosts = [net.add_host() for _ in range(3)]
        addresses = ipv6_addresses(hosts)
        source_specific("ff35::1", *[Six(host, address) for host, address in zip(hosts, addresses)])


def test_busy_group():
    with lab.Lab() as net:
        careful, bold, feeder = net.add_host(), net.add_host(), net.add_host()
        feeder.background(lab.sys.executable, "-c", FEED)
        dump = net.capture(net.bridge, "br0", "udp and src host %s and dst host %s" % (careful.address, GROUP),
                           "-c", "1")

        probe = start(careful)
        probe.expect_start(START)
        probe.wait_for(b"Other sender in group 239.1.2.3: %s\r\n"
                       b"Group 239.1.2.3 already carries traffic: not sending without --busy-ok\r\n"
                       % feeder.address.encode())
        assert probe.wait_exit()["status"] == 4
        assert SENT not in probe.screen(), probe.screen()
        # Nothing of its own reached the wire either.
        time.sleep(1)
        assert dump.poll() is None, "the careful copy sent into the busy group"

        probe = start(bold, "--busy-ok")
        probe.wait_for(b"Group 239.1.2.3 already carries traffic: sending all the same (--busy-ok)\r\n" + SENT)
        probe.wait_for(b'Received packet from %s: "quote"\r\n' % feeder.address.encode())
        probe.press(b"q")
        assert probe.wait_exit()["status"] == 0


def test_flood_and_ctrl_c():
    flood = os.environ.get("MCPROBE_FLOOD")
    if not flood:
        lab.skip("no flood sender given (MCPROBE_FLOOD)")
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        dump = net.capture(net.bridge, "br0", "udp and src host %s and dst host %s" % (target.address, GROUP),
                           "-U", "-l")
        wire = []
        threading.Thread(target=lambda: wire.extend(iter(dump.stdout.readline, b"")), daemon=True).start()
        # Flooding before the start, so that the listening cycle hears it; on
        # a terminal slower than the flood, as every terminal is.
        sender.background(flood, GROUP, "5000", "30")
        probe = target.start_probe(program=[program(), "--group", GROUP, "--port", "5000", "--interval", "0.25",
                                            "--busy-ok"], bytes_per_second=100000)
        probe.wait_keys_armed()
        probe.wait_for(b"Other sender in group 239.1.2.3: %s\r\n" % sender.address.encode())
        probe.wait_for(b"sending all the same (--busy-ok)")
        probe.wait_for(b'"flood"')
        # Greetings keep leaving under the flood, cycle after cycle.
        greeted = len(wire)
        lab.within(15, "ten greetings under the flood", lambda: len(wire) >= greeted + 10)

        probe.press(b"\x03")
        result = probe.wait_exit(seconds=5)
        assert result["status"] == -signal.SIGINT, result
        assert result["after"] == result["before"], "the terminal was left changed: %r" % result


# (arguments, standard error); each ends with status 64 and prints nothing else.
BAD = [
    (["--ttl", "300"], b"mcgroup-probe: --ttl 300: not a time-to-live from 0 to 255\n"),
    (["--group", "2001:db8::1"], b"mcgroup-probe: --group 2001:db8::1: not an IPv6 multicast group (ff00::/8)\n"),
    (["--group", "232.1.1.1", "--source", "2001:db8::2"],
     b"mcgroup-probe: --source 2001:db8::2: not an IPv4 address, as the group 232.1.1.1 is\n"),
    (["--group", "ff15::4242", "--interface", "eth9"], b"mcgroup-probe: --interface eth9: no such interface\n"),
    (["--group", "ff15::4242", "--interface", "2001:db8::99"],
     b"mcgroup-probe: --interface 2001:db8::99: no such interface\n"),
    (["--interval", "0.05"],
     b"mcgroup-probe: --interval 0.05: not a number of seconds from 0.1 to 3600, in steps of 0.001\n"),
    (["--interface", "eth9"], b"mcgroup-probe: --interface eth9: no such interface with an IPv4 address\n"),
    (["--frobnicate"], b"mcgroup-probe: unknown option --frobnicate; --help lists them\n"),
]


def test_command_line():
    with lab.Lab() as net:
        host = net.add_host()
        for args, stderr in BAD:
            ran = subprocess.run(host.argv(program(), *args), capture_output=True, timeout=10)
            assert (ran.returncode, ran.stdout, ran.stderr) == (64, b"", stderr), (args, ran)
        ran = subprocess.run(host.argv(program(), "--help"), capture_output=True, timeout=10)
        assert ran.returncode == 0 and ran.stdout.startswith(b"usage: mcgroup-probe ") and not ran.stderr, ran
        ran = subprocess.run(host.argv(program(), "--version"), capture_output=True, timeout=10)
        assert ran.returncode == 0 and ran.stdout.startswith(b"mcgroup-probe ") and not ran.stderr, ran


if __name__ == "__main__":
    lab.require_lab("tcpdump")
    lab.require_group_probe()
    lab.main_all(globals())
