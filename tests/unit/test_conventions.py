"""What users expect of a command on their first day: --version gives the
release's version (the one CMakeLists.txt builds), --help names every
subcommand, the script runs the system's Python whatever PATH holds, and
--report without matplotlib, --windows without Wine and --engine without
its program are refused before the run, not after it, with the package
to install; mcprobe-lab(1) documents every option of the command and of
each subcommand, and no option that is not one."""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile

import lab
from netlab import VERSION, cli

LAB = os.path.join(lab.SOURCE, "scripts", "lab")


def test_version_and_help():
    with open(os.path.join(lab.SOURCE, "CMakeLists.txt")) as f:
        built = re.search(r"project\(mcprobe VERSION (\S+)", f.read()).group(1)
    assert VERSION == built, (VERSION, built)
    done = subprocess.run([sys.executable, LAB, "--version"], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "mcprobe-lab %s\n" % built), done
    shown = subprocess.run([sys.executable, LAB, "--help"], capture_output=True, text=True).stdout
    assert all("mcprobe-lab %s" % word in shown for word in ("attach", "judge", "remote")), shown
    with open(LAB) as f:
        assert f.readline() == "#!/usr/bin/python3\n"


def test_report_refused_before_the_run():
    # A Python that finds no matplotlib: the system's with Debian's folder
    # hidden, as a Python of its own would be.
    hidden = "import sys; sys.path = [p for p in sys.path if 'dist-packages' not in p]; sys.version_info = (3, 0); "
    # The options alone are read: nothing runs, whatever they say.
    done = subprocess.run([sys.executable, "-c", hidden + "sys.argv[0] = 'mcprobe-lab'; from netlab import cli; "
                           "cli.arguments()", "--verdict", "3", "--report", "/tmp/r.png"],
                          capture_output=True, text=True, cwd=lab.SOURCE, env=dict(os.environ, PYTHONNOUSERSITE="1"))
    assert done.returncode == 3 and "apt-get install python3-matplotlib" in done.stderr, done


# (the options, the programs they need, the packages the message names)
NEEDED = [
    (["--windows", "2"], ["wine"], "apt-get install wine wine64"),
    (["--engine", "clush", "--hosts-file", "hosts"], ["clush"], "apt-get install clustershell"),
    (["--engine", "pssh", "--hosts-file", "hosts"], ["parallel-ssh"], "apt-get install pssh"),
    (["--engine", "ansible", "--hosts-file", "hosts"], ["ansible"], "apt-get install ansible-core"),
    (["--engine", "pssh", "--nodeset", "h[1-3]"], ["parallel-ssh", "nodeset"], "apt-get install pssh clustershell"),
    (["--engine", "ansible", "--inventory", "hosts.yml"], ["ansible", "ansible-inventory"],
     "apt-get install ansible-core\n"),
]


def parsed(argv):
    """The lab's options read, as the run would read them first: the
    status it ends with, or None, and what it said."""
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        try:
            cli.arguments(argv)
        except SystemExit as e:
            return e.code, said.getvalue()
    return None, said.getvalue()


def test_tools_checked_before_the_run():
    path = os.environ["PATH"]
    with tempfile.TemporaryDirectory() as bare:
        try:
            for argv, tools, install in NEEDED:
                os.environ["PATH"] = bare
                status, said = parsed(argv)
                assert status == 3 and said.count("\n") == 1 and install in said, (argv, said)
                assert all("%s (for --" % tool in said for tool in tools), (argv, said)
                # The same options pass once the programs are on PATH.
                for tool in tools:
                    with open(os.path.join(bare, tool), "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(os.path.join(bare, tool), 0o755)
                assert parsed(argv) == (None, ""), argv
                for tool in tools:
                    os.unlink(os.path.join(bare, tool))
        finally:
            os.environ["PATH"] = path


def documented(page):
    """The options mcprobe-lab(1) documents, by command ("" for the lab
    itself): an option is documented where it tags an item, the lab's in
    OPTIONS and SCENARIOS, each subcommand's in its own part of
    SUBCOMMANDS."""
    found = {}
    section = command = None
    for line in page.splitlines():
        if line.startswith(".Sh "):
            section = line[4:]
            command = "" if section in ("OPTIONS", "SCENARIOS") else None
        elif line.startswith(".Ss ") and section == "SUBCOMMANDS":
            command = line[4:]
        elif line.startswith(".It ") and command is not None:
            found.setdefault(command, set()).update("-" + flag for flag in re.findall(r"\bFl (\S+)", line))
    return found


def test_man_page_documents_every_option():
    with open(os.path.join(lab.SOURCE, "man", "mcprobe-lab.1")) as f:
        page = documented(f.read())
    parsers = dict(cli.SUBCOMMANDS, **{"": cli.lab_parser})
    assert sorted(page) == sorted(parsers), sorted(page)
    for command, make in parsers.items():
        options = {option for action in make()._actions for option in action.option_strings}
        assert options == page[command], (command or "mcprobe-lab", "undocumented", sorted(options - page[command]),
                                          "not options", sorted(page[command] - options))


if __name__ == "__main__":
    lab.main_all(globals())
