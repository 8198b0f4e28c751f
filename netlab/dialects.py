"""The login shells a real host may have, and the lab's commands written for
each: a POSIX shell (or csh, or fish, which take the same one-line
commands), Windows' cmd.exe, and PowerShell.

The preflight tells them apart from what `echo $HOME%OS%` prints: a POSIX
shell expands $HOME alone ("/home/u%OS%"), cmd.exe expands %OS% alone
("$HOMEWindows_NT"), and PowerShell expands $HOME alone, to a Windows path
("C:\\Users\\u%OS%"). A host whose answer is none of these is taken for a
POSIX host, as every host was before.

Whatever the user gives goes into a Windows command quoted for its shell,
or is refused where that shell cannot quote it; nothing a host prints goes
into any command."""

import collections
import re
import shlex

from netlab import screen, ssh

DETECT = "echo $HOME%OS%"

# The address ssh reached, from the session's SSH_CONNECTION ("client port
# server port"): cmd.exe has no route lookup of its own. The group's parens
# keep the probe after it out of the loop's body, so that it runs when the
# variable is empty too. The line starts with the lab's mark, as the POSIX
# form's does.
CMD_ADDRESS = ('(for /f "tokens=3" %a in ("%SSH_CONNECTION%") do @echo \x1b[0mmcprobe-lab: own address %a '
               '^(the address ssh reached^))')
# The source of the route to the group, else the address ssh reached.
POWERSHELL_ADDRESS = "; ".join([
    "$a = $null; $how = ''",
    "try { $a = (Find-NetRoute -RemoteIPAddress 234.5.6.7 -ErrorAction Stop | Where-Object IPAddress "
    "| Select-Object -First 1).IPAddress; $how = '(the route to the group)' } catch { }",
    "if (-not $a) { $a = (\"$env:SSH_CONNECTION\" -split ' ')[2]; $how = '(the address ssh reached)' }",
    "if (-not $a) { $a = '?' }",
    "Write-Output ([char]27 + '[0mmcprobe-lab: own address ' + $a + ' ' + $how)",
])

# The characters a cmd.exe word may hold inside double quotes: cmd.exe has
# no escape that works there for '"', '%' or '!'.
CMD_SAFE = re.compile(r"[A-Za-z0-9 _.,:;=+@#$~\\/()\[\]{}'-]*")
# PowerShell takes the typographic single quotes for quotes too.
POWERSHELL_QUOTES = "'\u2018\u2019\u201a\u201b"

Dialect = collections.namedtuple("Dialect", "name windows address join remove")


def quote_cmd(word):
    if not CMD_SAFE.fullmatch(word):
        raise ValueError("cmd.exe cannot be given %r safely" % word[:40])
    return '"%s"' % word


def quote_powershell(word):
    if any(not ch.isprintable() for ch in word):
        raise ValueError("PowerShell cannot be given %r safely" % word[:40])
    return "'%s'" % "".join(ch * 2 if ch in POWERSHELL_QUOTES else ch for ch in word)


DIALECTS = {
    "sh": Dialect("sh", False, "sh -c " + shlex.quote(ssh.ADDRESS), "; ",
                  lambda folder: "rm -rf -- " + shlex.quote(folder)),
    "cmd": Dialect("cmd.exe", True, CMD_ADDRESS, " & ",
                   lambda folder: "rmdir /s /q " + quote_cmd(folder)),
    "powershell": Dialect("PowerShell", True, POWERSHELL_ADDRESS, "; ",
                          lambda folder: "Remove-Item -LiteralPath %s -Recurse -Force" % quote_powershell(folder)),
}
POSIX = DIALECTS["sh"]

def read(text):
    """The dialect of a host from what it printed for DETECT (a login
    script may have printed lines before it, and a pseudo-console its
    terminal sequences)."""
    lines = [screen.shown(line)[0].strip() for line in text.splitlines()]
    lines = [line for line in lines if line]
    last = lines[-1] if lines else ""
    if last == "$HOMEWindows_NT":
        return DIALECTS["cmd"]
    if re.fullmatch(r"[A-Za-z]:\\.*%OS%", last):
        return DIALECTS["powershell"]
    return POSIX


def pane_command(dialect, command):
    """The remote command of a host's pane: its own address first, then
    the probe."""
    return dialect.address + dialect.join + command
