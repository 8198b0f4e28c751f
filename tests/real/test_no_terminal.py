"""Started with no terminal at all (a session of its own, input from
/dev/null), the probe prints nothing anywhere and carries on: another host
still hears its greetings, until SIGTERM ends it."""

import os
import signal

import lab


def test():
    with lab.Lab() as net:
        quiet, listener = net.add_host(), net.add_host()
        out_path = os.path.join(net.dir, "quiet.out")
        with open(out_path, "wb") as out:
            probe = quiet.background(*lab.probe_command(), stdin=lab.subprocess.DEVNULL, stdout=out)
        heard = listener.start_probe()
        # Twice: it went on past its first prints.
        lab.within(15, "two greetings from the host with no terminal",
                   lambda: len(lab.lines_from(heard.screen(), quiet.address)) >= 2)
        assert probe.poll() is None, "the probe without a terminal ended"
        os.kill(probe.pid, signal.SIGTERM)
        assert probe.wait(10) == -signal.SIGTERM
        assert open(out_path, "rb").read() == b"", "it wrote to standard output or error"


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
