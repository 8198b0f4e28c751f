"""The run loop with hosts whose check is still under way: such a host
holds the verdict until its check ends, a failed check turns into its
failure, and consoles fed in one round know every address that round
holds, whichever pane is read first. No network: the panes' readers are
pipes."""

import argparse
import os
import types

import lab
from netlab.base import probe
from netlab.reach.transport import Target
from netlab.screen import run
from netlab.verdict.console import MARK_ADDRESS


class Check:
    """A transport's check whose results the test hands over."""

    name = "ssh"

    def __init__(self):
        self.woken, self.wake = os.pipe()
        self.given, self.done = [], False

    def take(self):
        given, self.given = self.given, []
        return given, ["ssh failed on 2 of 2 hosts"] if self.done else [], self.done


def test_a_host_being_checked_holds_the_verdict():
    check = Check()
    args = argparse.Namespace(verdict=3, log=None)
    lab_run = run.Run(args, None, "/nonexistent", [Target("a", pending=True), Target("b", pending=True)],
                      transport=check)
    lab_run.attached = None
    check.given = [(1, Target("b", failure="ssh failed: refused"))]
    lab_run.arrive()
    # Long past any host's time: a's check still runs.
    assert not lab_run.verdict_due(1e6)
    check.given, check.done = [(0, Target("a", failure="ssh failed: timed out"))], True
    lab_run.arrive()
    assert lab_run.verdict_due(1e6)
    assert [c.no_data(1e6) for c in lab_run.consoles] == ["ssh failed: timed out", "ssh failed: refused"]
    for fd in (check.woken, check.wake):
        os.close(fd)


def test_addresses_of_one_round_come_first():
    for addresses in (["198.18.0.1", "198.18.0.2"], ["2001:db8::1", "2001:db8::2"]):
        one_round(addresses)


def one_round(addresses):
    args = argparse.Namespace(verdict=3, log=None)
    lab_run = run.Run(args, None, "/nonexistent", [Target("a"), Target("b")],
                      transport=types.SimpleNamespace(woken=None, name="ssh"))
    pipes = [os.pipe() for _ in addresses]
    for index, (reader, _) in enumerate(pipes):
        lab_run.follow(index, reader)
    # Each pane's first read holds its address, its start and the other
    # host's greeting: each drain holds a greeting whose host's address
    # comes in the other pane.
    for own, other, (_, writer) in zip(addresses, reversed(addresses), pipes):
        os.write(writer, ("%s%s (its hosts file)\r\n%s\r\n%s\r\nReceived packet from %s: \"%s\r\n" % (
            MARK_ADDRESS, own, probe.PORT_LINE, probe.SENT, other, probe.GREETING)).encode())
    lab_run.read_ready([reader for reader, _ in pipes], 1.0)
    assert [c.address for c in lab_run.consoles] == addresses
    assert all(not c.strangers for c in lab_run.consoles), [c.strangers for c in lab_run.consoles]
    for pipe in pipes:
        for fd in pipe:
            os.close(fd)


if __name__ == "__main__":
    lab.main_all(globals())
