"""The simulated lab headless without --verdict, its commands on standard
input and its tmux window read from outside: the matrix pane shows the live
matrix, a host cut off the bridge as isolated and the command in the
timeline with its time; `show 2` brings up h2's pane, zoomed; `quit` ends
the lab with status 0, and a SIGTERM ends another with 143, and neither
leaves a namespace or a tmux server behind."""

import os
import re
import signal

import lab
from test_lab import Run

CUT = re.compile(r"^  \d\d:\d\d:\d\d \(\+\d+:\d\d\) cut 2: h2 is off the bridge$", re.M)


def full_mesh(text):
    return "full mesh: all 3 hosts hear each other" in text


def test_quit():
    with Run("w") as run:
        run.wait_started()
        window = run.tmux("list-panes", "-t", "lab:0", "-F", "#{pane_title}").stdout.split("\n")
        assert "matrix" in window, window
        run.wait_for("matrix", full_mesh)
        run.send("cut 2\n")
        # The last few cycles must all be after the cut before h2's row and
        # column are empty.
        run.wait_for("matrix", lambda text: re.search(r"^h2: isolated: ", text, re.M) and CUT.search(text), 40)
        run.send("show 2\n")
        lab.within(10, "h2's pane, zoomed", lambda: run.tmux(
            "display-message", "-p", "-t", "lab", "#{pane_title}|#{window_zoomed_flag}").stdout.strip()
            == "h2 198.18.0.2|1", interval=0.1)
        run.send("quit\n")
        assert run.wait(30) == 0, run.stderr()
        assert run.leftovers() == [], run.leftovers()


def test_signal():
    with Run("t") as run:
        run.wait_started()
        run.wait_for("matrix", full_mesh)
        os.kill(run.proc.pid, signal.SIGTERM)
        assert run.wait(30) == 128 + signal.SIGTERM, run.stderr()
        assert run.leftovers() == [], run.leftovers()


def test():
    test_quit()
    test_signal()


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
