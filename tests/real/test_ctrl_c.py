"""Ctrl+C is not a key press: it ends the probe at once by the signal's
default action, with the terminal's settings restored and nothing printed."""

import signal

import lab


def test():
    with lab.Lab() as net:
        probe = net.add_host().start_probe()
        probe.wait_keys_armed()
        shown = len(probe.screen())
        probe.press(b"\x03")
        result = probe.wait_exit(seconds=5)

        assert result["status"] == -signal.SIGINT, "not ended by SIGINT: %r" % result
        assert result["after"] == result["before"], "terminal not restored: %r" % result
        assert result["pending"] == "", "Ctrl+C was left as a key: %r" % result
        assert len(probe.screen()) == shown, "printed after Ctrl+C: %r" % probe.screen()[shown:]


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
