"""The login shells' dialects without hosts: which dialect a host's answer
to the preflight names (its answer is hostile input), that a POSIX host is
sent what it was always sent, with its session's mark, a restart's end of
a session that outlived its ssh, run by a real shell, and the Windows forms of the commands, which
PowerShell, not installed here, is never asked to run: their quoting of
what a user gives, and the lab's mark on the address line."""

import os
import shlex
import signal
import subprocess
import threading

import lab
from netlab.reach import dialects


def test_dialect_from_the_answer():
    # (what the host printed, the dialect taken)
    cases = [("/root%OS%\n", "sh"), ("/home/a b%OS%\r\n", "sh"), ("", "sh"), ("welcome\n/root%OS%\n", "sh"),
             ("$HOMEWindows_NT\r\n", "cmd.exe"), ("\x1b[?25l$HOMEWindows_NT\x1b[?25h\r\r\n", "cmd.exe"),
             ("Microsoft Windows [Version 10]\r\n$HOMEWindows_NT\r\n", "cmd.exe"),
             ("C:\\Users\\admin%OS%\r\n", "PowerShell"), ("\x1b]0;title\x07C:\\Users\\a%OS%\r\n", "PowerShell"),
             # A POSIX host whose environment says Windows_NT (MSYS does)
             # does not expand %OS%; a home that merely names a drive is
             # still a POSIX host's.
             ("/c/Users/a%OS%\n", "sh"), ("$HOMEWindows_NT and more\n", "sh"), ("/C:\\x%OS%\n", "sh")]
    for text, name in cases:
        assert dialects.read(text).name == name, (text, dialects.read(text))


def test_posix_commands_as_before():
    first = shlex.quote(dialects.SESSION + "; " + dialects.ADDRESS)
    assert dialects.pane_command(dialects.POSIX, "mcprobe -v") == "sh -c %s; mcprobe -v" % first
    assert dialects.POSIX.remove("/tmp/mcprobe-lab.ab12CD") == "rm -rf -- /tmp/mcprobe-lab.ab12CD"


def test_a_restart_ends_the_session_left_behind():
    """A process group of its own, as sshd gives a session, whose leader
    takes a while to end on SIGTERM: the new pane's command waits until the
    whole group has gone before its probe starts, and marks its own
    session."""
    old = subprocess.Popen(["sh", "-c", "sleep 60 & sleep 60 & trap 'sleep 0.5; exit 143' TERM; wait"],
                           start_new_session=True)
    # Reaped as it ends, as sshd reaps a session's shell: a zombie still
    # counts as one of the group.
    threading.Thread(target=old.wait, daemon=True).start()
    try:
        lab.within(5, "the old session's children", lambda: len(group(old.pid)) == 3, interval=0.05)
        line = dialects.pane_command(dialects.POSIX, 'kill -0 -%d 2>/dev/null || echo gone' % old.pid, old.pid)
        new = subprocess.Popen(["sh", "-c", line], stdout=subprocess.PIPE, text=True)
        out = new.communicate(timeout=30)[0]
        assert out.splitlines()[-1] == "gone", out
        assert "\x1b[0mmcprobe-lab: session %d\n" % new.pid in out, out
    finally:
        if group(old.pid):
            os.killpg(old.pid, signal.SIGKILL)
        old.wait()
    # No such session: nothing to end, and the probe starts at once.
    assert subprocess.run(["sh", "-c", dialects.pane_command(dialects.POSIX, "true", old.pid)],
                          capture_output=True, timeout=5).returncode == 0
    # Windows hosts mark no session, and are sent no end of one.
    cmd = dialects.DIALECTS["cmd"]
    assert dialects.pane_command(cmd, "mcprobe", 4242) == dialects.pane_command(cmd, "mcprobe")


def group(pgid):
    """The processes of a process group."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            found.append(int(pid))
    return found


def test_windows_commands():
    cmd, powershell = dialects.DIALECTS["cmd"], dialects.DIALECTS["powershell"]
    line = dialects.pane_command(cmd, "mcprobe")
    # The probe runs after the loop, not in its body, and the line the
    # Console reads starts with its mark.
    assert line.endswith(") & mcprobe") and "%SSH_CONNECTION%" in line, line
    assert "@echo \x1b[0mmcprobe-lab: own address %a" in line, line
    line = dialects.pane_command(powershell, "mcprobe.exe")
    assert "Find-NetRoute -RemoteIPAddress 234.5.6.7" in line and "$env:SSH_CONNECTION" in line, line
    assert "[char]27 + '[0mmcprobe-lab: own address '" in line and line.endswith("; mcprobe.exe"), line
    # (folder, cmd.exe's clean-up or None where refused, PowerShell's)
    cases = [("C:\\Users\\a\\AppData\\Local\\Temp\\mcprobe-lab.x1",
              'if exist "C:\\Users\\a\\AppData\\Local\\Temp\\mcprobe-lab.x1\\" '
              'rmdir /s /q "C:\\Users\\a\\AppData\\Local\\Temp\\mcprobe-lab.x1"',
              "if (Test-Path -LiteralPath 'C:\\Users\\a\\AppData\\Local\\Temp\\mcprobe-lab.x1') { Remove-Item "
              "-LiteralPath 'C:\\Users\\a\\AppData\\Local\\Temp\\mcprobe-lab.x1' -Recurse -Force }"),
             ("C:\\a\"&del x", None, "if (Test-Path -LiteralPath 'C:\\a\"&del x') { Remove-Item "
              "-LiteralPath 'C:\\a\"&del x' -Recurse -Force }"),
             ("C:\\%PATH%", None, "if (Test-Path -LiteralPath 'C:\\%PATH%') { Remove-Item "
              "-LiteralPath 'C:\\%PATH%' -Recurse -Force }"),
             ("C:\\o'k\u2019", None, "if (Test-Path -LiteralPath 'C:\\o''k\u2019\u2019') { Remove-Item "
              "-LiteralPath 'C:\\o''k\u2019\u2019' -Recurse -Force }"),
             ("C:\\a\nb", None, None)]
    for folder, in_cmd, in_powershell in cases:
        for dialect, expected in ((cmd, in_cmd), (powershell, in_powershell)):
            try:
                got = dialect.remove(folder)
            except ValueError:
                got = None
            assert got == expected, (dialect.name, folder, got)


def test_windows_copy_commands():
    cmd, powershell = dialects.DIALECTS["cmd"], dialects.DIALECTS["powershell"]
    # The last of the lab's lines counts: "found" comes after "missing".
    # A name without an extension is looked up as the .exe; one with a
    # folder is looked for where it says.
    assert cmd.check("mcprobe") == ('echo mcprobe-lab: missing %PROCESSOR_ARCHITECTURE% & for %a in ("mcprobe.exe") '
                                    'do @if not "%~$PATH:a"=="" echo mcprobe-lab: found %PROCESSOR_ARCHITECTURE%')
    assert cmd.check("C:\\tools\\mcprobe.exe").endswith(
        ' & if exist "C:\\tools\\mcprobe.exe" echo mcprobe-lab: found %PROCESSOR_ARCHITECTURE%')
    assert "Get-Command -Name 'mc''probe' -CommandType Application" in powershell.check("mc'probe")
    for refused in ("mc%probe", 'mc"probe', "mc!probe"):
        try:
            cmd.check(refused)
        except ValueError:
            continue
        raise AssertionError("taken: %r" % refused)
    # %TEMP% is expanded before cmd.exe reads the line only inside the
    # loop's quoted set; the folder's name reaches the line through the
    # loop variable.
    assert cmd.make_folder("mcprobe-lab.0123456789abcdef") == (
        'for %a in ("%TEMP%\\mcprobe-lab.0123456789abcdef") do @mkdir %a && echo mcprobe-lab: folder %~a')
    assert powershell.make_folder("mcprobe-lab.0a").startswith(
        "$d = Join-Path $env:TEMP 'mcprobe-lab.0a'; New-Item -ItemType Directory -Path $d -ErrorAction Stop")
    folder = "C:\\Users\\a b\\Temp\\mcprobe-lab.0a"
    line = cmd.run_copy(folder, ["x y"])
    assert line.startswith('"C:\\Users\\a b\\Temp\\mcprobe-lab.0a\\mcprobe.exe" "x y" & if errorlevel 1 ('), line
    assert line.count('rmdir /s /q "%s"' % folder) == 3 and line.endswith("& exit 1)"), line
    line = powershell.run_copy(folder, [])
    assert line == ("& 'C:\\Users\\a b\\Temp\\mcprobe-lab.0a\\mcprobe.exe'; $s = $LASTEXITCODE; Remove-Item "
                    "-LiteralPath '%s' -Recurse -Force -ErrorAction SilentlyContinue; exit $s" % folder), line

if __name__ == "__main__":
    lab.main_all(globals())
