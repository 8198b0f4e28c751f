"""A join the kernel refuses (no memberships allowed on the host) shows the
join failure lines and FAILED, and the cycle goes on greeting the group."""

import lab

EXPECTED = (lab.PORT_LINE + lab.JOIN_LINE +
            b"Failed to add multicast membership\r\n"
            b"WSAGetLastError 10055: No buffer space available\r\n"
            b"FAILED\r\n" +
            lab.SENT_LINE + b"No packets received\r\n")


def test():
    with lab.Lab() as net:
        host = net.add_host()
        lab.run("ip", "netns", "exec", host.netns, "sh", "-c",
                "echo 0 > /proc/sys/net/ipv4/igmp_max_memberships")
        probe = host.start_probe()
        probe.expect_start(EXPECTED)
        # The cycle goes on after the failed join.
        probe.wait_for(EXPECTED + lab.SENT_LINE)
        probe.press(b"k")
        assert probe.wait_exit()["status"] == 0


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
