"""Runs the probe on the terminal it was started on and writes to a file
what an observer there would see: the terminal's settings before and after,
how the probe ended, what it left in the terminal's input, and what it wrote
to standard output and standard error, which go to files of their own.

    witness.py RESULT.json PROBE

The probe's process ID goes to RESULT.json.pid as soon as it runs.
"""

import fcntl
import json
import os
import resource
import signal
import subprocess
import sys
import termios


def modes(fd):
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    return {"iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag,
            "cc": [c if isinstance(c, int) else ord(c) for c in cc]}


def waiting_input(fd):
    count = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
    count = int.from_bytes(count, sys.byteorder)
    if count == 0:
        return b""
    os.set_blocking(fd, False)
    try:
        return os.read(fd, count)
    except BlockingIOError:
        return b""


def main():
    result_path, probe = sys.argv[1], sys.argv[2:]
    tty = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    before = modes(tty)
    # The keyboard's signals reach the whole process group; the witness
    # outlives them to report, while the probe keeps their default action.
    for signum in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(signum, lambda *_: None)
    out_path, err_path = result_path + ".stdout", result_path + ".stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        # Ctrl+\ would leave a core file behind.
        child = subprocess.Popen(probe, stdout=out, stderr=err,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        # The test may signal the probe itself, or read its memory.
        with open(result_path + ".pid", "w") as f:
            f.write(str(child.pid))
        status = child.wait()
    result = {
        "status": status,
        "before": before,
        "after": modes(tty),
        "pending": waiting_input(tty).hex(),
        "stdout": open(out_path, "rb").read().hex(),
        "stderr": open(err_path, "rb").read().decode(errors="replace"),
    }
    with open(result_path + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(result_path + ".tmp", result_path)


main()
