"""The remote command on test hosts, run as an engine would run it, by
each login shell, with the start barrier, and judged from what it printed:

    h1 198.18.0.1  dash -c LINE      h2 198.18.0.2  bash -c LINE
    h3 198.18.0.3  zsh -c LINE       all on one bridge

- under dash, bash and zsh at once: each prints its own address first,
  its probe's lines stamped with the CRs kept, its end, and the three
  judged together are a full mesh;
- on a host without script the probe gets Python's pty; on one with
  neither, the line says what to install, and the judge gives that host
  no data with that line.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import lab
from netlab.reach import remote

TOOLS = ("sh", "dash", "bash", "zsh", "date", "sleep", "awk", "ip", "hostname", "sed", "head", "cat", "env")


def bin_without(folder, *left_out):
    """A folder of this machine's tools, without those left out, for PATH."""
    path = os.path.join(folder, "bin-" + "-".join(left_out))
    os.mkdir(path)
    for tool in TOOLS + ("script", "python3"):
        found = shutil.which(tool, path="/usr/bin:/bin:/usr/sbin:/sbin")
        if tool not in left_out and found:
            os.symlink(found, os.path.join(path, tool))
    return path


def run_all(folder, runs, seconds=7):
    """Runs the remote command on each host at once; gives their output
    files."""
    line = remote.line(lab.probe_program(), seconds, time.time() + 2)
    procs, files = [], []
    for host, shell, path in runs:
        out = os.path.join(folder, "%s-%s" % (host.name, shell))
        files.append(out)
        env = ["env", "PATH=" + path] if path else []
        with open(out, "w") as f:
            procs.append(subprocess.Popen(host.argv(*env, shell, "-c", line), stdout=f, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL))
    for proc in procs:
        assert proc.wait(seconds + 20) is not None
    return files


def judged(files):
    done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--json", "--expect",
                           ",".join(os.path.basename(f) for f in files)] + files,
                          capture_output=True, text=True, cwd=lab.SOURCE)
    return done.returncode, json.loads(done.stdout)


def test():
    folder = tempfile.mkdtemp(prefix="fl-remote-")
    try:
        with lab.Lab() as net:
            hosts = [net.add_host() for _ in range(3)]
            files = run_all(folder, [(hosts[0], "dash", None), (hosts[1], "bash", None), (hosts[2], "zsh", None)])
            for host, path in zip(hosts, files):
                with open(path) as f:
                    got = [remote.stamped(line) for line in f.read().split("\n")[:-1]]
                assert all(got), (path, got)
                texts = [text for _, text in got]
                assert texts[0] == "\x1b[0mmcprobe-lab: own address %s (its hosts file)" % host.address, texts
                assert "Using UDP port 15, press any key to exit\r\r" in texts, texts
                assert texts[-1] == "\x1b[0mmcprobe-lab: ended, status 0", texts
            status, doc = judged(files)
            assert status == 0, doc["verdict"]

            files = run_all(folder, [(hosts[0], "dash", bin_without(folder, "script")),
                                     (hosts[1], "dash", bin_without(folder, "script", "python3"))])
            status, doc = judged(files)
            lines = {h["name"]: (h["state"], h["line"]) for h in doc["hosts"]}
            assert lines["h1-dash"][0] == "ok", lines
            assert lines["h2-dash"][0] == "no data" and "install util-linux (script) or python3" in \
                lines["h2-dash"][1], lines
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    lab.require_lab("dash", "bash", "zsh", "script")
    lab.main(test)
