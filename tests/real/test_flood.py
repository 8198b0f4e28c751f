"""Floods on the probe's port, for real.

A segment of a thousand hosts, each greeting once in one cycle (spoofed
sources from 198.18.1.0 on), shows whole in the probe's next drain: its
receive queue holds them all, where the default one holds about 256.

A sender flooding the group as fast as it can, faster than the terminal
shows lines, cannot take the probe over: greetings keep leaving every cycle
(seen on the wire), each drain ends within its time so the cycle stays near
3.1 s, a key press still ends the run soon after, and the probe's memory
stays flat."""

import os
import re
import threading
import time

import lab

FLOOD_SECONDS = 40
# A console that shows about 2000 lines a second, far fewer than arrive.
TERMINAL_BYTES_PER_SECOND = 100000
WATCH_SECONDS = 15
# About 1.1 s to the next checkpoint plus one bounded drain, and far below
# the flood's length, which an unbounded drain would wait out.
KEY_TO_EXIT = 8
# A cycle, its drain's quarter of a second, and the slow terminal's lag.
LONGEST_CYCLE = 4.2


SEGMENT = 1000
FIRST_SOURCE = "198.18.1.0"


def sources(first, count):
    a, b, c, d = (int(part) for part in first.split("."))
    base = (a << 24) | (b << 16) | (c << 8) | d
    return ["%d.%d.%d.%d" % ((n >> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255)
            for n in range(base, base + count)]


def queue_size(host):
    """The receive queue the kernel gave the probe's socket, in bytes."""
    sockets = lab.run("ip", "netns", "exec", host.netns, "ss", "-uamnH", "sport = :15").stdout
    found = re.search(r"rb(\d+)", sockets)
    return int(found.group(1)) if found else 0


def segment_in_one_drain(flood):
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        own = target.address.encode()
        probe = target.start_probe()
        # Right after a drain, so that the whole burst waits for the next.
        probe.wait_for(lab.SENT_LINE + b'Received packet from %s: "Hello World!"\r\n' % own)
        burst = sender.background(flood, "--sources", FIRST_SOURCE, str(SEGMENT), "234.5.6.7", "15")
        assert burst.wait(10) == 0, burst.stdout.read()
        # The next cycle's greeting ends the drain that shows the burst.
        lab.within(15, "the drain after the burst", lambda: probe.screen().count(lab.SENT_LINE) >= 3)
        granted = queue_size(target)
        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0
        drains = [re.findall(rb'Received packet from ([\d.]+): "Hello World!"\r\n', drain)
                  for drain in probe.screen().split(lab.SENT_LINE)[1:3]]
        heard = [sorted(a for a in drain if a != own) for drain in drains]
        print("a segment of %d in one cycle: receive queue %d bytes; the drains showed %d and %d of them"
              % (SEGMENT, granted, len(heard[0]), len(heard[1])))
        expected = sorted(a.encode() for a in sources(FIRST_SOURCE, SEGMENT))
        assert heard == [[], expected], "the drains showed %d and %d of %d sources (a queue of %d bytes)" % (
            len(heard[0]), len(heard[1]), SEGMENT, granted)


def lines_of(pipe, into):
    """Collects a pipe's lines in a thread of their own."""
    thread = threading.Thread(target=lambda: into.extend(iter(pipe.readline, b"")), daemon=True)
    thread.start()


def test():
    flood = os.environ.get("MCPROBE_FLOOD")
    if not flood:
        lab.skip("no flood sender given (MCPROBE_FLOOD)")
    segment_in_one_drain(flood)
    flood_cannot_take_over(flood)


def flood_cannot_take_over(flood):
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        dump = net.capture(net.bridge, "br0", "udp and src host %s and dst host 234.5.6.7" % target.address,
                           "-U", "-l", "-tt")
        wire, counts = [], []
        lines_of(dump.stdout, wire)

        probe = target.start_probe(bytes_per_second=TERMINAL_BYTES_PER_SECOND)
        probe.wait_keys_armed()
        memory_before = probe.peak_memory_kib()

        flooding = sender.background(flood, "234.5.6.7", "15", str(FLOOD_SECONDS))
        lines_of(flooding.stdout, counts)
        probe.wait_for(b'"flood"')
        # Watch whole cycles under the flood.
        started, greeted = time.monotonic(), len(wire)
        time.sleep(WATCH_SECONDS)
        greetings = len(wire) - greeted
        stamps = [float(line.split()[0]) for line in wire[greeted:]]
        cycles = [b - a for a, b in zip(stamps, stamps[1:])]
        memory_after = probe.peak_memory_kib()

        probe.press(b"k")
        pressed = time.monotonic()
        result = probe.wait_exit(seconds=KEY_TO_EXIT)
        key_to_exit = time.monotonic() - pressed
        assert flooding.poll() is None, "the flood ended before the key was seen"

        sent = [int(line) for line in counts]
        rate = (sent[-1] - sent[0]) / (len(sent) - 1) if len(sent) > 1 else 0
        shown = probe.screen().count(b'"flood"')
        print("flood of %.0f datagrams a second; %d greetings left in %d s, cycles of %s s; "
              "key to exit %.2f s; %d flood lines shown, %.0f a second; peak memory %d -> %d KiB"
              % (rate, greetings, WATCH_SECONDS, ", ".join("%.2f" % c for c in cycles), key_to_exit,
                 shown, shown / (pressed - started), memory_before, memory_after))
        assert result["status"] == 0, result
        # A cycle lasts about 3.1 s, and a bounded drain on this terminal
        # about half a second more.
        assert greetings >= 3, "only %d greetings left in %d s of flood" % (greetings, WATCH_SECONDS)
        assert max(cycles) < LONGEST_CYCLE, "cycles of %r s under the flood" % cycles
        assert memory_after - memory_before < 1024, "memory grew from %d to %d KiB" % (memory_before, memory_after)


if __name__ == "__main__":
    lab.require_lab("tcpdump")
    lab.main(test)
