"""Start-up failures the kernel gives for real: port 15 already taken, and a
user without the right to bind it. Each prints the bind failure lines with
the error's number and text, and ends with the bind's status, 3."""

import os
import shutil

import lab

HOLD_PORT = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
             "s.bind((sys.argv[1], 15)); print('bound', flush=True); sys.stdin.read()")
BIND_FAILED = 3


def port_taken(net):
    host = net.add_host()
    holder = host.background(lab.sys.executable, "-c", HOLD_PORT, host.address)
    assert holder.stdout.readline() == b"bound\n", "could not take the port first"
    probe = host.start_probe()
    result = probe.wait_exit()
    expected = b"Failed to bind socket\r\nWSAGetLastError 10048: Address already in use\r\n"
    assert probe.screen() == expected, probe.screen()
    assert result["status"] == BIND_FAILED, result


def not_privileged(net):
    host = net.add_host()
    # A copy that an unprivileged user can reach.
    copy = os.path.join(net.dir, "mcprobe")
    shutil.copy(lab.probe_path(), copy)
    os.chmod(copy, 0o755)
    os.environ["MCPROBE"] = copy
    probe = host.start_probe("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    result = probe.wait_exit()
    expected = b"Failed to bind socket\r\nWSAGetLastError 10013: Permission denied\r\n"
    assert probe.screen() == expected, probe.screen()
    assert result["status"] == BIND_FAILED, result


def test():
    with lab.Lab() as net:
        port_taken(net)
        not_privileged(net)


if __name__ == "__main__":
    lab.require_lab("setpriv")
    lab.main(test)
