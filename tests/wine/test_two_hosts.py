"""The Windows build under Wine, on two test hosts: each shows the other's
greeting, a second copy on one host fails to bind with the port in use, and
a key press ends each run with status 0: a letter, and Escape, which Wine
gives without its character."""

import lab

STARTUP = ["Using UDP port 15, press any key to exit",
           "Attempting to join multicast group 234.5.6.7... done",
           "",
           "Multicast sent to group 234.5.6.7"]


def greeting(host):
    return 'Received packet from %s: "Hello World!"' % host.address


def test():
    exe = lab.windows_program("mcprobe.exe")
    with lab.Lab() as net:
        hosts = [net.add_host(), net.add_host()]
        wines = [lab.Wine(host) for host in hosts]
        for wine in wines:
            wine.ready()
        panes = [lab.Pane(host, host.name, wine.argv("wine", exe)) for host, wine in zip(hosts, wines)]

        for pane, other in zip(panes, reversed(hosts)):
            pane.wait_for(greeting(other))
            assert pane.screen()[:4] == STARTUP, pane.screen()

        # Under Wine the failure has no system text: the bare number, no line end.
        second = lab.Pane(hosts[0], "second", wines[0].argv("wine", exe))
        assert second.wait_exit() == 3
        assert second.screen()[:2] == ["Failed to bind socket", "WSAGetLastError 10048"], second.screen()

        for pane, key in zip(panes, ("q", "Escape")):
            pane.wait_keys_armed()
            pane.press(key)
        for pane in panes:
            assert pane.wait_exit(seconds=10) == 0, pane.screen()


if __name__ == "__main__":
    lab.require_lab("wine", "tmux")
    lab.main(test)
