"""The one command an engine (Ansible, ClusterShell, pssh) runs on every
host, and the stamped lines it prints, which the judge reads.

The command prints the lab's own-address line, then runs the probe under a
terminal of its own (util-linux's script, else Python's pty module), from a
start time that every host waits for, and gives it a key after so many
seconds, or as soon as what it prints has no reader: the engine that ran it
ended, and with it the host's ssh session. Each line it prints goes out
with the host's clock in front, in the lab's escaped form: a CR the probe
or a payload printed stays a visible \\x0d, so the judge can count a line's
CRs as the live lab does, and a backslash is doubled, so that no payload
can write that form itself.

It is one line for a POSIX login shell of any kind: the login shell only
starts sh with the script as one quoted word. A Windows host gets its own
form (--shell): the probe there prints straight to its console, which no
pipe sees, so the command gives it a console of PowerShell's and reads the
lines back from that console's screen, and presses its key through that
console's input. cmd.exe can do none of that (it reads only pipes, has no
clock in seconds since the epoch and cannot press a key), so its form is
one line that hands the same script to Windows PowerShell.
"""

import base64
import math
import re
import shlex

from netlab.reach.dialects import (ADDRESS, POSIX, POWERSHELL_ADDRESS, program_line, powershell_arguments,
                                   quote_powershell, windows_program)
from netlab.verdict.console import MARK_ENDED

# A line as the lab writes it in --log (the wall clock and the seconds since
# the lab started), or as the remote command writes it (the host's clock, in
# seconds since the epoch), then one space and the escaped text. The stamp
# is a word of its own: an address before a colon (a stream's host) is none.
STAMPED = re.compile(r"(?:\d\d:\d\d:\d\d\.\d+ \+(\d+(?:\.\d+)?)|(\d+(?:\.\d+)?))(?: (.*))?$")
ESCAPE = re.compile(r"\\(\\|x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4})")

# Escapes each line as the lab's log does, with the clock in front: in the
# shell itself, which reads a pipe as it fills (awk and sed wait for more).
LOOP = ("cr=$(printf '\\r'); "
        "rep() { R=; t=$1; while :; do case $t in *\"$2\"*) R=$R${t%%%%\"$2\"*}$3; t=${t#*\"$2\"};; "
        "*) R=$R$t; return;; esac; done; }; "
        "while IFS= read -r l || [ -n \"$l\" ]; do "
        "case $l in *\\\\*) rep \"$l\" '\\' '\\\\'; l=$R;; esac; "
        "case $l in *\"$cr\"*) rep \"$l\" \"$cr\" '\\x0d'; l=$R;; esac; "
        "printf '%%s %%s\\n' \"%s\" \"$l\" || exit 1; done")
# The clock: bash's own where the host has a bash that keeps one (5.0 and
# later), else date's, run once a line, which a drain of hundreds of lines
# on a busy host makes late. A line that cannot go out means the session
# hung up: the probe gets its key at once, and what it still prints is
# read, so that its terminal stays up until it has seen the key.
STAMPER = ("if bash -c '[ -n \"${EPOCHREALTIME:-}\" ]' 2>/dev/null; then LC_ALL=C bash -c %s; else (%s); fi || "
           "{ kill $k 2>/dev/null; cat >/dev/null; }" % (shlex.quote(LOOP % "$EPOCHREALTIME"), LOOP % "$(date +%s.%N)"))

# A terminal for the probe: script, else Python's own pty, else a line that
# says what the host lacks, in the form the lab's panes end with.
TERMINAL = ("if command -v script >/dev/null 2>&1; then script -qfec \"$p\" /dev/null; "
            "elif command -v python3 >/dev/null 2>&1; then python3 -c 'import pty, sys; "
            "sys.exit(pty.spawn([\"sh\", \"-c\", sys.argv[1]]) >> 8)' \"$p\"; "
            "else echo 'mcprobe-lab: no terminal for the probe: install util-linux (script) or python3' >&2; "
            "exit 1; fi")

# Four cycles and a little: enough for a verdict on three.
SECONDS = 15

NEEDS = ("script (util-linux) or python3 for the probe's terminal; awk, date with %N (GNU coreutils) "
         "and a sleep that takes fractions")

WINDOWS_NEEDS = "Windows PowerShell (powershell.exe), for cmd.exe's form too"


def traffic_words(traffic, busy_ok=False, sources=()):
    """mcgroup-probe's arguments for the user's traffic: none for the
    probe's own, which mcprobe sends with none."""
    if traffic.own:
        return []
    return traffic.options(busy_ok, sources)


def body(command, seconds, start_at=None, arguments=()):
    """The script that sh runs on the host; arguments, mcgroup-probe's for
    the user's traffic, go after the command, each quoted as data."""
    if arguments:
        command = program_line(POSIX, command, arguments)
    timer, wait, key_at = "", "", format_seconds(seconds)
    if start_at is not None:
        # Until the start, from the host's clock; a host that comes late
        # starts at once.
        timer = ("set -- $(date +%%s.%%N | awk '{ d = %s - $1; if (d < 0) d = 0; printf \"%%.3f %%.3f\", d, d + %s }'); "
                 % (format_epoch(start_at), key_at))
        wait, key_at = 'sleep "$1"; ', '"$2"'
    # The key's time is one sleep of the shell's, which the shell reaps as
    # it waits for the probe, so that kill -0 tells when it ended; ended
    # early, by the stamping of a line that had no reader, it gives the key
    # at once.
    timer += "sleep %s >/dev/null 2>&1 & k=$!; " % key_at
    key = "{ while kill -0 $k 2>/dev/null; do sleep 0.2; done; printf x; }"
    probe = "p=%s; %s%s | { %s; }" % (shlex.quote(command), wait, key, TERMINAL)
    ended = "printf '%s%%s\\n' \"$?\"" % MARK_ENDED.replace("\x1b", "\\033")
    return "%s{ sh -c %s; %s; %s; } 2>&1 | { %s; }" % (timer, shlex.quote(ADDRESS), probe, ended, STAMPER)


# The script for PowerShell, run with no terminal from the engine: the
# probe shares PowerShell's own console, and the stamped lines go to the
# engine's pipe, never into that console. S stamps and escapes a line as LOOP does, and
# escapes every other control byte too, which the judge reads back the same.
# Only rows above the cursor are read: the row it is on may be unfinished.
# A wider buffer keeps a long payload on one row where the console lets it.
POWERSHELL = """$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'
function S($t) { $ms = [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()
  $t = [regex]::Replace($t.Replace('\\', '\\\\'), '[\\x00-\\x1f\\x7f]', { '\\x{0:x2}' -f [int][char]$args[0].Value })
  [Console]::Out.WriteLine('{0}.{1:000} {2}' -f [int64][math]::Floor($ms / 1000), ($ms %% 1000), $t) }
trap { S ('mcprobe-lab: ' + $_); exit 1 }
if (-not [Console]::IsOutputRedirected) { throw 'the probe shares the console: run this with no terminal' }
foreach ($l in @(& { %(address)s })) { S $l }
%(wait)s$u = $Host.UI.RawUI; try { $u.BufferSize = New-Object Management.Automation.Host.Size 512, $u.BufferSize.Height } catch { }
$n = $u.CursorPosition.Y
function R { $y = $u.CursorPosition.Y; if ($y -le $n) { return }
  $b = $u.GetBufferContents((New-Object Management.Automation.Host.Rectangle 0, $n, ($u.BufferSize.Width - 1), ($y - 1)))
  for ($i = 0; $i -lt $b.GetLength(0); $i++) { S (-join $(for ($j = 0; $j -lt $b.GetLength(1); $j++) { $b[$i, $j].Character })).TrimEnd() }
  $script:n = $y }
Add-Type -Namespace McprobeLab -Name Console -MemberDefinition '[DllImport(\"kernel32.dll\", CharSet = CharSet.Unicode)] public static extern IntPtr CreateFileW(string n, uint a, uint s, IntPtr p, uint c, uint f, IntPtr t); [DllImport(\"kernel32.dll\")] public static extern bool WriteConsoleInputW(IntPtr h, short[] r, uint n, out uint w);'
$p = Start-Process -FilePath %(command)s -NoNewWindow -PassThru; $null = $p.Handle
$key = (Get-Date).AddSeconds(%(seconds)s); $w = 0
while (-not $p.WaitForExit(100)) { R
  if ($key -and (Get-Date) -ge $key) { $key = $null
    $h = [McprobeLab.Console]::CreateFileW('CONIN$', [uint32]3221225472, 3, [IntPtr]::Zero, 3, 0, [IntPtr]::Zero)
    $null = [McprobeLab.Console]::WriteConsoleInputW($h, [int16[]](1, 0, 1, 0, 1, 0x58, 0x2d, 0x78, 0, 0), 1, [ref]$w) } }
R; S ([string][char]27 + %(ended)s + $p.ExitCode)"""
# Until the start, from the host's clock; a host that comes late starts at
# once.
POWERSHELL_WAIT = ("$d = %d - [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds(); "
                   "if ($d -gt 0) { Start-Sleep -Milliseconds $d }\n")
# What cmd.exe takes as one word and hands on unchanged: base64's letters.
POWERSHELL_FROM_CMD = "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand "
# The longest line cmd.exe takes.
CMD_LINE = 8191


def powershell(command, seconds, start_at=None, arguments=()):
    """The script for a PowerShell login shell."""
    wait = "" if start_at is None else POWERSHELL_WAIT % round(start_at * 1000)
    program = quote_powershell(windows_program(command) if arguments else command) + powershell_arguments(arguments)
    return POWERSHELL % {"address": POWERSHELL_ADDRESS, "wait": wait, "command": program,
                         "seconds": format_seconds(seconds),
                         "ended": quote_powershell(MARK_ENDED[1:])}


def cmd(command, seconds, start_at=None, arguments=()):
    """The line for a cmd.exe login shell: the PowerShell script, encoded
    as PowerShell takes it, so that no character of it is cmd.exe's."""
    script = powershell(command, seconds, start_at, arguments).encode("utf-16-le")
    result = POWERSHELL_FROM_CMD + base64.b64encode(script).decode("ascii")
    if len(result) > CMD_LINE:
        raise ValueError("the command is too long for cmd.exe's line (%d characters)" % len(result))
    return result


def line(command="mcprobe", seconds=SECONDS, start_at=None, shell="sh", arguments=()):
    """The remote command, as one line, for the host's login shell;
    arguments are mcgroup-probe's, for the user's traffic."""
    if shell == "cmd":
        return cmd(command, seconds, start_at, arguments)
    if shell == "powershell":
        return powershell(command, seconds, start_at, arguments).replace("\n", "; ")
    return "sh -c " + shlex.quote(body(command, seconds, start_at, arguments))


def format_seconds(seconds):
    return ("%.3f" % seconds).rstrip("0").rstrip(".")


def format_epoch(epoch):
    return ("%.3f" % epoch).rstrip("0").rstrip(".")


def unescape(text):
    """The text of a stamped line as it came: its CRs and control bytes."""
    if "\\" not in text:
        return text
    # The probe's own lines end in CRs and hold no other escape.
    stripped, crs = text, 0
    while stripped.endswith("\\x0d"):
        stripped, crs = stripped[:-4], crs + 1
    if "\\" not in stripped:
        return stripped + "\r" * crs
    return ESCAPE.sub(lambda found: "\\" if found.group(1) == "\\" else chr(int(found.group(1)[1:], 16)), text)


def stamped(text):
    """A stamped line's time and text as it came, or None for a line that
    carries no stamp (an engine's own, a shell's)."""
    stamp, _, rest = text.partition(" ")
    if stamp[:1].isdigit() and ":" not in stamp:
        # The remote command's form, the usual one.
        try:
            when = float(stamp)
        except ValueError:
            return None
        return (when, unescape(rest)) if math.isfinite(when) else None
    found = STAMPED.match(text)
    if not found:
        return None
    return float(found.group(1) or found.group(2)), unescape(found.group(3) or "")
