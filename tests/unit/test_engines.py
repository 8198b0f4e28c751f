"""A fleet's hosts as each engine's own tool reads them (ansible-inventory,
nodeset, a pssh host file), with no hosts to reach: names, addresses,
users and ports; hostile names refused before any engine sees them; a
missing engine named with its package; each engine's command line, the
hosts in it only as data; and its own lines about a host, read apart from
the hosts' lines."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

import consoles
import lab
from netlab.base.errors import LabError
from netlab.base.text import escaped
from netlab import cli, fleet, judge, outputs
from netlab.reach import engines, inventory, remote, ssh


def refused(call, words):
    try:
        call()
    except LabError as e:
        assert words in str(e), str(e)
        return
    raise AssertionError("not refused: %s" % words)


def test_sources():
    folder = tempfile.mkdtemp(prefix="fl-inventory-")
    try:
        ini = os.path.join(folder, "site.ini")
        with open(ini, "w") as f:
            f.write("[web]\nw1 ansible_host=198.18.0.1 ansible_user=admin ansible_port=2222\nw2\n"
                    "[db]\nd1 ansible_host=198.18.0.3\n[all:children]\nweb\ndb\n")
        found = [(h.name, h.address, h.user, h.port) for h in inventory.from_inventory(ini)]
        assert sorted(found) == [("d1", "198.18.0.3", None, None), ("w1", "198.18.0.1", "admin", 2222),
                                 ("w2", "w2", None, None)], found
        assert [h.name for h in inventory.from_nodeset("n[01-03],x")] == ["n01", "n02", "n03", "x"]
        hosts = os.path.join(folder, "hosts")
        with open(hosts, "w") as f:
            f.write("# pssh\nroot@198.18.0.1:2200\n198.18.0.2  # the second\n")
        found = [(h.name, h.address, h.user, h.port) for h in inventory.from_hosts_file(hosts)]
        assert found == [("root@198.18.0.1:2200", "198.18.0.1", "root", 2200),
                         ("198.18.0.2", "198.18.0.2", None, None)], found
        # (file text, words of the refusal)
        for text, words in (("-oProxyCommand=touch%20x\n", "cannot start with '-'"),
                            ("h:port\n", "no port number"), ("", "holds no hosts")):
            with open(hosts, "w") as f:
                f.write(text)
            refused(lambda: inventory.from_hosts_file(hosts), words)
        with open(ini, "w") as f:
            f.write("h1 ansible_host=-oProxyCommand=x\n")
        refused(lambda: inventory.from_inventory(ini), "cannot start with '-'")
        refused(lambda: inventory.from_nodeset("-x"), "nodeset")
    finally:
        shutil.rmtree(folder)


def test_one_reader_of_hosts():
    # (a host as written, (user, host, port), what ssh is given: its
    # destination, then its options)
    cases = [("h1", (None, "h1", None), ("h1", [])),
             ("root@h1:2222", ("root", "h1", 2222), ("root@h1", ["-o", "Port=2222"])),
             ("198.18.0.7:22", (None, "198.18.0.7", 22), ("198.18.0.7", ["-o", "Port=22"])),
             ("2001:db8::7", (None, "2001:db8::7", None), ("2001:db8::7", [])),
             ("ops@[2001:db8::7]:2200", ("ops", "2001:db8::7", 2200), ("ops@2001:db8::7", ["-o", "Port=2200"])),
             ("node-7.rack2.example.org", (None, "node-7.rack2.example.org", None), ("node-7.rack2.example.org", []))]
    for text, parts, given in cases:
        assert ssh.split_host(text) == parts and ssh.destination(text) == given, (text, ssh.split_host(text))
        host = inventory.parse_host_line(text)
        assert (host.user, host.address, host.port) == parts, (text, vars(host))
        assert judge.host_part(text) == parts[1], text
    # The same file, by name and on standard input.
    with tempfile.TemporaryDirectory(prefix="fl-inventory-") as folder:
        path = os.path.join(folder, "hosts")
        with open(path, "w") as f:
            f.write("".join(text + "\n" for text, _, _ in cases))
        with open(path) as given:
            read = subprocess.run([sys.executable, "-c", "import sys; from netlab.reach import inventory; print(["
                                   "(h.user, h.address, h.port) for h in inventory.from_hosts_file(sys.argv[1])])",
                                   "-"], stdin=given, capture_output=True, text=True, cwd=lab.SOURCE)
        assert read.stdout.strip() == repr([parts for _, parts, _ in cases]), read
    assert "no port number" in ssh.bad_host("h1:x") and ssh.bad_host("root@h1:2222") is None
    # A name gathered from a file is only data: a colon in it is no mistake there.
    assert judge.host_part("a:b") == "a:b"


def test_missing_engine():
    # Refused while the options are read, before anything runs: the lab
    # itself is never started here, outside a network namespace.
    empty = tempfile.mkdtemp(prefix="fl-path-")
    path = os.environ["PATH"]
    said = io.StringIO()
    try:
        os.environ["PATH"] = empty
        with contextlib.redirect_stderr(said):
            cli.arguments(["--engine", "clush", "--nodeset", "n1", "--name", "fl%dmiss" % os.getpid()])
    except SystemExit as e:
        assert e.code == 3 and "apt-get install clustershell" in said.getvalue(), (e.code, said.getvalue())
    else:
        raise AssertionError("a missing clush taken")
    finally:
        os.environ["PATH"] = path
        shutil.rmtree(empty)


def test_command_lines():
    folder = tempfile.mkdtemp(prefix="fl-engine-")
    try:
        hosts = [inventory.Host("web;1", "198.18.0.1", "root", 22), inventory.Host("$(x)", "198.18.0.2", "root", 22)]
        options = ["-o", "IdentityFile=/k ey"]
        command = remote.line("mcprobe", 10, 1798140000)
        clush = engines.Clush(hosts, options, folder).argv(command, 60)
        assert clush[-2:] == ["--", command] and "-f" in clush and clush[clush.index("-f") + 1] == "2", clush
        pssh = engines.Pssh(hosts, options, folder).argv(command, 60)
        assert pssh[-1] == command and pssh[pssh.index("-p") + 1] == "2", pssh
        with open(os.path.join(folder, "pssh-hosts")) as f:
            assert f.read() == "root@198.18.0.1:22\nroot@198.18.0.2:22\n"
        ansible = engines.Ansible(hosts, options, folder).argv(command, 60)
        assert ansible[ansible.index("-a") + 1] == command and ansible[ansible.index("-f") + 1] == "2", ansible
        with open(os.path.join(folder, "inventory.json")) as f:
            assert sorted(json.load(f)["all"]["hosts"]) == ["$(x)", "web;1"]
        refused(lambda: engines.Ansible(hosts, options, folder).argv("echo {{ x }}", 60), "Jinja")
        refused(lambda: engines.Clush([inventory.Host("n[1-9]")], options, folder).argv(command, 60), "node set")
        refused(lambda: engines.Ansible([inventory.Host("{{ x }}")], options, folder).argv(command, 60), "template")
        mixed = hosts + [inventory.Host("other", "198.18.0.3", "admin")]
        refused(lambda: engines.Clush(mixed, options, folder).argv(command, 60), "clush takes one user")
    finally:
        shutil.rmtree(folder)



def test_own_lines():
    # (engine, a line of its output, the notes it leaves on h1, whether h1
    # got a line of its console): each engine reads its own status lines,
    # and gives a host's lines to the host.
    hosts = [inventory.Host("h1", "198.18.0.1")]
    host_line = "198.18.0.1: 1798140000.500 Using UDP port 15, press any key to exit"
    cases = [(engines.Pssh, "[1] 12:00:01 [FAILURE] 198.18.0.1 Exited with error code 255",
              ["pssh: Exited with error code 255"], False),
             (engines.Pssh, "[1] 12:00:01 [SUCCESS] 198.18.0.1", [], False),
             (engines.Clush, "clush: 198.18.0.1: exited with exit code 1", ["clush: exited with exit code 1"], False),
             (engines.Pssh, host_line, [], True), (engines.Clush, host_line, [], True)]
    for kind, text, notes, heard in cases:
        gathering = engines.Gathering(kind(hosts, [], "/nonexistent"), 64)
        gathering.line(text)
        gathering.flush()
        host = gathering.gathered.get("h1")
        got = (host.notes, host.first is not None) if host else ([], False)
        assert got == (notes, heard), (kind.tool, text, got)


def verdict_of(gathering, hosts, cycles):
    report = judge.judge(judge.matched([h.name for h in hosts], gathering.gathered)[0], cycles)[0]
    return outputs.status(report), outputs.verdict(report)


def test_verdict_due():
    # (case, made consoles, K or 0 for the quick verdict, what the engine
    # says of a host that sends nothing): the run holds its verdict before
    # the stream's end, the verdict the whole stream gives.
    hosts = [inventory.Host(consoles.name(i), consoles.address(i)) for i in range(5)]
    failed = "clush: %s: exited with exit code 255" % hosts[-1].address
    cases = [("full mesh", {}, 3, failed), ("lost pair", {"lost": [(1, 2)]}, 3, failed),
             ("full mesh", {}, 0, failed), ("lost pair", {"lost": [(1, 2)]}, 0, failed),
             ("a host yet to come", {}, 3, None)]
    for case, made, cycles, said in cases:
        lines = consoles.consoles(len(hosts) - 1, cycles=8, **made)
        stream = sorted((t, "%s: %.6f %s" % (hosts[i].address, t, escaped(text)))
                        for i, host_lines in enumerate(lines) for t, text in host_lines)
        if said:
            stream.append((consoles.EPOCH + 1, said))
            stream.sort()
        whole = engines.Gathering(engines.Clush(hosts, [], "/nonexistent"), 64)
        for _, text in stream:
            whole.line(text)
        whole.flush()
        gathering = engines.Gathering(engines.Clush(hosts, [], "/nonexistent"), 64)
        due = fleet.Due([h.name for h in hosts], gathering, cycles)
        end, now, fed = stream[-1][0], consoles.EPOCH, 0
        while now <= end + 5 and not due(now):
            now += 0.25
            while fed < len(stream) and stream[fed][0] <= now:
                gathering.line(stream[fed][1])
                fed += 1
            gathering.flush()
        if not said:
            assert now > end + 5, (case, now - consoles.EPOCH)
            continue
        assert now < end - 2 * 3.1, (case, cycles, now - consoles.EPOCH)
        assert verdict_of(gathering, hosts, cycles) == verdict_of(whole, hosts, cycles), (case, cycles)


if __name__ == "__main__":
    for tool in ("ansible-inventory", "nodeset"):
        if shutil.which(tool) is None:
            lab.skip("needs %s (ansible-core, clustershell)" % tool)
    lab.main_all(globals())
