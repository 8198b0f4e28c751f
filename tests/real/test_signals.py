"""Ctrl+C and Ctrl+\\ are not key presses, and SIGTERM and SIGHUP are no
different: each ends the probe at once by the signal's default action, with
the terminal's settings restored and nothing more printed."""

import os
import signal

import lab

# How the signal reaches the probe: a key on its terminal, or kill.
WAYS = [(b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT),
        (None, signal.SIGTERM), (None, signal.SIGHUP)]


def test():
    with lab.Lab() as net:
        host = net.add_host()
        for key, signum in WAYS:
            probe = host.start_probe()
            probe.wait_keys_armed()
            shown = len(probe.screen())
            if key:
                probe.press(key)
            else:
                os.kill(probe.probe_pid(), signum)
            result = probe.wait_exit(seconds=5)

            assert result["status"] == -signum, "not ended by %s: %r" % (signum.name, result)
            assert result["after"] == result["before"], "%s left the terminal changed: %r" % (signum.name, result)
            assert result["pending"] == "", "%s left input behind: %r" % (signum.name, result)
            assert len(probe.screen()) == shown, "printed after %s: %r" % (signum.name, probe.screen()[shown:])


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
