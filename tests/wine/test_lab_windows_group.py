"""Simulated labs with a Windows host on the user's own traffic: h2 runs
mcgroup-probe.exe under Wine with the options the Linux hosts' copies get,
two labs at once:

- 239.1.2.3 port 5000 at a quarter second: a full mesh, h2 marked as the
  Windows build;
- 232.1.1.1 with --source-specific: Wine hands Windows' ip_mreq_source
  to Linux unchanged, which reads the source as the interface, so h2's
  joins of the others fail (that of its own address, in both places, is
  made); the lab names h2's failed joins with their error and Wine's part
  in them, marks those pairs not joined, and blames none on the
  network."""

import contextlib

import lab
from runs import simulated

OWN = ("--port", "5000", "--interval", "0.25", "--verdict", "--json", "--windows", "2")


def test_windows_host_on_the_group():
    exe = lab.windows_program("mcgroup-probe.exe")
    with contextlib.ExitStack() as stack:
        plain = stack.enter_context(simulated("wg", "--group", "239.1.2.3", *OWN, "--windows-probe", exe))
        ssm = stack.enter_context(simulated("ws", "--group", "232.1.1.1", "--source-specific", *OWN,
                                            "--windows-probe", exe))
        docs = {}
        for tag, run in (("plain", plain), ("ssm", ssm)):
            status, docs[tag] = run.verdict(150)
            assert status == docs[tag]["status"], (tag, status, docs[tag]["verdict"])
            assert run.leftovers() == [], (tag, run.leftovers())
            print("%s: %s" % (tag, docs[tag]["verdict"]), flush=True)
    doc = docs["plain"]
    assert doc["status"] == 0 and doc["verdict"] == "full mesh: all 3 hosts hear each other", doc["verdict"]
    assert [h["windows"] for h in doc["hosts"]] == [False, True, False], doc["hosts"]
    doc = docs["ssm"]
    lines = {h["name"]: (h["state"], h["line"]) for h in doc["hosts"]}
    assert doc["status"] == 1 and doc["verdict"] == "not a full mesh: source join failed: h2", doc["verdict"]
    state, line = lines["h2"]
    assert state == "source join failed" and "Failed to add multicast membership (WSAGetLastError 10022" in line \
        and "under Wine IPv4 source-specific joins fail" in line, line
    assert doc["missing"] == [], doc["missing"]
    assert [(p["receiver"]["name"], p["sender"]["name"]) for p in doc["not_joined"]] == [("h2", "h1"), ("h2", "h3")], \
        doc["not_joined"]
    print("h2: %s" % line, flush=True)


if __name__ == "__main__":
    lab.require_lab("tmux", "nft", "wine")
    lab.main_all(globals())
