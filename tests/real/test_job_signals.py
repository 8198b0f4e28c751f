"""SIGTERM ends the probe in every state job control can leave it in, and
the terminal keeps the modes the user has there: under bash, dash and zsh,
stopped by Ctrl+Z, started in the background with &, and stopped by SIGSTOP
(which no program sees coming) and then sent on with bg. In that last state
dash, which does not put its own modes back when a job stops, leaves the
probe's key mode on the terminal: sent on in the background, the probe puts
the user's modes back, and is not stopped for doing so from there.

The kernel holds every signal but SIGKILL for a stopped process until it
continues, so the stopped probe is then sent SIGCONT, as bash's kill does:
it continues in the background, where a probe that put modes back would be
stopped again at once by SIGTTOU."""

import os
import signal

import lab


def stopped_by_ctrl_z(shell, probe):
    shell.type(probe + b"\n")
    lab.within(10, "the key mode", lambda: lab.key_mode(shell.modes()))
    shell.wait_prompt(shell.type(b"\x1a"))


def started_in_background(shell, probe):
    shell.type(probe + b" &\n")
    lab.within(10, "the first greeting", lambda: lab.SENT_LINE in shell.screen())


def stopped_then_sent_on(shell, probe):
    shell.type(probe + b"\n")
    lab.within(10, "the key mode", lambda: lab.key_mode(shell.modes()))
    os.kill(shell.job_pid(), signal.SIGSTOP)
    shell.wait_prompt(len(shell.screen()) - 2)
    shell.run(b"bg")


def test():
    probe = lab.shlex.join(lab.probe_command()).encode()
    with lab.Lab() as net:
        host = net.add_host()
        for kind in lab.Shell.KINDS:
            for way in (stopped_by_ctrl_z, started_in_background, stopped_then_sent_on):
                shell = lab.Shell(host, kind)
                user = shell.modes()
                way(shell, probe)
                pid = shell.job_pid()
                lab.within(3, "the user's modes (%s, %s)" % (kind, way.__name__), lambda: shell.modes() == user)
                os.kill(pid, signal.SIGTERM)
                if way is stopped_by_ctrl_z:
                    os.kill(pid, signal.SIGCONT)
                lab.within(3, "the probe to end (%s, %s)" % (kind, way.__name__), lambda: not lab.alive(pid))
                assert shell.modes() == user, "%s, %s: the modes changed" % (kind, way.__name__)
                shell.assert_clean()
                shell.console.kill()


if __name__ == "__main__":
    lab.require_lab("bash", "dash", "zsh")
    lab.main(test)
