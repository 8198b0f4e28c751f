"""Payloads no probe sends, sent to the group from a second host, and what
the terminal shows for each: Linux cuts a datagram to the 99 bytes the probe
reads, a zero byte ends the text, CR, LF, TAB and BEL act as themselves, and
every other control byte shows as an escape, so no payload can drive the
terminal."""

import lab

# (payload, what shows between the quotes), in the order sent.
TABLE = [
    (b"", b""),
    (b"a", b"a"),
    (b"b" * 98, b"b" * 98),
    (b"c" * 99, b"c" * 99),
    (b"d" * 100, b"d" * 99),
    (b"e" * 1472, b"e" * 99),
    (b"in\0side", b"in"),
    (b"\0start", b""),
    (b"\x1b[2J\x1b[6n\x1b]52;c;b3duZWQ=\x07", b"\\x1b[2J\\x1b[6n\\x1b]52;c;b3duZWQ=\x07"),
    (b"\x9b" b"6n \xc2\x9d" b"0;x", b"\\x9b6n \\xc2\\x9d0;x"),
    (b"\x01\x08\x7f", b"\\x01\\x08\\x7f"),
    (b"\xff\xfe\xc3!", b"\\xff\\xfe\\xc3!"),
    (b"caf\xc3\xa9 \xe2\x82\xac", b"caf\xc3\xa9 \xe2\x82\xac"),
    (b"a\rb\nc\td\x07", b"a\rb\nc\td\x07"),
]
# A datagram as large as UDP allows, sent apart: it fills much of a queue.
LARGEST = [(b"f" * 65507, b"f" * 99)]

SEND = ("import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "for payload in sys.stdin.buffer.read().split(b'\\n--\\n'):\n"
        "    s.sendto(bytes.fromhex(payload.decode()), ('234.5.6.7', 15))\n")


def send(sender, rows):
    payloads = b"\n--\n".join(payload.hex().encode() for payload, _ in rows)
    lab.subprocess.run(sender.argv(lab.sys.executable, "-c", SEND), input=payloads, check=True)


def shown(sender, rows):
    return b"".join(b'Received packet from %s: "%s"\r\n' % (sender.address.encode(), text)
                    for _, text in rows)


def test():
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        probe = target.start_probe()
        greeting = b'Received packet from 198.18.0.1: "Hello World!"\r\n'
        # Right after a drain, so that the whole burst waits for the next.
        probe.wait_for(greeting)
        send(sender, TABLE)
        probe.wait_for(shown(sender, TABLE) + greeting)
        send(sender, LARGEST)
        probe.wait_for(shown(sender, LARGEST))

        assert b"\x1b" not in probe.screen(), "an escape reached the terminal"
        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
