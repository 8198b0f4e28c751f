"""Two builds for two machines on one bridge: the build under test on one
host and a second build (another machine's, under its emulator) on the
other. Each hears the other's greetings and its own, and each ends by a key
with status 0. It runs only where a second build is named."""

import os

import lab


def test():
    peer = os.environ.get("MCPROBE_PEER")
    if not peer:
        lab.skip("no second build named (MCPROBE_PEER)")
    builds = [lab.probe_command(), lab.emulator("MCPROBE_PEER_EMULATOR") + [peer]]
    with lab.Lab() as net:
        hosts = [net.add_host(), net.add_host()]
        probes = [host.start_probe(program=build) for host, build in zip(hosts, builds)]
        for probe in probes:
            for host in hosts:
                probe.wait_for(b'Received packet from %s: "Hello World!"\r\n' % host.address.encode(), seconds=20)
        for probe in probes:
            probe.press(b"x")
        for probe, build in zip(probes, builds):
            assert probe.wait_exit()["status"] == 0, build


if __name__ == "__main__":
    lab.require_lab()
    lab.main(test)
