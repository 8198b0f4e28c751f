"""The judge over consoles gathered in every engine's form, made up here:
one file per host (pssh -o), a clush stream, pssh -P's pieces, an Ansible -t tree and the
lab's own --log folder. In each: a full mesh passes, a lost pair is named,
a line a payload's LF began taints its drain as the live lab's does, an
expected host that sent nothing is "no data" and one not expected is named
and left out; file and host names are only ever data. The remote command's
stamped lines read back with their CRs."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import consoles
import lab
from netlab import remote

WRITERS = {"files": consoles.write_files, "stream": consoles.write_stream, "pssh -P": consoles.write_pssh_print,
           "ansible": consoles.write_ansible,
           "lab log": consoles.write_lab_log}
HOSTS = 6


def judged(source, *options):
    done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--json", *options, source],
                          capture_output=True, text=True, cwd=lab.SOURCE)
    assert done.stdout.startswith("{"), done.stderr
    return done.returncode, json.loads(done.stdout), done.stderr


def expect(count):
    return ["--expect", ",".join(consoles.name(i) for i in range(count))]


def test_every_form():
    # (case, console options, hosts expected, status, words in the verdict)
    cases = [("full mesh", {}, HOSTS, 0, "full mesh: all 6 hosts"),
             ("lost pair", {"lost": [(2, 4)]}, HOSTS, 1, "missing pairs: n0003, n0005"),
             ("forged line", {"forged": 1}, HOSTS, 2, "forged lines: n0002"),
             ("silent host", {}, HOSTS + 1, 2, "no data from n0007")]
    folder = tempfile.mkdtemp(prefix="fl-judge-")
    try:
        for case, made, expected, status, words in cases:
            lines = consoles.consoles(HOSTS, **made)
            for form, write in WRITERS.items():
                path = os.path.join(folder, "%s-%s" % (case, form)).replace(" ", "_")
                write(path, lines)
                got, doc, _ = judged(path, "--verdict", "3", *expect(expected))
                assert (got, words in doc["verdict"]) == (status, True), (case, form, got, doc["verdict"])
                assert len(doc["hosts"]) == expected, (case, form)
        # The lab's own folder needs no list: it has a file for every host.
        got, doc, _ = judged(os.path.join(folder, "full_mesh-lab_log"), "--verdict", "3")
        assert got == 0 and len(doc["hosts"]) == HOSTS, doc["verdict"]
    finally:
        shutil.rmtree(folder)


def test_unexpected_and_hostile_names():
    folder = tempfile.mkdtemp(prefix="fl-judge-")
    try:
        odd = {0: "$(touch${IFS}pwned)", 1: "a;b", 2: "-rf", 3: "x\ny", 4: "..", 5: "n0006"}
        names = lambda i: odd.get(i, consoles.name(i))  # noqa: E731
        lines = consoles.consoles(HOSTS)
        consoles.write_stream(os.path.join(folder, "stream"), lines, names=lambda i: names(i).replace("\n", "_"))
        os.mkdir(os.path.join(folder, "files"))
        for i in (0, 1, 2, 5):
            consoles.write_files(os.path.join(folder, "files"), [lines[i]], names=lambda _: names(i))
        got, doc, said = judged(os.path.join(folder, "files"), "--expect", "$(touch${IFS}pwned),a;b,n0006")
        assert [h["name"] for h in doc["hosts"]] == ["$(touch${IFS}pwned)", "a;b", "n0006"], doc["hosts"]
        assert "1 hosts in the input were not expected" in said and "-rf" in said, said
        got, doc, said = judged(os.path.join(folder, "stream"), "--expect", "a;b,n0006")
        assert "4 hosts in the input were not expected" in said, said
        assert not os.path.exists(os.path.join(lab.SOURCE, "pwned")) and not os.path.exists("pwned")
    finally:
        shutil.rmtree(folder)


def test_stamped_lines_read_back():
    # (what the probe's terminal gave, as the remote command prints it)
    lines = ["Using UDP port 15, press any key to exit\r\r", 'Received packet from 198.18.0.9: "x\\x0d"\r',
             "\x1b[0mmcprobe-lab: own address 198.18.0.1 (its hosts file)", "back\\slash\r\r"]
    # bash's clock where there is one, else date's.
    for stamper in (remote.STAMPER, remote.LOOP % "$(date +%s.%N)"):
        done = subprocess.run(["dash", "-c", stamper], input="\n".join(lines) + "\n", capture_output=True,
                              text=True)
        got = [remote.stamped(line) for line in done.stdout.split("\n")[:-1]]
        assert [text for _, text in got] == lines, got
        assert all(abs(when - got[0][0]) < 5 for when, _ in got), got


if __name__ == "__main__":
    lab.main_all(globals())
