"""The lab, headless: each host's pane shows the others' greetings; a host
cut off the bridge, or dropping multicast, goes silent in the others' panes
and is heard again once put back; and quitting removes all the lab made."""

import os
import re
import subprocess
import sys
import time

import lab

SCRIPT = os.path.join(lab.SOURCE, "scripts", "lab")


def screens(name):
    """Each host pane's text, by host name."""
    panes = lab.run("tmux", "-L", name + "-", "list-panes", "-t", "lab", "-F", "#{pane_id} #{pane_title}").stdout
    found = {}
    for line in panes.split("\n"):
        if line.startswith("%") and " h" in line:
            pane, title = line.split(" ", 1)
            text = lab.run("tmux", "-L", name + "-", "capture-pane", "-p", "-J", "-S", "-", "-t", pane).stdout
            found[title.split()[0]] = text
    return found


def heard(name, listener, address):
    return screens(name).get(listener, "").count('Received packet from %s: "Hello World!"' % address)


def control(name, command):
    lab.run("tmux", "-L", name + "-", "send-keys", "-t", "lab.3", command, "Enter")


def goes_silent(name, command):
    """After the command, two whole cycles pass without a greeting from h2
    in the others' panes; gives how often h1 had heard h2 by then."""
    control(name, command)
    time.sleep(4)  # what was already on its way shows by the next drain
    h1, h3, own = (heard(name, "h1", "198.18.0.2"), heard(name, "h3", "198.18.0.2"),
                   heard(name, "h3", "198.18.0.3"))
    lab.within(15, "two more cycles on h3", lambda: heard(name, "h3", "198.18.0.3") >= own + 2,
               interval=0.2)
    assert heard(name, "h1", "198.18.0.2") == h1, "h1 still hears h2 after %r" % command
    assert heard(name, "h3", "198.18.0.2") == h3, "h3 still hears h2 after %r" % command
    return h1


def test():
    name = "mcplab%d" % os.getpid()
    proc = subprocess.Popen([sys.executable, SCRIPT, "--name", name, "--probe", lab.probe_path()],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        assert proc.stdout.readline().startswith(b"lab " + name.encode()), "the lab did not start"
        for listener, others in [("h1", (2, 3)), ("h2", (1, 3)), ("h3", (1, 2))]:
            for other in others:
                lab.within(20, "%s to hear h%d" % (listener, other),
                           lambda: heard(name, listener, "198.18.0.%d" % other) > 0, interval=0.2)

        for silence, back in [("cut 2", "join 2"), ("block 2", "unblock 2")]:
            silent = goes_silent(name, silence)
            control(name, back)
            lab.within(15, "h1 to hear h2 after " + back,
                       lambda: heard(name, "h1", "198.18.0.2") > silent, interval=0.2)

        control(name, "quit")
        assert proc.wait(20) == 0, "the lab did not end"
        left = [line for line in lab.run("ip", "netns", "list").stdout.split("\n") if line.startswith(name)]
        assert not left, "namespaces left: %r" % left
        assert lab.run("tmux", "-L", name + "-", "has-session", check=False).returncode != 0, "tmux left running"
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(20)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
