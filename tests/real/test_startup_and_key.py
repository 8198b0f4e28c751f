"""One host: the exact start-up lines on the terminal, nothing on standard
output, and a key press that ends the run at the next checkpoint with status
0, the key left unread in the terminal's input and the terminal's settings
as they were. A key already waiting before the cycle begins ends the run at
the first checkpoint, after the first greeting and drain."""

import termios

import lab

FIRST_CYCLE = (lab.PORT_LINE + lab.JOIN_LINE + b"done\r\n\r\n" + lab.SENT_LINE +
               b'Received packet from 198.18.0.1: "Hello World!"\r\n')


def key_during_cycle(host):
    probe = host.start_probe()
    probe.expect_start(FIRST_CYCLE)

    probe.wait_keys_armed()
    armed = probe.terminal_modes()
    assert not armed[3] & termios.ECHO, "the key test left echo on"
    probe.press(b"q")
    result = probe.wait_exit(seconds=5)

    assert result["status"] == 0, result
    assert result["pending"] == b"q".hex(), "key not left in the input: %r" % result
    assert result["after"] == result["before"], "terminal not restored: %r" % result
    assert armed[1] == result["before"]["oflag"], "output modes changed while running"
    assert result["stdout"] == "", "standard output got %r" % result["stdout"]
    # A run that ends by a key prints no closing line.
    assert probe.screen().endswith(b"\r\n"), probe.screen()


def key_before_cycle(host):
    probe = host.start_probe()
    # Typed before the probe first looks, the terminal still echoes it.
    probe.press(b"k")
    result = probe.wait_exit(seconds=5)

    assert result["status"] == 0, result
    assert result["pending"] == b"k".hex(), "key not left in the input: %r" % result
    assert probe.screen() == b"k" + FIRST_CYCLE, "not one whole cycle: %r" % probe.screen()


def test():
    with lab.Lab() as net:
        host = net.add_host()
        key_during_cycle(host)
        key_before_cycle(host)


if __name__ == "__main__":
    lab.require_lab()
    lab.require_multicast_if()
    lab.main(test)
