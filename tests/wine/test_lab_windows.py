"""Simulated labs with Windows hosts, the Windows build under Wine: an
all-Windows lab and a mixed one (h2 and h4 Windows, h1 and h3 Linux) give a
full mesh, the JSON marking the Windows hosts, and `mute 2` on the mixed one is named as h2's send side, as on
Linux, and so do two Windows hosts among sixteen, whose panes are narrow;
each Windows host has a prefix of its own while the lab runs, and
none is left once it ends. The labs run at once, to keep the test short.
A Windows lab run on a terminal, a pane of the test's own, leaves that
terminal's size as it was, and says that Wine starts while it does.
The guard before Wine refuses to start it in a namespace that is not the
host's, or where it cannot tell."""

import contextlib
import os
import sys

import lab
from netlab.sim import network, wine
from runs import LOCKS, SCRIPT, Run, simulated

# (tag, hosts, --windows, commands, exit status, what the verdict says): with
# sixteen hosts to a window the panes are narrower than the probe's lines,
# which Wine's console would break.
CASES = [
    ("a", 4, "all", "", 0, "full mesh: all 4 hosts hear each other"),
    ("m", 4, "2,4", "", 0, "full mesh: all 4 hosts hear each other"),
    ("u", 4, "2,4", "mute 2\n", 1, "send side: h2"),
    ("n", 16, "3,16", "", 0, "full mesh: all 16 hosts hear each other"),
]


def start(tag, hosts, windows, commands):
    run = simulated("w" + tag, "--windows", windows, "--windows-probe", lab.windows_program("mcprobe.exe"),
                    "--verdict", "3", "--json", hosts=hosts, commands=commands)
    run.end_input()
    return run


def own_prefixes(name, hosts):
    """The hosts that have a Wine prefix of their own in the lab's folder."""
    folder = os.path.join(LOCKS, name + ".run")
    return {i for i in range(1, hosts + 1) if os.path.isdir(os.path.join(folder, "h%d" % i, "wine", "drive_c"))}


def test_labs():
    with contextlib.ExitStack() as stack:
        runs = [stack.enter_context(start(tag, hosts, windows, commands))
                for tag, hosts, windows, commands, _, _ in CASES]
        mixed = runs[1].name
        # The lab copies the prefix for one host after another: on a busy
        # machine h2's may stand a while before h4's.
        seen = lab.within(90, "the mixed lab's prefixes", lambda: len(own_prefixes(mixed, 4)) >= 2 and
                          own_prefixes(mixed, 4), interval=0.2)
        assert seen == {2, 4}, seen
        for run, (tag, hosts, windows, _, status, said) in zip(runs, CASES):
            run.finish(150)
            doc = run.doc if run.out.startswith("{") else {"verdict": run.out + run.err}
            assert run.proc.returncode == status and said in doc["verdict"], (tag, run.proc.returncode, doc["verdict"])
            marked = {i + 1 for i, host in enumerate(doc["hosts"]) if host["windows"]}
            assert marked == wine.chosen(windows, hosts), (tag, marked)
            assert not os.path.exists(os.path.join(LOCKS, run.name + ".run")), "lab %s left its folder" % run.name


class InPane(Run):
    """A lab that runs in a pane, read from outside through its own tmux
    server; on the way out it is ended by the process its lock names, and
    whatever it left is removed."""

    def __init__(self, name):
        self.name, self.names = name, network.Names(name)

    def __exit__(self, *_):
        self.end_by_lock()
        self.remove_leftovers()


def test_terminal_kept():
    name = "lab%dt" % os.getpid()
    with lab.Lab() as net, InPane(name) as run:
        # The terminal's size as its shell sees it, before the lab and after.
        script = 'd=$1; shift; stty size > "$d/before"; "$@"; s=$?; stty size > "$d/after"; exit $s'
        pane = lab.Pane(net.add_host(), "user", ["sh", "-c", script, "sh", net.dir, sys.executable, SCRIPT, "--name",
                                                 name, "--probe", lab.probe_program(), "--hosts", "3", "--windows",
                                                 "2", "--windows-probe", lab.windows_program("mcprobe.exe")])
        tty = lab.tmux(net, "display-message", "-p", "-t", "user", "#{pane_tty}").stdout.strip()
        run.wait_for("matrix", lambda text: "full mesh: all 3 hosts hear each other" in text, 150)
        # While Wine's console runs in h2's pane, whose width it is given.
        during = lab.run("stty", "-F", tty, "size").stdout.strip()
        pane.press("quit")
        pane.press("Enter")
        assert pane.wait_exit(60) == 0, pane.screen()
        sizes = [open(os.path.join(net.dir, when)).read().strip() for when in ("before", "after")]
        assert sizes[0] == sizes[1] == during and sizes[0].endswith(" 132"), (sizes, during)
        shown = pane.screen()
        assert "starting Wine on h2 (first start takes about 15 s)" in shown, shown


def test_guard():
    with lab.Lab() as net:
        host = net.add_host()
        check = ["sh", "-c", wine.GUARD, "sh", host.netns, "echo", "started"]
        # (where it runs, which host it is told it is on, started or not)
        cases = [(host.argv(*check), True),
                 (["ip", "netns", "exec", net.bridge] + check, False),
                 (host.argv("sh", "-c", wine.GUARD, "sh", "no-such-namespace", "echo", "started"), False)]
        for argv, started in cases:
            done = lab.run(*argv, check=False)
            assert ("started" in done.stdout) == started and (done.returncode == 0) == started, (argv, done)
            assert started or "Wine is not started" in done.stderr, done.stderr


if __name__ == "__main__":
    lab.require_lab("wine", "tmux")
    lab.main_all(globals())
