"""What users expect of a command on their first day: --version gives the
release's version (the one CMakeLists.txt builds), --help names every
subcommand, the script runs the system's Python whatever PATH holds, and
--report without matplotlib is refused before the run, not after it."""

import os
import re
import subprocess
import sys

import lab
from netlab import VERSION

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


if __name__ == "__main__":
    lab.main_all(globals())
