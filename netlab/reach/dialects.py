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
import ntpath
import re
import shlex

from netlab.base import rows

DETECT = "echo $HOME%OS%"

# Run on the host before its probe: the address the probe will greet from,
# found as the probe finds it (the first hosts-file address of the host's
# name that the host holds, else the source of the route to the group), else
# the address ssh reached. It prints one line that starts with the lab's
# marker; a host without ip(8) or awk falls through to the last. It is one
# line with no '!', as csh, which may be the login shell, takes only that.
ADDRESS = "; ".join([
    "n=$(hostname 2>/dev/null)",
    "held=$(ip -4 -o addr show 2>/dev/null | awk '{ split($4, a, \"/\"); print a[1] }')",
    "a= how=",
    "for x in $(awk -v n=\"$n\" '{ sub(/#.*/, \"\") } NF < 2 || $1 ~ /:/ || $1 ~ /^127[.]/ { next } "
    "{ for (i = 2; i <= NF; i++) if (tolower($i) == tolower(n)) { print $1; break } }' /etc/hosts 2>/dev/null); "
    "do for h in $held; do if [ \"$h\" = \"$x\" ]; then a=$x how=\"(its hosts file)\"; break 2; fi; done; done",
    "if [ -z \"$a\" ]; then a=$(ip -4 route get 234.5.6.7 2>/dev/null | sed -n 's/.* src \\([0-9.]*\\).*/\\1/p' "
    "| head -n 1); how=\"(the route to the group)\"; fi",
    "if [ -z \"$a\" ]; then set -- $SSH_CONNECTION; a=${3:-} how=\"(the address ssh reached)\"; fi",
    "printf '\\033[0mmcprobe-lab: own address %s %s\\n' \"${a:-?}\" \"$how\"",
])

# The pane's session on a POSIX host, printed by a shell its login shell
# started: sshd made that login shell the leader of the session's own
# process group, in which the probe runs too. A restart ends the group
# where the probe may have outlived its ssh.
SESSION = "printf '\\033[0mmcprobe-lab: session %s\\n' \"$PPID\""
# A probe whose ssh went away (a link down) runs on until its sshd sees
# the connection gone, holding port 15: a restart's session first ends the
# old one's group and waits, five seconds at most, until it has gone.
END_SESSION = ("kill -TERM -%(g)d 2>/dev/null && { i=0; while kill -0 -%(g)d 2>/dev/null && [ $i -lt 50 ]; "
               "do sleep 0.1; i=$((i + 1)); done; kill -KILL -%(g)d 2>/dev/null; }; true")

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

# An IPv6 group's own address: the source of the route to the group, else
# the address ssh reached. (%s is the group, which the lab checked is an
# address.)
ADDRESS6 = "; ".join([
    "a=$(ip -6 route get %s 2>/dev/null | sed -n 's/.* src \\([0-9a-fA-F:]*\\).*/\\1/p' | head -n 1)",
    "how=\"(the route to the group)\"",
    "if [ -z \"$a\" ]; then set -- $SSH_CONNECTION; a=${3:-} how=\"(the address ssh reached)\"; fi",
    "printf '\\033[0mmcprobe-lab: own address %%s %%s\\n' \"${a:-?}\" \"$how\"",
])
POWERSHELL_ADDRESS6 = POWERSHELL_ADDRESS.replace("234.5.6.7", "%s")
OWN_ADDRESS = re.compile(r"mcprobe-lab: own address (\S+) ")


def address_command(dialect, group):
    """The command that prints a host's own address for a group's
    family: the pane's own for IPv4, the route to the group's for IPv6."""
    if ":" not in group:
        return dialect.address if dialect.windows else in_sh(ADDRESS)
    if not re.fullmatch(r"[0-9a-fA-F:.]+", group):
        raise ValueError("not an IPv6 group: %r" % group[:40])
    if dialect.name == "PowerShell":
        return POWERSHELL_ADDRESS6 % group
    return dialect.address if dialect.windows else in_sh(ADDRESS6 % group)


def own_address(text):
    """The address a host's address command printed, or None."""
    found = [OWN_ADDRESS.match(rows.shown(line)[0].strip()) for line in text.splitlines()]
    found = [f.group(1) for f in found if f and f.group(1) != "?"]
    return found[-1] if found else None


# --copy's preflight on a POSIX host: whether the host has the program, and
# its machine.
CHECK = ("if command -v %s >/dev/null 2>&1; then w=found; else w=missing; fi; "
         "printf 'mcprobe-lab: %%s %%s\\n' \"$w\" \"$(uname -m 2>/dev/null)\"")

# The characters a cmd.exe word may hold inside double quotes: cmd.exe has
# no escape that works there for '"', '%' or '!'.
CMD_SAFE = re.compile(r"[A-Za-z0-9 _.,:;=+@#$~\\/()\[\]{}'-]*")
# PowerShell takes the typographic single quotes for quotes too.
POWERSHELL_QUOTES = "'\u2018\u2019\u201a\u201b"

# For --copy: the preflight's check of whether the program is on the PATH,
# and the machine's name; a new folder, of the name the lab chose, under the
# user's own temporary folder (private to the user on Windows); the copy run
# from there, its folder removed when it ends, with the probe's status kept;
# and the lab's own removal at its end, quiet where the folder has gone.
Dialect = collections.namedtuple("Dialect", "name windows address join check make_folder run_copy remove")


def in_sh(script):
    """A POSIX host's command that runs the script under sh, whatever its
    login shell: the script is one line with no '!', for a csh."""
    return "sh -c " + shlex.quote(script)


def sh_check(program):
    return in_sh(CHECK % shlex.quote(program))


def quote_cmd(word):
    if not CMD_SAFE.fullmatch(word):
        raise ValueError("cmd.exe cannot be given %r safely" % word[:40])
    return '"%s"' % word


def quote_powershell(word):
    if any(not ch.isprintable() for ch in word):
        raise ValueError("PowerShell cannot be given %r safely" % word[:40])
    return "'%s'" % "".join(ch * 2 if ch in POWERSHELL_QUOTES else ch for ch in word)


def cmd_check(program):
    # A loop variable's ~$PATH: looks a file name up on the PATH, which
    # takes the name with its extension. The last of the lab's lines
    # counts: "missing" goes first, then "found" where it is. (Wine's
    # cmd.exe runs no if-else inside a loop's body.)
    if "." not in ntpath.basename(program):
        program += ".exe"
    said = "echo mcprobe-lab: %s %%PROCESSOR_ARCHITECTURE%%"
    if ntpath.basename(program) != program:
        return "%s & if exist %s %s" % (said % "missing", quote_cmd(program), said % "found")
    return '%s & for %%a in (%s) do @if not "%%~$PATH:a"=="" %s' % (said % "missing", quote_cmd(program),
                                                                  said % "found")


def cmd_make_folder(name):
    # A loop variable is put in after the line is read, so that whatever
    # %TEMP% holds is never read as cmd.exe's syntax. The name is the lab's
    # own, of letters, digits and a dot.
    return 'for %%a in ("%%TEMP%%\\%s") do @mkdir %%a && echo mcprobe-lab: folder %%~a' % name


def cmd_run_copy(folder, arguments):
    # cmd.exe keeps no status across the next command on a line, but "if
    # errorlevel N" (N or more) reads it when it runs: a probe that fails
    # ends with status 1, as does one that a crash ended (a negative one).
    removal = "rmdir /s /q " + quote_cmd(folder)
    probe = " ".join(quote_cmd(word) for word in [folder + "\\mcprobe.exe"] + arguments)
    return "%s & if errorlevel 1 (%s & exit 1) else if errorlevel 0 (%s & exit 0) else (%s & exit 1)" % (
        probe, removal, removal, removal)


def cmd_remove(folder):
    return "if exist %s rmdir /s /q %s" % (quote_cmd(folder + "\\"), quote_cmd(folder))


def powershell_check(program):
    return ("if (Get-Command -Name %s -CommandType Application -ErrorAction SilentlyContinue) { $w = 'found' } "
            "else { $w = 'missing' }; Write-Output ('mcprobe-lab: ' + $w + ' ' + $env:PROCESSOR_ARCHITECTURE)"
            % quote_powershell(program))


def powershell_make_folder(name):
    return ("$d = Join-Path $env:TEMP %s; New-Item -ItemType Directory -Path $d -ErrorAction Stop | Out-Null; "
            "Write-Output ('mcprobe-lab: folder ' + $d)" % quote_powershell(name))


def powershell_run_copy(folder, arguments):
    words = " ".join(quote_powershell(word) for word in [folder + "\\mcprobe.exe"] + arguments)
    return ("& %s; $s = $LASTEXITCODE; Remove-Item -LiteralPath %s -Recurse -Force -ErrorAction SilentlyContinue; "
            "exit $s" % (words, quote_powershell(folder)))


def powershell_remove(folder):
    return "if (Test-Path -LiteralPath %s) { Remove-Item -LiteralPath %s -Recurse -Force }" % (
        quote_powershell(folder), quote_powershell(folder))


def windows_argument(word):
    """A word as a Windows program's C runtime takes it back from its
    command line: in double quotes, a '"' and the backslashes before it, or
    before the closing quote, escaped."""
    out, slashes = ['"'], 0
    for ch in word:
        if ch == "\\":
            slashes += 1
            continue
        out.append("\\" * (slashes * 2 + 1) + ch if ch == '"' else "\\" * slashes + ch)
        slashes = 0
    out.append("\\" * (slashes * 2) + '"')
    return "".join(out)


def quote_cmd_argument(word):
    """A program's argument on a cmd.exe line: within cmd.exe's double
    quotes, with the backslashes that end it doubled, as the program's C
    runtime reads them."""
    if not CMD_SAFE.fullmatch(word):
        raise ValueError("cmd.exe cannot be given %r safely" % word[:40])
    return windows_argument(word)


def windows_program(command):
    """A Windows program's path as --command gives it, without the quotes
    a user may have put around it."""
    program = command.strip()
    if len(program) >= 2 and program[0] == program[-1] and program[0] in "'\"":
        program = program[1:-1]
    if not program:
        raise ValueError("--command names no program")
    return program


def powershell_arguments(arguments):
    """Start-Process's -ArgumentList for the arguments, where there are
    any: one line, as the program's C runtime splits it."""
    if not arguments:
        # Start-Process takes no empty -ArgumentList.
        return ""
    return " -ArgumentList " + quote_powershell(" ".join(windows_argument(word) for word in arguments))


def program_line(dialect, command, arguments):
    """The line that runs the program --command names, with its own words
    and the arguments after them, every one of them data in the host's
    shell: POSIX single quotes; on PowerShell, the program's command line
    built as its C runtime splits it, handed whole to Start-Process, whose
    -ArgumentList PowerShell passes on unchanged; on cmd.exe, double quotes,
    where a word cmd.exe cannot quote is refused (ValueError). On Windows
    --command is the program's path whole, backslashes and spaces too."""
    if dialect.windows:
        program, arguments = windows_program(command), list(arguments)
    else:
        try:
            words = shlex.split(command)
        except ValueError as e:
            raise ValueError("--command %r: %s" % (command, e))
        if not words:
            raise ValueError("--command names no program")
        return " ".join(shlex.quote(word) for word in words + list(arguments))
    if dialect.name == "cmd.exe":
        return " ".join([quote_cmd(program)] + [quote_cmd_argument(word) for word in arguments])
    return ("$p = Start-Process -FilePath %s%s -NoNewWindow -PassThru; $null = $p.Handle; "
            "$p.WaitForExit(); exit $p.ExitCode" % (quote_powershell(program), powershell_arguments(arguments)))


# A POSIX host's copy goes to the standard input of the command that makes
# its folder (reach/copy.py), not into a folder the lab names.
DIALECTS = {
    "sh": Dialect("sh", False, in_sh(SESSION + "; " + ADDRESS), "; ", sh_check, None, None,
                  lambda folder: "rm -rf -- " + shlex.quote(folder)),
    "cmd": Dialect("cmd.exe", True, CMD_ADDRESS, " & ", cmd_check, cmd_make_folder, cmd_run_copy, cmd_remove),
    "powershell": Dialect("PowerShell", True, POWERSHELL_ADDRESS, "; ", powershell_check, powershell_make_folder,
                          powershell_run_copy, powershell_remove),
}
POSIX = DIALECTS["sh"]

def read(text):
    """The dialect of a host from what it printed for DETECT (a login
    script may have printed lines before it, and a pseudo-console its
    terminal sequences)."""
    lines = [rows.shown(line)[0].strip() for line in text.splitlines()]
    lines = [line for line in lines if line]
    last = lines[-1] if lines else ""
    if last == "$HOMEWindows_NT":
        return DIALECTS["cmd"]
    if re.fullmatch(r"[A-Za-z]:\\.*%OS%", last):
        return DIALECTS["powershell"]
    return POSIX


def pane_command(dialect, command, lingering=None, group=None):
    """The remote command of a host's pane: its own address first (for an
    IPv6 group, its address of that family), then the probe; on a POSIX
    host, the end of the session a restart's old probe may still run in
    (lingering, its ID) before both."""
    first = in_sh(END_SESSION % {"g": lingering}) + dialect.join if lingering and not dialect.windows else ""
    address = dialect.address
    if group and ":" in group:
        address = address_command(dialect, group)
        if not dialect.windows:
            # The pane's session line, which the IPv4 form prints with it.
            address = in_sh(SESSION) + dialect.join + address
    return first + address + dialect.join + command
