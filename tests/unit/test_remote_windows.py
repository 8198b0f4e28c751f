"""The remote command's Windows forms, as text (no PowerShell runs here):
cmd.exe's line hands PowerShell's script over whole, in characters cmd.exe
gives no meaning to; the probe's name reaches PowerShell as one literal,
whatever it holds, or is refused; and the POSIX form stays the default.
"""

import base64
import re
import subprocess
import sys

import lab
from netlab.reach import remote

# A PowerShell single-quoted literal: any typographic single quote is a
# quote there too, and doubled it stands for itself.
QUOTES = "'\u2018\u2019\u201a\u201b"
LITERAL = re.compile("-FilePath [%s]((?:[^%s]|[%s]{2})*)[%s] " % ((QUOTES,) * 4))


def run_remote(*argv):
    return subprocess.run([sys.executable, "-m", "netlab", "remote"] + list(argv), capture_output=True, text=True,
                          cwd=lab.SOURCE)


def test_cmd_line_carries_the_script():
    line = remote.line("C:\\Program Files\\mcprobe\\mcprobe.exe", 20, 1798140000.25, "cmd")
    prefix, _, encoded = line.rpartition(" ")
    assert prefix + " " == remote.POWERSHELL_FROM_CMD, line
    assert re.fullmatch(r"[A-Za-z0-9+/]+=*", encoded), encoded[:80]
    script = base64.b64decode(encoded).decode("utf-16-le")
    assert script == remote.powershell("C:\\Program Files\\mcprobe\\mcprobe.exe", 20, 1798140000.25)
    assert "1798140000250 - " in script and "AddSeconds(20)" in script, script
    assert len(line) <= remote.CMD_LINE
    try:
        remote.line("C:\\" + "x" * 2000 + ".exe", 20, None, "cmd")
    except ValueError as error:
        assert "too long for cmd.exe" in str(error), error
    else:
        raise AssertionError("a line longer than cmd.exe takes was printed")


def test_probe_name_is_one_literal():
    hostile = ["mcprobe", "C:\\Program Files\\mcprobe.exe", "a'; Remove-Item -Recurse C:\\; '",
               "x\u2019; Stop-Computer; \u2018", "$(Stop-Computer)", "`$x\"; exit", "a{b}c %OS% ^& | <>"]
    for command in hostile:
        script = remote.line(command, 15, None, "powershell")
        assert "\n" not in script, script
        found = LITERAL.findall(script)
        assert len(found) == 1, (command, found)
        assert re.sub("([%s])[%s]" % (QUOTES, QUOTES), r"\1", found[0]) == command, (command, found)
    for command in ["a\x01b", "a\nStop-Computer", "a\x1b[2J"]:
        done = run_remote("--shell", "powershell", "--command", command)
        assert done.returncode == 3 and "cannot be given" in done.stderr and not done.stdout, (command, done)


def test_posix_form_is_the_default():
    default, posix = run_remote("--start-at", "1798140000"), run_remote("--start-at", "1798140000", "--shell", "sh")
    assert default.returncode == 0 and default.stdout == posix.stdout == remote.line(
        "mcprobe", remote.SECONDS, 1798140000) + "\n", default


if __name__ == "__main__":
    lab.main_all(globals())
