"""Bad input to scripts/lab, a case each: every one ends the lab with one
line, `mcprobe-lab: ...`, and status 3 (never 1 or 2, which scripts read as
verdicts), with no traceback. The last case is a real run whose --log
folder holds a link, planted where a host's log goes: the lab refuses it,
its target keeps its contents, and the run leaves nothing behind."""

import os
import tempfile

import lab
from runs import simulated


def cases(folder):
    """(arguments, what the line says)"""
    text, binary, nul = (os.path.join(folder, name) for name in ("file", "hosts-ff", "hosts-nul"))
    with open(text, "w") as f:
        f.write("precious\n")
    with open(binary, "wb") as f:
        f.write(b"host-a\nhost\xffb\n")
    with open(nul, "wb") as f:
        f.write(b"host\0b\n")
    linked = os.path.join(folder, "linked")
    os.symlink(folder, linked)
    planted = os.path.join(folder, "planted")
    os.mkdir(planted)
    os.symlink(text, os.path.join(planted, "001-h1.log"))
    return [
        (["--log", text], "is not a folder"),
        (["--log", linked], "is not a folder"),
        (["--log", ""], "--log takes a folder"),
        (["--log", os.path.join(text, "logs")], "--log cannot make"),
        (["--hosts-file", binary], "line 2: not UTF-8 text (byte 0xff)"),
        (["--hosts-file", folder], "cannot read"),
        (["--hosts-file", nul], "control characters"),
        (["--probe", folder], "no probe at"),
        (["--hosts", "0"], "from 1 to 250 hosts"),
        (["--hosts", "many"], "invalid int value"),
        (["--verdict", "2"], "from 3 to 1000 cycles"),
        (["--verdict", "0"], "from 3 to 1000 cycles"),
        (["--verdict", "soon"], "K is a number of cycles"),
        (["--name", "a b"], "--name takes"),
        (["--ssh", "host.invalid", "--ssh-option", "ConnectTimeout=soon"], "ssh refuses the --ssh-option"),
        (["--copy", "--ssh", "host.invalid", "--dist", text], "which is not a folder"),
        (["--engine", "ansible", "--inventory", text, "--soak", "1m"], "not with ansible"),
        (["--verdict", "3", "--log", planted], "001-h1.log is a link"),
    ]


def test():
    with tempfile.TemporaryDirectory(prefix="mcprobe-badinput-") as folder:
        table = cases(folder)
        for index, (args, words) in enumerate(table):
            with simulated("b%d" % index, *args) as run:
                run.end_input()
                status = run.wait(60)
                said = run.stderr()
                lines = [line for line in said.splitlines() if not line.startswith("lab %s:" % run.name)]
                assert status == 3, "%r: exit %d: %s" % (args, status, said)
                assert len(lines) == 1 and lines[0].startswith("mcprobe-lab: ") and words in lines[0], (args, said)
                assert "Traceback" not in said, (args, said)
                assert not run.namespaces(), (args, run.namespaces())
            print("%-60s %s" % (" ".join(args)[-60:], lines[0]), flush=True)
        with open(os.path.join(folder, "file")) as f:
            assert f.read() == "precious\n", "the planted link's target was written"


if __name__ == "__main__":
    lab.require_lab("tmux")
    lab.main(test)
