"""The probe under an interactive shell's job control, as full-screen
programs behave: the key mode holds while the probe is the terminal's
foreground job, and the user's modes hold while it is stopped or in the
background. Run under bash, which puts its own modes back when a job stops,
under dash, which leaves them as the job left them, and under zsh, which
also keeps the modes a job stopped with and sets them again at fg.

- Ctrl+Z, a command that changes the modes, then fg: the user's modes while
  stopped; after fg the key mode again, one key ends the run at the next
  checkpoint with status 0, and the modes are the user's new ones.
- A start with &, then fg: the user's modes in the background; after fg, the
  same.
- Ctrl+S while running is a key: the cycle's lines keep coming, and the run
  ends at the next checkpoint.
- The first of these again under sudo, as Debian sets it up (use_pty): the
  probe on sudo's own terminal, which sudo stops and continues with it.
"""

import termios

import lab
from lab import LFLAG, key_mode

CYCLE = 3.1


def ends_by_key(shell, user):
    """After fg: the key mode comes back, and a space (which the shell then
    reads as a blank) ends the run at the next checkpoint."""
    lab.within(5, "the key mode after fg under " + shell.kind, lambda: key_mode(shell.modes()))
    mark = shell.type(b" ")
    shell.wait_prompt(mark, seconds=2.5)
    assert shell.modes() == user, "%s: not the user's modes after the run" % shell.kind
    assert shell.last_status() == 0, shell.screen()
    shell.assert_clean()


def stop_and_continue(host, kind, probe):
    shell = lab.Shell(host, kind)
    user = shell.modes()
    shell.type(probe + b"\n")
    # Under sudo the shell's terminal goes raw as soon as sudo relays it,
    # before the probe runs on sudo's own terminal: a Ctrl+Z then finds no
    # job there to stop. The first greeting shows the probe runs, well
    # within a cycle of its start, given the lab's margin for a slow start.
    shell.console.wait_for(lab.SENT_LINE, seconds=CYCLE + 20)
    lab.within(10, "the key mode", lambda: key_mode(shell.modes()))

    mark = shell.type(b"\x1a")
    shell.wait_prompt(mark)
    assert shell.modes() == user, "%s: not the user's modes while stopped" % kind
    shell.run(b"stty -echoctl")
    changed = shell.modes()
    assert not changed[LFLAG] & termios.ECHOCTL

    shell.type(b"fg\n")
    ends_by_key(shell, changed)


def background_then_foreground(host, kind, probe):
    shell = lab.Shell(host, kind)
    user = shell.modes()
    shell.type(probe + b" &\n")
    shell.console.wait_for(lab.SENT_LINE)
    # Two checkpoints in the background leave the terminal alone.
    lab.within(5, "a second greeting", lambda: shell.screen().count(lab.SENT_LINE) >= 2)
    assert shell.modes() == user, "%s: the modes changed in the background" % kind

    shell.type(b"fg\n")
    ends_by_key(shell, user)


def ctrl_s(host):
    probe = host.start_probe()
    probe.wait_keys_armed()
    sent = probe.screen().count(lab.SENT_LINE)
    lab.within(5, "the next greeting", lambda: probe.screen().count(lab.SENT_LINE) > sent)
    # Pressed before the drain's line, which flow control would hold back.
    probe.press(b"\x13")
    result = probe.wait_exit(seconds=3)
    assert result["status"] == 0, result
    assert result["after"] == result["before"], result
    assert probe.screen().endswith(b'Received packet from 198.18.0.1: "Hello World!"\r\n'), probe.screen()


def test():
    probe = lab.shlex.join(lab.probe_command()).encode()
    with lab.Lab() as net:
        host = net.add_host()
        for kind in lab.Shell.KINDS:
            stop_and_continue(host, kind, probe)
            background_then_foreground(host, kind, probe)
        stop_and_continue(host, "bash", b"sudo " + probe)
        ctrl_s(host)


if __name__ == "__main__":
    lab.require_lab("bash", "dash", "zsh", "stty", "sudo")
    lab.main(test)
