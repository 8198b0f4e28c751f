"""The soak's accounting on consoles made up as in test_verdict, looked at
as they fill, as the run does: a pair losing every third greeting over
half an hour of simulated time, healthy meshes whose cycles drift across
each other, a pair that stops hearing for good, and what a pair keeps; then
the verdict's formats of a soak, each read back by a real parser, and the
matrix's colours."""

import csv
import io
import json
import os
import sys
import xml.etree.ElementTree as ET

import lab
from made_up import SOAK_HOSTS as HOSTS
from made_up import formats, losing, renamed, soaked
from netlab import outputs
from netlab.base import probe
from netlab.outputs import colour
from netlab.verdict import count, soak


def test_loss_next_to_drains():
    """A sender whose sends each fall just after the receiver's drains:
    every send may be in either of two drains, and a window may give each
    send the greeting of the one before it. The soak's windows follow one
    another, so a loss must not be handed on, window after window, to a
    send already counted."""
    phases = [0.0, 0.111, 0.2, 0.25]
    account, _ = soaked(600, losing(3, 1), periods=[probe.CYCLE] * HOSTS, phases=phases)
    pair = account.pairs["h1", "198.18.0.2"]
    assert abs(pair.loss() - 100 / 3) < 3, (pair.lost, pair.expected)
    others = {key: p.lost for key, p in account.pairs.items() if key != ("h1", "198.18.0.2")}
    assert not any(others.values()), others


def test_every_third_lost():
    account, report = soaked(1800, losing(3, 1))
    pair = account.pairs["h1", "198.18.0.2"]
    assert abs(pair.loss() - 100 / 3) < 2, (pair.lost, pair.expected)
    # A send next to a drain may take its neighbour's greeting: which of
    # the two was lost can be told only to one send.
    assert pair.expected > 550 and pair.longest <= 2 and pair.count >= pair.lost - 2, vars(pair)
    # The first episode and the latest ones, never all of them.
    episodes = pair.episodes()
    assert episodes[0] is pair.first and len(episodes) == soak.EPISODES_KEPT + 1, len(episodes)
    assert all(1 <= e.lost <= 2 and e.end > e.start for e in episodes[:-1]), episodes
    others = {key: p.lost for key, p in account.pairs.items() if key != ("h1", "198.18.0.2")}
    assert not any(others.values()) and len(others) == HOSTS * HOSTS - 1, others
    assert account.status(report.consoles) == 1
    # --max-loss: a pair fails only beyond it.
    for most, status in ((30, 1), (40, 0), (100, 0)):
        account.max_loss = most
        assert account.status(report.consoles) == status, most
    account.max_loss = 0
    assert account.verdict(report.consoles) == "soak of 30:00; 1 of 16 pairs lost greetings: h1 from h2 %s" % (
        soak.percent(pair.loss())), account.verdict(report.consoles)


def test_drift_never_loses():
    for seed in range(12):
        account, report = soaked(90, lambda r, s: True, seed=seed)
        assert all(p.lost == 0 and p.expected >= 25 for p in account.pairs.values()), \
            (seed, {k: (p.lost, p.expected) for k, p in account.pairs.items()})
        assert account.status(report.consoles) == 0, seed


def test_stops_hearing():
    # From 60 s on h1 hears h2 no more: one episode, from within a cycle
    # of then, that goes on.
    account, report = soaked(150, lambda r, s: True, change=(60.0, lambda r, s: (r, s) != (0, 1)))
    pair = account.pairs["h1", "198.18.0.2"]
    (episode,) = pair.episodes()
    assert 60 <= episode.start <= 60 + 3.2 and episode.end is None and pair.run == episode.lost, vars(episode)
    assert [(r.name, s.name) for r, s, _ in account.ongoing(report.consoles)] == [("h1", "h2")]
    cells = outputs.soak_cells(report)
    assert list(cells) == [("h1", "198.18.0.2")] and 55 <= int(cells["h1", "198.18.0.2"]) <= 65, cells


def test_durations():
    for text, seconds in (("90", 90), ("90s", 90), ("10m", 600), ("2h", 7200), ("1h30m", 5400), ("1m5s", 65)):
        assert soak.duration(text) == seconds, text
    assert soak.duration("forever") == soak.FOREVER and soak.clock(soak.FOREVER) == "forever"
    for text in ("", "5", "m", "1.5h", "10 m", "-30", "1d"):
        try:
            soak.duration(text)
        except ValueError:
            continue
        raise AssertionError("%r taken" % text)


def test_formats_read_back():
    account, report = soaked(150, losing(3, 1))
    doc, made = formats(report)
    pair = account.pairs["h1", "198.18.0.2"]
    back = json.loads(made["json"])
    rows = {(p["receiver"]["name"], p["sender"]["address"]): p for p in back["soak"]["pairs"]}
    assert (rows["h1", "198.18.0.2"]["lost"], back["status"]) == (pair.lost, 1), rows["h1", "198.18.0.2"]
    assert rows["h1", "198.18.0.2"]["receiver"] == {"name": "h1", "address": "198.18.0.1"}
    assert len(rows["h1", "198.18.0.2"]["episodes"]) == pair.count

    table = list(csv.DictReader(io.StringIO(made["csv"])))
    assert len(table) == HOSTS * HOSTS and [r["passed"] for r in table].count("no") == 1, table
    lossy = next(r for r in table if r["passed"] == "no")
    assert (lossy["receiver"], lossy["sender"], lossy["lost"]) == ("h1", "h2", str(pair.lost)), lossy

    root = ET.fromstring(made["junit"])
    cases = root.findall("./testsuite/testcase")
    failures = [c for c in cases if c.find("failure") is not None]
    assert (root.get("tests"), root.get("failures"), len(cases)) == (str(HOSTS * HOSTS), "1", HOSTS * HOSTS)
    assert failures[0].get("name") == "h1 hears h2 (198.18.0.2)", failures[0].attrib

    # A verdict with no soak gives the same formats, over its cycles.
    report.soak = None
    _, plain = formats(report)
    assert len(list(csv.DictReader(io.StringIO(plain["csv"])))) == HOSTS * HOSTS
    assert ET.fromstring(plain["junit"]).get("failures") == "1" and "| 1 h1 |" in plain["markdown"]
    report.soak = account

    lines = made["markdown"].split("\n")
    assert "| 1 h1 | 198.18.0.1 | + | %s %s%% | + | + |" % (
        count.CELL[report.get(report.consoles[0], report.columns[1])], rows["h1", "198.18.0.2"]["loss"]) in lines
    assert any(line.startswith("| h1 | h2 | %d | %d |" % (pair.lost, pair.expected)) for line in lines), lines


def test_hostile_names_in_formats():
    # The formats are made from the document alone: names from outside
    # put into it must not break a file or reach a terminal.
    _, report = soaked(40, lambda r, s: r != 1 or s == 1)
    doc, _ = formats(report)
    hostile = '|<x>\x1b[2J"&'
    doc = renamed(doc, hostile)
    made = {name: outputs.FORMATS[name](None, report, None, doc) for name in ("csv", "junit", "markdown")}
    assert all("\x1b" not in text for text in made.values()), made
    root = ET.fromstring(made["junit"])
    # After the soak's event: h2 heard nobody.
    cases = root.findall("./testsuite/testcase")
    assert cases[0].get("classname") == "mcprobe-lab.events", cases[0].attrib
    assert cases[1].get("classname") == 'mcprobe-lab.h1|<x>?[2J"&'
    rows = [line for line in made["markdown"].split("\n") if line.startswith("| 1 ")]
    assert len(rows) == 1 and rows[0].replace("\\|", "").count("|") == 3 + HOSTS, rows
    assert list(csv.reader(io.StringIO(made["csv"])))[1][0] == "h1" + hostile.replace("\x1b", "?")


def test_colours():
    _, report = soaked(40, lambda r, s: r != 1 or s == 1)
    painted = "\n".join(outputs.render(report, None, colours=True))
    for state in (count.HEARD, count.NOT_HEARD):
        assert "\x1b[%sm" % colour.CODES[state] in painted, state
    plain = outputs.render(report, None)
    assert "\x1b" not in "\n".join(plain)
    # The escapes add nothing that shows: the lines read the same.
    assert [line.replace("\x1b[0m", "").replace("\x1b[32m", "").replace("\x1b[1;31m", "")
            for line in painted.split("\n")] == plain
    main, other = os.openpty()
    try:
        with open(other, "w", closefd=False) as terminal:
            for environment, wanted in (({}, True), ({"NO_COLOR": "1"}, False), ({"TERM": "dumb"}, False)):
                saved = dict(os.environ)
                os.environ.pop("NO_COLOR", None)
                os.environ.update(environment)
                try:
                    assert colour.wanted(terminal) == wanted, environment
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
        assert not colour.wanted(io.StringIO()) and not colour.wanted(sys.stdin if not sys.stdin.isatty() else
                                                                      io.StringIO())
    finally:
        os.close(main)
        os.close(other)


if __name__ == "__main__":
    lab.main_all(globals())
