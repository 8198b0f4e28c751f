"""--copy's own rules, without hosts: which release file a machine takes,
what the lab will take from a host's answers, which are hostile input, and
how its logins end: with a bounded tail of what they printed, and a copy
that runs out of time still known by its folder, and killed with what it
started."""

import os
import tempfile

import lab
from netlab.reach import copy, logins


def test_machine_to_file():
    with tempfile.TemporaryDirectory() as dist:
        for name in ("mcprobe-1.0.0-x86_64", "mcprobe-1.10.0-x86_64", "mcprobe-1.9.0-x86_64", "mcprobe-1.0.0-armv6l",
                     "mcprobe-1.0.0-aarch64", "mcprobe_1.0.0_arm64.deb", "mcprobe-1.0.0.exe", "SHA256SUMS"):
            open(os.path.join(dist, name), "w").close()
        files = copy.artefacts(dist)
        # The newest version wins; only 32-bit ARM falls back, to ARMv6.
        cases = [("x86_64", "mcprobe-1.10.0-x86_64"), ("aarch64", "mcprobe-1.0.0-aarch64"),
                 ("armv8l", "mcprobe-1.0.0-armv6l"), ("armv7l", "mcprobe-1.0.0-armv6l"),
                 ("armv6l", "mcprobe-1.0.0-armv6l"), ("arm64", None), ("i686", None), ("riscv64", None)]
        for machine, name in cases:
            chosen = copy.choose(files, machine)
            assert (chosen and os.path.basename(chosen)) == name, (machine, chosen)
        open(os.path.join(dist, "mcprobe-1.0.0-armv7l"), "w").close()
        for machine in ("armv8l", "armv7l"):
            assert copy.choose(copy.artefacts(dist), machine).endswith("-armv7l"), machine
        assert copy.windows_artefact(dist).endswith("mcprobe-1.0.0.exe")
        open(os.path.join(dist, "mcprobe-1.2.0.exe"), "w").close()
        assert copy.windows_artefact(dist).endswith("mcprobe-1.2.0.exe")


def test_answers_from_hosts():
    # A login script may print lines of its own; the last marker counts.
    noisy = "Welcome!\nmcprobe-lab: found x86_64\r\nmcprobe-lab: missing aarch64\n"
    assert copy.read_answer(noisy) == (False, "aarch64")
    assert copy.read_answer("Welcome!\n") == (None, None)
    for machine in ("x86_64; rm -rf /", "$(reboot)", "a" * 40, ""):
        assert "could not learn its machine" in copy.uncovered(machine, "/d", {}), machine
    folders = [("/tmp/mcprobe-lab.AbC123", True), ("/home/u/tmp/mcprobe-lab.x1y2z3", True),
               ("/tmp/../etc/mcprobe-lab.AbC123", False), ("/tmp/x y/mcprobe-lab.AbC123", False),
               ("/tmp/mcprobe-lab.AbC123; reboot", False), ("tmp/mcprobe-lab.AbC123", False), ("/", False)]
    for folder, fine in folders:
        assert copy.good_folder(folder) == fine, folder
    # A Windows host's folder must be the one of the name the lab chose.
    name = "mcprobe-lab.0123456789abcdef"
    folders = [("C:\\Users\\a\\AppData\\Local\\Temp\\" + name, True),
               ("C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\" + name, True),
               ("D:\\Temp (x86)\\a b\\" + name, True), ("C:\\Temp\\mcprobe-lab.0123456789abcdee", False),
               ("C:\\Temp\\..\\Windows\\" + name, False), ("C:\\Temp\\. .\\" + name, False),
               ("\\\\server\\share\\" + name, False), ("Temp\\" + name, False),
               ("C:\\Temp&del x\\" + name, False), ("C:\\%TEMP%\\" + name, False), ("C:\\" + name + "\n", False)]
    for folder, fine in folders:
        assert copy.good_windows_folder(folder, name) == fine, folder
    # 32-bit Windows cannot run the x86_64 build; a variable that is not
    # set comes back as its own name.
    assert "for its machine, x86: the Windows build is for AMD64 and ARM64" in copy.uncovered_windows(
        "x86", "/d", "/d/mcprobe.exe")
    assert "could not learn its machine" in copy.uncovered_windows("%PROCESSOR_ARCHITECTURE%", "/d", "/d/mcprobe.exe")


def test_command_words():
    assert copy.split_command("mcprobe", False) == ("mcprobe", [], False)
    assert copy.split_command("sudo /opt/mcprobe", False) == ("/opt/mcprobe", [], True)
    for refused in ("sudo -u x mcprobe", "sudo", "-x", "'unclosed"):
        try:
            copy.split_command(refused, False)
        except ValueError:
            continue
        raise AssertionError("taken: %r" % refused)


def test_logins_bounded_and_ended():
    # Local programs stand in for ssh: the loop runs whatever it is given.
    loud = logins.Login(["sh", "-c", "head -c 5000000 /dev/zero | tr '\\0' y; echo; echo done; "
                         "head -c 5000000 /dev/zero | tr '\\0' n >&2; echo said >&2"])
    with tempfile.TemporaryDirectory() as folder, open(__file__, "rb") as source:
        pid_file = os.path.join(folder, "pid")
        copied = {}
        # Names its folder, takes part of the data, then hangs with a child.
        stuck = logins.Login(["sh", "-c", "echo 'mcprobe-lab: folder /tmp/mcprobe-lab.Abc123'; head -c 100 >/dev/null; "
                              "sleep 60 & echo $! > %s; wait" % pid_file], data=source,
                             on_line=copy.Copy("host", copied).line)
        logins.run_all([loud, stuck], 2)
        assert loud.status == 0 and len(loud.out) == len(loud.err) == logins.TAIL, (loud.status, len(loud.out))
        assert loud.text("out").endswith("yyy\ndone\n") and logins.said(loud.text("err")).endswith("said"), (loud.out[-20:], loud.err[-20:])
        assert stuck.status is None and copied == {"host": "/tmp/mcprobe-lab.Abc123"}, (stuck.status, copied)
        assert stuck.why(2) == "no answer in 2 s", stuck.why(2)
        with open(pid_file) as f:
            child = int(f.read())
        assert not lab.alive(child), "the copy's child still runs"


if __name__ == "__main__":
    lab.main_all(globals())
