"""The control line as scripts drive it, through the headless verdict: a
command written wrong ends the run with exit 3 and no verdict, every
mistake named, whether it waited at the start or came later; a second lab
under a name in use is refused with exit 3 while the first runs on and
passes; what a killed lab left goes at the next run, and nothing of a live
one, nor a namespace that only shares a lab's prefix, nor what runs in it;
`restart N` starts host N's probe again, and the verdict after it is a
full mesh."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import lab
from runs import SCRIPT, read_log, simulated

# The commands, and what the lab must say about them on standard error:
# every mistake, in order. The words of each mistake the parser names are
# tests/unit/test_control.py's table.
MISTAKES = [
    ("mutte 2\nmute 9\nquerier off\n", ["no command 'mutte': help lists them",
                                        "no host 9: the hosts are 1\u20134", "querier needs --switch snooping"]),
    # The last line of a script need not end in a line end.
    ("mute 2\nmutte 3", ["no command 'mutte': help lists them"]),
]


def said(run):
    return [line for line in run.stderr().split("\n") if line.startswith("mcprobe-lab: ")]


def test_mistakes():
    for commands, expected in MISTAKES:
        with simulated("x", "--verdict", "3", hosts=4, commands=commands) as run:
            if not commands.endswith("\n"):
                run.end_input()
            status = run.wait()
            printed = run.stdout()
            assert (status, printed) == (3, ""), (commands, status, printed, run.stderr())
            assert said(run) == ["mcprobe-lab: " + text for text in expected] + [
                "mcprobe-lab: no verdict: the commands above are not written right"], (commands, run.stderr())
            assert run.leftovers() == [], run.leftovers()


def test_later_mistake():
    """A mistake that comes once the probes run ends the run too, before
    the verdict it would otherwise have had."""
    with simulated("y", "--verdict", "3", hosts=4) as run:
        run.wait_started()
        run.send("mute 99\n")
        assert run.wait() == 3, run.stderr()
        assert said(run)[0] == "mcprobe-lab: no host 99: the hosts are 1\u20134", run.stderr()
        assert run.stdout() == ""


def test_name_in_use():
    with simulated("n", "--verdict", "3", "--json") as first:
        first.wait_started()
        second = subprocess.run([sys.executable, SCRIPT, "--name", first.name, "--probe", lab.probe_program(),
                                 "--verdict", "3"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=60)
        assert (second.returncode, second.stdout) == (3, ""), (second.returncode, second.stderr)
        assert second.stderr == "mcprobe-lab: a lab named %s runs (pid %d)\n" % (first.name, first.proc.pid), \
            second.stderr
        status, doc = first.verdict()
        assert status == 0, (doc["verdict"], first.stderr())
        assert first.leftovers() == [], first.leftovers()


def test_killed():
    """A lab killed with SIGKILL leaves its namespaces, tmux server, lock
    and folder; the next run, under any name, removes them all, and not a
    thing of a lab that runs."""
    with simulated("k") as killed, simulated("l") as live:
        killed.wait_started()
        live.wait_started()
        os.kill(killed.proc.pid, signal.SIGKILL)
        killed.wait()
        assert killed.leftovers(), "a killed lab leaves what it made"
        with simulated("m", "--verdict", "3", commands="mutte\n") as next_run:
            assert next_run.wait() == 3, next_run.stderr()
        assert killed.leftovers() == [], killed.leftovers()
        assert len(live.namespaces()) == 4 and live.tmux("has-session", "-t", "lab").returncode == 0, \
            live.leftovers()
        live.wait_for("matrix", lambda text: "full mesh: all 3 hosts hear each other" in text)
        live.send("quit\n")
        assert live.wait() == 0, live.stderr()
        assert live.leftovers() == [], live.leftovers()


def pids_in(netns):
    return lab.run("ip", "netns", "pids", netns, check=False).stdout.split()


@contextlib.contextmanager
def users_namespaces(*names):
    """Namespaces the test makes as a user would, each with a sleep of the
    test's own in it; at the end the sleeps are ended by their PIDs and the
    namespaces removed."""
    made, sleeps = [], []
    try:
        for netns in names:
            lab.run("ip", "netns", "add", netns)
            made.append(netns)
            # ip netns exec becomes the sleep itself.
            sleep = subprocess.Popen(["ip", "netns", "exec", netns, "sleep", "600"])
            sleeps.append(sleep)
            lab.within(10, "a sleep in " + netns, lambda: str(sleep.pid) in pids_in(netns))
        yield dict(zip(made, sleeps))
    finally:
        for sleep in sleeps:
            sleep.kill()
            sleep.wait()
        for netns in made:
            lab.run("ip", "netns", "del", netns, check=False)


def test_only_what_it_made():
    """A killed lab's namespaces and tmux server go at the next run, while
    the user's namespaces that share its prefix, one named as its next host
    would be, stay with what runs in them; a lab that finds the name of one
    of its own hosts taken ends with exit 3 and leaves that one too."""
    taken = "lab%du" % os.getpid()
    with simulated("d") as dead:
        dead.wait_started()
        left = dead.namespaces()
        assert len(left) == 4, left
        os.kill(dead.proc.pid, signal.SIGKILL)
        dead.wait()
        with users_namespaces(dead.name + "-h4", dead.name + "-web", taken + "-h2") as users:
            with simulated("u", "--verdict", "3") as run:
                assert run.name == taken
                assert run.wait() == 3 and "File exists" in run.stderr(), run.stderr()
                listed = [line.split()[0] for line in lab.run("ip", "netns", "list").stdout.split("\n") if line]
                assert not set(left) & set(listed), (left, listed)
                assert dead.tmux("list-sessions").returncode != 0, "the dead lab's tmux server runs"
                for netns, sleep in users.items():
                    assert sleep.poll() is None and pids_in(netns) == [str(sleep.pid)], (netns, pids_in(netns))
                assert run.namespaces() == [taken + "-h2"], run.namespaces()
                assert [path for path in run.leftovers() if "-h2" not in path] == [], run.leftovers()
        assert dead.leftovers() == [], dead.leftovers()


def test_restart():
    folder = tempfile.mkdtemp(prefix="mcprobe-lablog-")
    try:
        with simulated("r", "--verdict", "3", "--json", "--log", folder) as run:
            run.wait_started()
            run.wait_for("h2 198.18.0.2", lambda text: "Multicast sent to group 234.5.6.7" in text)
            run.send("restart 2\n")
            status, doc = run.verdict()
        assert status == 0, (doc["verdict"], run.stderr())
        assert "restart 2: h2's probe started again" in [entry["text"] for entry in doc["timeline"]], doc
        # The probe ran twice on its console: it ended, and started again.
        texts = [text for _, text in read_log(os.path.join(folder, "002-h2.log"))]
        starts = [i for i, text in enumerate(texts) if text == "Using UDP port 15, press any key to exit"]
        ended = next(i for i, text in enumerate(texts) if text.endswith("mcprobe-lab: ended, status 0"))
        assert len(starts) == 2 and starts[0] < ended < starts[1], texts
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main_all(globals())
