"""Datagrams no probe sends, from a second host: an empty one followed by
another (both shown), terminal escape sequences (shown, not obeyed), and one
longer than the probe reads (its first 99 bytes shown)."""

import socket

import lab

SEND = ("import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "for payload in [b'', b'after', b'\\x1b[6n\\x1b]0;owned\\x07', b'x' * 150]:\n"
        "    s.sendto(payload, (sys.argv[1], 15))\n")


def test():
    with lab.Lab() as net:
        target, sender = net.add_host(), net.add_host()
        probe = target.start_probe()
        # Right after a drain, so that all four wait together for the next.
        probe.wait_for(b'Received packet from 198.18.0.1: "Hello World!"\r\n')
        lab.run(*sender.argv(lab.sys.executable, "-c", SEND, target.address))

        expected = (b'Received packet from 198.18.0.2: ""\r\n'
                    b'Received packet from 198.18.0.2: "after"\r\n'
                    b'Received packet from 198.18.0.2: "^[[6n^[]0;owned\x07"\r\n'
                    b'Received packet from 198.18.0.2: "' + b"x" * 99 + b'"\r\n')
        probe.wait_for(expected)
        assert b"\x1b" not in probe.screen(), "an escape reached the terminal"
        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
