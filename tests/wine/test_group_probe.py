"""mcgroup-probe.exe, the Winsock 2 build, under Wine beside the Linux build
on one bridge: an IPv4 group and an IPv6 group (ff15::4242, MLD) heard both
ways, each line the Linux build's own; and an IPv4 join of (S, G), which
Wine cannot hand to Linux, reported as failed, with the group never joined
whole in its place: the Linux copy's greetings never show."""

import os
import time

import lab

OPTIONS = ["--port", "5000", "--interval", "0.5"]


def linux_program():
    path = os.environ.get("MCGROUP_PROBE")
    if not path or not os.access(path, os.X_OK):
        lab.skip("no mcgroup-probe given (MCGROUP_PROBE)")
    return path


def heard(sender, payload="Hello World!"):
    return 'Received packet from %s: "%s"' % (sender, payload)


def both_ways(net, wine, exe, windows, linux, group, windows_address, linux_address, name):
    pane = lab.Pane(windows, name, wine.argv("wine", exe, "--group", group, *OPTIONS))
    probe = linux.start_probe(program=[linux_program(), "--group", group, *OPTIONS])
    pane.wait_for(heard(linux_address))
    pane.wait_for(heard(windows_address))
    assert pane.screen()[:4] == ["Using UDP port 5000, press any key to exit",
                                 "Attempting to join multicast group %s... done" % group,
                                 "",
                                 "Listening to group %s for one cycle before sending" % group], pane.screen()
    assert "Multicast sent to group %s" % group in pane.screen(), pane.screen()
    probe.wait_for(b'Received packet from %s: "Hello World!"\r\n' % windows_address.encode())
    pane.wait_keys_armed()
    pane.press("q")
    assert pane.wait_exit(seconds=10) == 0, pane.screen()
    lab.end_by_key(probe)


def test():
    exe = lab.windows_program("mcgroup-probe.exe")
    linux_program()
    with lab.Lab() as net:
        # Each host has 2001:db8::N beside 198.18.0.N, as the lab gives them.
        windows, linux = net.add_host(), net.add_host()
        wine = lab.Wine(windows)
        wine.ready()

        both_ways(net, wine, exe, windows, linux, "239.1.2.3", windows.address, linux.address, "v4")
        both_ways(net, wine, exe, windows, linux, "ff15::4242", windows.address6, linux.address6, "v6")

        # Linux greets 232.1.1.1; under Wine the join of (linux, G) fails.
        probe = linux.start_probe(program=[linux_program(), "--group", "232.1.1.1", *OPTIONS])
        probe.wait_for(b"Multicast sent to group 232.1.1.1\r\n")
        pane = lab.Pane(windows, "ssm", wine.argv("wine", exe, "--group", "232.1.1.1", "--source", linux.address,
                                                  *OPTIONS))
        pane.wait_for("FAILED")
        screen = pane.screen()
        assert screen[:2] == ["Using UDP port 5000, press any key to exit",
                              "Attempting to join multicast group 232.1.1.1 from source %s... "
                              "Failed to add multicast membership" % linux.address], screen
        assert screen[2].startswith("WSAGetLastError 10022"), screen
        assert "FAILED" in screen[2:4], screen
        pane.wait_for("Multicast sent to group 232.1.1.1")
        time.sleep(2)
        assert heard(linux.address) not in pane.screen(), pane.screen()
        pane.wait_keys_armed()
        pane.press("q")
        assert pane.wait_exit(seconds=10) == 0, pane.screen()
        lab.end_by_key(probe)


if __name__ == "__main__":
    lab.require_lab("wine", "tmux")
    lab.main(test)
