"""The judge over consoles gathered in every engine's form, made up here:
one file per host (pssh -o), a clush stream, pssh -P's pieces, an Ansible -t tree and the
lab's own --log folder. In each: a full mesh passes, a lost pair is named,
a line a payload's LF began taints its drain as the live lab's does, an
expected host that sent nothing is "no data" and one not expected is named
and left out; file and host names are only ever data. The remote command's
stamped lines read back with their CRs. Hostile files cost bounded memory
(the judge runs within 1 GiB of address space) and say what they were
without showing it; every failure is one line and status 3."""

import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

import consoles
import lab
from netlab.reach import collected, remote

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
             # One forged drain costs that drain alone.
             ("forged line", {"forged": 1}, HOSTS, 0, "full mesh: all 6 hosts"),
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
                if made.get("forged"):
                    assert "forged lines in its console" in doc["hosts"][1]["line"], (form, doc["hosts"][1])
        # The lab's own folder needs no list: it has a file for every host.
        got, doc, _ = judged(os.path.join(folder, "full_mesh-lab_log"), "--verdict", "3")
        assert got == 0 and len(doc["hosts"]) == HOSTS, doc["verdict"]
    finally:
        shutil.rmtree(folder)


def console_state(console):
    """What the count rule and the host's line read of a console."""
    cycles = [(c.start, c.sent, c.drain, c.last, dict(c.greetings), c.order, c.forged, c.proven, c.clean, c.late,
               c.others, c.index) for c in console.cycles]
    return (console.started, console.join, console.line_end, cycles, list(console.tail), dict(console.foreign),
            console.last_seen, console.ended)


def test_runs_of_greetings_read_as_lines():
    # Runs of greeting lines are taken at once, in every form: each console
    # as its lines read one at a time give it. The lines around a run: one
    # with text after its quote, one with other CRs, one from an address of
    # no host, greetings before the probe's start, a line a payload's LF
    # began, the pieces pssh -P cuts lines into.
    lines = consoles.consoles(3, cycles=4, forged=1)
    odd = ['Received packet from 198.18.0.2: "Hello World!"x\r\r', 'Received packet from 198.18.0.3: "Hello World!"\r',
           'Received packet from 198.18.9.9: "Hello World!"\r\r']
    for at, text in zip((12, 15, 18), odd):
        lines[0].insert(at, (lines[0][at - 1][0], text))
    lines[2].insert(1, (lines[2][0][0], 'Received packet from 198.18.0.1: "Hello World!"\r\r'))
    with tempfile.TemporaryDirectory(prefix="fl-judge-") as top:
        for form in ("files", "stream", "pssh -P"):
            path = os.path.join(top, form.replace(" ", "_"))
            WRITERS[form](path, lines)
            gathered, _ = collected.read([path])
            for i, made in enumerate(lines):
                # A clush stream sorts the lines of one time by their text.
                host = collected.Gathered(consoles.name(i))
                for when, text in sorted(made) if form == "stream" else made:
                    host.add(float("%.6f" % when), text)
                got = console_state(gathered[consoles.name(i)].console)
                assert got == console_state(host.console), (form, i, got)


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


def test_host_names_of_every_kind():
    # (case, the hosts' names, how they are written: a stream, or a file
    # each with this ending)
    kinds = [("addresses", lambda i: "198.18.10.%d" % (i + 11), "stream"),
             ("IPv6 literals", lambda i: "2001:db8::%x" % (i + 1), "stream"),
             ("names with digits and dots", lambda i: "node-%d.rack2.example.org" % (i + 1), "stream"),
             ("user@address", lambda i: "root@198.18.10.%d" % (i + 11), "stream"),
             ("addresses, pssh -P", lambda i: "198.18.10.%d" % (i + 11), "pssh -P"),
             ("HOST.log", consoles.name, ".log"), ("HOST.txt", consoles.name, ".txt"),
             ("HOST.out", consoles.name, ".out")]
    lines = consoles.consoles(4, lost=[(1, 2)])
    with tempfile.TemporaryDirectory(prefix="fl-judge-") as folder:
        for case, names, form in kinds:
            path = os.path.join(folder, case.replace(" ", "_"))
            if form in WRITERS:
                WRITERS[form](path, lines, names=names)
            else:
                consoles.write_files(path, lines, names=lambda i: names(i) + form)
            expected = [names(i) for i in range(4)]
            got, doc, said = judged(path, "--verdict", "3", "--expect", ",".join(expected))
            assert got == 1 and [h["name"] for h in doc["hosts"]] == expected, (case, got, said, doc["verdict"])
            assert "missing pairs: %s, %s" % (names(1), names(2)) in doc["verdict"], (case, doc["verdict"])
        # Neither shape: no line carries a stamp.
        path = os.path.join(folder, "nothing")
        with open(path, "w") as f:
            f.write("n0001: ssh: connect to host n0001 port 22: Connection refused\n")
        done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--expect", "n0001", path],
                              capture_output=True, text=True, cwd=lab.SOURCE)
        assert done.returncode == 3 and "holds no stamped line" in done.stderr, done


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


def group_consoles(count, group, port, address, sources=False, lost=()):
    """mcgroup-probe's consoles, made from the probe's: its start and join
    lines (one a source, with --source), its listening cycle, and each
    host at address(i)."""
    out = []
    for lines in consoles.consoles(count, lost=lost):
        made = []
        for t, text in lines:
            for i in range(count):
                text = text.replace(consoles.address(i) + " ", address(i) + " ").replace(
                    consoles.address(i) + ":", address(i) + ":")
            if text.startswith(consoles.PORT):
                text = "Using UDP port %d, press any key to exit\r\r" % port
            elif text.startswith(consoles.JOIN):
                joins = ["Attempting to join multicast group %s from source %s... done\r\r" % (group, address(i))
                         for i in range(count)] if sources else ["Attempting to join multicast group %s... done\r\r"
                                                                 % group]
                made += [(t, join) for join in joins]
                text = "Listening to group %s for one cycle before sending\r\r" % group
            elif text.startswith(consoles.SENT):
                text = "Multicast sent to group %s\r\r" % group
            made.append((t, text))
        out.append(made)
    return out


def test_group_consoles():
    # (case, group, port, each host's address, joined by source, hosts
    # named by their addresses): a pair lost in each, judged with --group
    # and from the consoles' own lines.
    v4 = lambda i: "198.18.20.%d" % (i + 1)  # noqa: E731
    v6 = lambda i: "2001:db8::%x" % (i + 1)  # noqa: E731
    cases = [("IPv4", "239.1.2.3", 5000, v4, False, False),
             ("IPv4 on the probe's port", "239.1.2.3", 15, v4, False, False),
             ("IPv6, hosts by address", "ff15::4242", 5000, v6, False, True),
             ("source-specific IPv4", "232.1.1.1", 5001, v4, True, False),
             ("source-specific IPv6, hosts by address", "ff35::4242", 5001, v6, True, True)]
    with tempfile.TemporaryDirectory(prefix="fl-judge-") as folder:
        for case, group, port, address, sources, by_address in cases:
            names = address if by_address else consoles.name
            path = os.path.join(folder, case.replace(" ", "_").replace(",", ""))
            consoles.write_stream(path, group_consoles(4, group, port, address, sources, lost=[(1, 2)]), names=names)
            expected = ["--expect", ",".join(names(i) for i in range(4))]
            for given in (["--group", group, "--port", str(port)], []):
                got, doc, said = judged(path, "--verdict", "3", *expected, *given)
                assert got == 1, (case, given, got, said, doc["verdict"])
                assert "missing pairs: %s, %s" % (names(1), names(2)) in doc["verdict"], (case, given, doc["verdict"])
        # Consoles of two groups, or two ports, are not one run's.
        mixed = group_consoles(3, "239.1.2.3", 5000, v4)[:2] + group_consoles(3, "239.1.2.4", 5000, v4)[2:]
        for case, lines, words in [("groups", mixed, "groups 239.1.2.3, 239.1.2.4"),
                                   ("ports", group_consoles(3, "239.1.2.3", 5000, v4)[:2] +
                                    group_consoles(3, "239.1.2.3", 5002, v4)[2:], "ports 5000, 5002")]:
            path = os.path.join(folder, "mixed-" + case)
            consoles.write_stream(path, lines)
            done = subprocess.run([sys.executable, "-m", "netlab", "judge", *expect(3), path],
                                  capture_output=True, text=True, cwd=lab.SOURCE)
            assert done.returncode == 3 and done.stderr.count("\n") == 1 and words in done.stderr, (case, done)


def limited():
    # A reader that takes a file whole, or renders a move of a billion
    # columns, fails here rather than taking the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def hostile_folder(folder, case, content):
    """A folder of three hosts' full mesh, the first host's console
    replaced by, or holding before its probe's lines, the hostile input:
    text, or a size for a file of that many zero bytes, made sparse."""
    lines = consoles.consoles(3)
    if isinstance(content, tuple):
        lines[0] = [(lines[0][0][0] - 1, content[0])] + lines[0]
    consoles.write_files(folder, lines)
    path = os.path.join(folder, consoles.name(0))
    if isinstance(content, int):
        with open(path, "wb") as f:
            f.truncate(content)
    elif isinstance(content, (str, bytes)):
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())


def test_hostile_input():
    deep = '{"a": ' * 100000 + "1" + "}" * 100000
    shadow = "root:$6$s3cr3t:19000:0:99999:7:::\n" * 8
    # (case, the first host's file, status, words in the output, words never in it)
    cases = [("a move of a billion columns", ("\x1b[1000000000C.",), 0, "full mesh", None),
             ("a number of 5000 digits", ("\x1b[" + "9" * 5000 + "C.",), 0, "full mesh", None),
             ("2 GiB with no line end", 2 << 30, 2, "1 line that is no probe's was not read", None),
             ("JSON nested 100000 deep", deep, 2, "n0001 not read as an Ansible result: nested too deep", None),
             ("a result over 64 MiB", b"{" + b" " * (65 << 20), 2, "not read as an Ansible result: over 64 MiB",
              None),
             ("a file that is no console", shadow, 2, "8 lines that are no probe's were not read", "s3cr3t")]
    with tempfile.TemporaryDirectory(prefix="fl-judge-") as top:
        for case, content, status, words, never in cases:
            folder = os.path.join(top, case.replace(" ", "_"))
            hostile_folder(folder, case, content)
            done = subprocess.run([sys.executable, "-m", "netlab", "judge", "--expect", "n0001,n0002,n0003", folder],
                                  capture_output=True, text=True, cwd=lab.SOURCE, preexec_fn=limited)
            said = done.stdout + done.stderr
            assert done.returncode == status and words in said, (case, done.returncode, said[-600:])
            assert never is None or never not in said, (case, said)


def test_errors_are_one_line():
    # (case, the judge's arguments, words in its one line)
    with tempfile.TemporaryDirectory(prefix="fl-judge-") as top:
        inventory = os.path.join(top, "hosts.yml")
        with open(inventory, "w") as f:
            f.write("all:\n  hosts:\n    h1:\n      ansible_user: 5\n")
        cases = [("no such folder", [os.path.join(top, "none")], "cannot read"),
                 ("no hosts expected", ["--expect", ",", top], "no hosts expected")]
        if shutil.which("ansible-inventory"):
            cases.append(("a number for a user", ["--inventory", inventory, top], "h1's ansible_user is 5, not text"))
        for case, args, words in cases:
            done = subprocess.run([sys.executable, "-m", "netlab", "judge", *args], capture_output=True, text=True,
                                  cwd=lab.SOURCE)
            assert done.returncode == 3 and done.stderr.count("\n") == 1, (case, done)
            assert done.stderr.startswith("mcprobe-lab: ") and words in done.stderr, (case, done.stderr)


def test_reader_gone():
    # `judge ... | head`: the reader leaves before the matrix is written. No
    # complaint of a broken pipe: the judge ends as a writer ended by
    # SIGPIPE does, 128 + its number.
    with tempfile.TemporaryDirectory(prefix="fl-judge-") as folder:
        consoles.write_files(folder, consoles.consoles(300, cycles=3))
        reading = subprocess.Popen([sys.executable, "-m", "netlab", "judge", "--verdict", "3", *expect(300), folder],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=lab.SOURCE)
        reading.stdout.read(100)
        reading.stdout.close()
        said = reading.stderr.read()
        assert (reading.wait(), said) == (128 + signal.SIGPIPE, b""), (reading.returncode, said)

if __name__ == "__main__":
    lab.main_all(globals())
