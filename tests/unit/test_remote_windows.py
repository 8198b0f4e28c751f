"""The remote command's Windows forms, as text (no PowerShell runs here):
cmd.exe's line hands PowerShell's script over whole, in characters cmd.exe
gives no meaning to; the probe's name reaches PowerShell as one literal,
whatever it holds, or is refused; and the POSIX form stays the default.
With --group, mcgroup-probe's options reach it word for word, in the POSIX
form run for real and in the Windows forms as text.
"""

import base64
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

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


def test_group_options_reach_the_probe():
    # The POSIX form run for real, in a network of its own, with a program
    # that prints its arguments in mcgroup-probe's place: each word arrives
    # as it was given, the hostile payload too.
    payload = "it's $(touch pwned) `id`; \"q\" %PATH% \\ end"
    words = ["--group", "ff15::4242", "--port", "5000", "--ttl", "1", "--interval", "0.25", "--payload", payload,
             "--busy-ok", "--source", "2001:db8::2", "--source", "2001:db8::3"]
    dumper = "%s -c %s" % (sys.executable, shlex.quote("import json, sys; print(json.dumps(sys.argv[1:]))"))
    done = run_remote("--seconds", "1", "--command", dumper, *words)
    assert done.returncode == 0, done
    with tempfile.TemporaryDirectory(prefix="fl-remote-") as folder:
        ran = subprocess.run(["unshare", "--net", "--", "sh", "-c", done.stdout], capture_output=True, text=True,
                             cwd=folder, timeout=30)
        texts = [remote.stamped(line)[1].rstrip("\r") for line in ran.stdout.splitlines() if remote.stamped(line)]
        lists = [json.loads(text) for text in texts if text.startswith("[")]
        assert lists == [words], (texts, ran.stderr)
        assert os.listdir(folder) == [], os.listdir(folder)
    # The Windows forms: the program's own command line, as its C runtime
    # splits it, in one PowerShell literal; a payload PowerShell's line
    # cannot hold is refused.
    script = run_remote("--shell", "powershell", "--group", "239.1.2.3", "--payload", 'say "hi"').stdout
    assert """-FilePath 'mcgroup-probe' -ArgumentList '"--group" "239.1.2.3" "--port" "15" "--ttl" "7" """ \
           """"--interval" "3.1" "--payload" "say \\"hi\\""' -NoNewWindow""" in script, script
    for argv, said in [(["--shell", "cmd", "--group", "239.1.2.3", "--payload", "a\nb"], "cannot be given"),
                        (["--source", "198.18.0.1"], "--source goes with --group"),
                        (["--group", "239.1.2.3", "--source", "me"], "a sender's IPv4 or IPv6 address"),
                        (["--payload", "x"], "--payload goes with --group")]:
        done = run_remote(*argv)
        assert done.returncode != 0 and said in done.stderr and not done.stdout, (argv, done)
    # Without --group, the line is the probe's as before.
    assert run_remote("--start-at", "1798140000").stdout == remote.line("mcprobe", remote.SECONDS, 1798140000) + "\n"


if __name__ == "__main__":
    lab.main_all(globals())
