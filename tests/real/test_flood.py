"""A sender flooding the group as fast as it can, faster than the terminal
shows lines, cannot take the probe over: greetings keep leaving every cycle
(seen on the wire), each drain ends within its time so the cycle stays near
3.1 s, a key press still ends the run soon after, and the probe's memory
stays flat."""

import os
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


def lines_of(pipe, into):
    """Collects a pipe's lines in a thread of their own."""
    thread = threading.Thread(target=lambda: into.extend(iter(pipe.readline, b"")), daemon=True)
    thread.start()


def test():
    flood = os.environ.get("MCPROBE_FLOOD")
    if not flood:
        lab.skip("no flood sender given (MCPROBE_FLOOD)")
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
