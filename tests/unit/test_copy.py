"""--copy's own rules, without hosts: which release file a machine takes,
and what the lab will take from a host's answers, which are hostile input."""

import os
import tempfile

import lab
from netlab import copy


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


def test_command_words():
    assert copy.split_command("mcprobe", False) == ("mcprobe", [], False)
    assert copy.split_command("sudo /opt/mcprobe", False) == ("/opt/mcprobe", [], True)
    for refused in ("sudo -u x mcprobe", "sudo", "-x", "'unclosed"):
        try:
            copy.split_command(refused, False)
        except ValueError:
            continue
        raise AssertionError("taken: %r" % refused)


if __name__ == "__main__":
    lab.main_all(globals())
