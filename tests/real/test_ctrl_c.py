"""Ctrl+C (and Ctrl+\\) is not a key press: it ends the probe at once by the
signal's default action, with the terminal's settings restored and nothing
more printed."""

import signal

import lab

KEYS = [(b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT)]


def test():
    with lab.Lab() as net:
        host = net.add_host()
        for key, signum in KEYS:
            probe = host.start_probe()
            probe.wait_keys_armed()
            shown = len(probe.screen())
            probe.press(key)
            result = probe.wait_exit(seconds=5)

            assert result["status"] == -signum, "%r did not end it by %s: %r" % (key, signum.name, result)
            assert result["after"] == result["before"], "terminal not restored: %r" % result
            assert result["pending"] == "", "%r was left as a key: %r" % (key, result)
            assert len(probe.screen()) == shown, "printed after %r: %r" % (key, probe.screen()[shown:])


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
