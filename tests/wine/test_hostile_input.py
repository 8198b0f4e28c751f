"""The Windows build under Wine, fed what a hostile or misconfigured sender
sends it from another host:

- five datagrams of 150 bytes and a short one, all at once: every one shows
  in the same drain, the long ones cut to 99 bytes, with no failure line;
- a flood as fast as one sender goes, far faster than Wine's console shows
  lines: greetings keep leaving about every 3.1 s, and a key typed as a sent
  line appears ends the run at the next checkpoint after the bounded drain.

    h1 (Wine) eth0 198.18.0.1 --- br0 --- eth0 198.18.0.2 h2 (sender)
"""

import os
import sys
import threading
import time

import lab

SENT = "Multicast sent to group 234.5.6.7"
LONG_AND_SHORT = ("import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "for c in b'abcde':\n"
                  "    s.sendto(bytes([c]) * 150, ('234.5.6.7', 15))\n"
                  "s.sendto(b'short', ('234.5.6.7', 15))\n")
FLOOD_SECONDS = 30
WATCH_SECONDS = 12
# The next checkpoint comes 1.1 s after the sent line, after a drain of at
# most a quarter of a second; an unbounded drain took 2.2 to 2.5 s here.
KEY_TO_EXIT = 2.2
# A cycle is 3.1 s and the drain's bound; an unbounded one took 4.4 s here.
LONGEST_CYCLE = 3.9


def sent_lines(pane):
    return sum(1 for line in pane.screen() if line == SENT)


def after_next_drain(pane):
    """Waits for the next sent line, and for the drain that follows it."""
    count = sent_lines(pane)
    lab.within(5, "a sent line", lambda: sent_lines(pane) > count, interval=0.05)
    time.sleep(0.5)


def long_datagrams(pane, sender):
    after_next_drain(pane)
    lab.run(*sender.argv(sys.executable, "-c", LONG_AND_SHORT))
    pane.wait_for('Received packet from 198.18.0.2: "short"')
    screen = pane.screen()
    last = screen.index('Received packet from 198.18.0.2: "short"')
    drain = screen[len(screen) - screen[::-1].index(SENT):last + 1]
    expected = ['Received packet from 198.18.0.2: "%s"' % (c * 99) for c in "abcde"]
    assert [line for line in drain if "198.18.0.2" in line] == expected + [
        'Received packet from 198.18.0.2: "short"'], drain
    assert not any("failed" in line for line in screen), screen


def flood_and_key(net, pane, sender):
    flood = os.environ.get("MCPROBE_FLOOD")
    if not flood:
        lab.skip("no flood sender given (MCPROBE_FLOOD)")
    dump = net.capture(net.bridge, "br0", "udp and src host 198.18.0.1 and dst host 234.5.6.7",
                       "-U", "-l", "-tt")
    wire = []
    threading.Thread(target=lambda: wire.extend(float(line.split()[0]) for line in iter(dump.stdout.readline, b"")),
                     daemon=True).start()
    sender.background(flood, "234.5.6.7", "15", str(FLOOD_SECONDS))
    pane.wait_for('Received packet from 198.18.0.2: "flood"')
    greeted = len(wire)
    time.sleep(WATCH_SECONDS)
    cycles = [b - a for a, b in zip(wire[greeted:], wire[greeted + 1:])]

    count = sent_lines(pane)
    lab.within(5, "a sent line", lambda: sent_lines(pane) > count, interval=0.05)
    pane.press("k")
    pressed = time.monotonic()
    assert pane.wait_exit(seconds=10) == 0, pane.screen()
    key_to_exit = time.monotonic() - pressed
    print("under the flood: cycles of %s s; key to exit %.2f s"
          % (", ".join("%.2f" % c for c in cycles), key_to_exit))
    assert len(cycles) >= 2, "only %d greetings in %d s of flood" % (len(cycles) + 1, WATCH_SECONDS)
    assert max(cycles) < LONGEST_CYCLE, cycles
    assert key_to_exit < KEY_TO_EXIT, key_to_exit


def test():
    exe = lab.windows_program("mcprobe.exe")
    with lab.Lab() as net:
        host, sender = net.add_host(), net.add_host()
        wine = lab.Wine(host)
        wine.ready()
        # Wide enough that Wine's console does not wrap a 99-byte payload.
        pane = lab.Pane(host, host.name, wine.argv("wine", exe), width=200)
        pane.wait_for(SENT)
        long_datagrams(pane, sender)
        pane.wait_keys_armed()
        flood_and_key(net, pane, sender)


if __name__ == "__main__":
    lab.require_lab("wine", "tmux", "tcpdump")
    lab.main(test)
