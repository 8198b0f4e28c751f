"""The greeting as captured on the wire: an IPv4 datagram from the host's
address to 234.5.6.7 with time-to-live 7, UDP from port 15 to port 15, and
the 12 bytes of "Hello World!"."""

import os
import struct

import lab


def packets(path):
    """The frames of a pcap file with Ethernet link type."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic, _, _, _, _, _, linktype = struct.unpack("<IHHiIII", data[:24])
    assert magic == 0xA1B2C3D4 and linktype == 1, "not an Ethernet capture"
    frames, offset = [], 24
    while offset + 16 <= len(data):
        _, _, length, _ = struct.unpack("<IIII", data[offset:offset + 16])
        frames.append(data[offset + 16:offset + 16 + length])
        offset += 16 + length
    return frames


def test():
    with lab.Lab() as net:
        host = net.add_host()
        capture = os.path.join(net.dir, "greeting.pcap")
        dump = net.capture(net.bridge, "br0", "udp and dst host 234.5.6.7", "-U", "-c", "1", "-w", capture)

        probe = host.start_probe()
        lab.within(15, "a captured greeting", lambda: dump.poll() is not None)
        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0

        [frame] = packets(capture)
        assert frame[0:6] == bytes.fromhex("01005e050607"), "not the group's MAC address"
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        assert ip[0] >> 4 == 4 and ip[9] == 17, "not IPv4 and UDP"
        assert ip[8] == 7, "time-to-live %d" % ip[8]
        assert ip[12:16] == bytes([198, 18, 0, 1]), "source %r" % ip[12:16]
        assert ip[16:20] == bytes([234, 5, 6, 7]), "destination %r" % ip[16:20]
        sport, dport, length = struct.unpack("!HHH", ip[header:header + 6])
        assert (sport, dport) == (15, 15), "ports %d, %d" % (sport, dport)
        assert ip[header + 8:header + length] == b"Hello World!", ip[header + 8:]


if __name__ == "__main__":
    lab.require_lab("tcpdump")
    lab.main(test)
