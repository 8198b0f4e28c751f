"""A soak's losses told as events: one outage that every pair shares, two
outages of different shapes, and a pair that loses all along through an
outage, on consoles made up as in test_soak; the shapes a set of lost
pairs makes; the timeline's one entry for an outage; and each format
leading with the events."""

import csv
import io
import json
import xml.etree.ElementTree as ET

import lab
from made_up import formats, outages, soaked
from netlab.verdict import events

HOSTS = [("h%d" % i, "198.18.0.%d" % i) for i in range(1, 5)]


def test_one_outage_is_one_event():
    account, report = soaked(300, outages((20, 32, None)))
    # The querier left 9 s before the first lost send, a command long before.
    account.marks += [(1.0, "cut 1 2"), (50.0, "querier off")]
    verdict = account.verdict(report.consoles)
    assert verdict.startswith("soak of 5:00; 12 of 16 pairs lost greetings; 1 event: "), verdict
    assert verdict.endswith(", every host heard only itself, 9 s after the querier left"), verdict
    assert "from" not in verdict, verdict
    (event,), own = account.events(report.consoles)
    assert len(event.pairs) == 12 and event.hosts == [h for h, _ in HOSTS] and not own, (event, own)
    assert 30 <= event.end - event.start <= 45, event
    lines = account.lines(report.consoles)
    assert len(lines) == 1 and lines[0].startswith("event: ") and lines[0].endswith(
        "(4 hosts, 12 pairs, %d greetings lost)" % sum(event.losses.values())), lines


def test_two_outages_and_a_lossy_pair():
    nobody_hears_h3 = {(0, 2), (1, 2), (3, 2)}
    account, report = soaked(400, outages((20, 32, None), (60, 70, nobody_hears_h3), lossy=(0, 1)))
    found, own = account.events(report.consoles)
    assert [e.shape for e in found] == ["every host heard only itself", "nobody heard h3"], found
    assert found[0].end < found[1].start, found
    # The lossy pair's losses inside the first outage are the outage's; the
    # rest are its own, and the verdict lists it after the events.
    pair = account.pairs["h1", "198.18.0.2"]
    assert list(own) == [("h1", "198.18.0.2")] and 0 < own["h1", "198.18.0.2"] < pair.lost, (own, pair.lost)
    verdict = account.verdict(report.consoles)
    assert "; 2 events: " in verdict and verdict.split("; ")[-1].startswith(
        "beyond them, lost greetings of their own: h1 from h2 "), verdict


def test_shapes():
    everyone = {(r, a) for r, _ in HOSTS for s, a in HOSTS if r != s}

    def lost(*pairs):
        return {(HOSTS[r][0], HOSTS[s][1]) for r, s in pairs}
    cases = [
        (everyone, "every host heard only itself"),
        (everyone | lost((0, 0)), "every host heard only itself"),
        (lost((0, 2), (1, 2), (3, 2)), "nobody heard h3"),
        (lost((1, 0), (1, 2), (1, 3)), "h2 heard nobody"),
        (lost((0, 2), (1, 2), (3, 2), (2, 0), (2, 1), (2, 3)), "nobody heard h3 and h3 heard nobody"),
        (lost((0, 2), (0, 3), (1, 2), (1, 3), (2, 0), (2, 1), (3, 0), (3, 1)),
         "the hosts heard only their own group: h1, h2; h3, h4"),
        (lost((0, 1), (2, 3)), None),
        (lost((0, 1)), None),
    ]
    for pairs, shape in cases:
        (_, said), covered = events.shape_of(pairs, HOSTS)
        assert said == shape, (sorted(pairs), said)
        assert covered <= pairs | {p for p in everyone}, said


def test_timeline_tells_an_outage_once():
    account, report = soaked(300, outages((20, 32, None)))
    consoles = report.consoles
    ended = [(r, s, pair.first) for (name, address), pair in account.pairs.items() if pair.lost
             for r in consoles if r.name == name for s in consoles if s.address == address]
    # Held while the rest of the outage may still end, then told as one.
    assert account.tell(consoles, ended[:5], 100.0) == []
    assert account.tell(consoles, ended[5:], 101.0) == []
    (told,) = account.tell(consoles, [], 110.0)
    assert told.startswith("event: ") and "every host heard only itself" in told, told
    # A pair's own episode stays its own.
    (own,) = account.tell(consoles, ended[:1], 200.0, ending=True)
    assert own.startswith("h1 lost h2's greetings from ") and "-" not in own, own


def test_formats_lead_with_the_events():
    account, report = soaked(300, outages((20, 32, None)))
    doc, made = formats(report)
    (event,) = json.loads(made["json"])["soak"]["events"]
    assert event["shape"] == "every host heard only itself" and len(event["pairs"]) == 12, event
    assert set(event) == {"start", "end", "shape", "hosts", "pairs", "lost", "after"}, event
    assert event["hosts"][0] == {"name": "h1", "address": "198.18.0.1"}, event["hosts"]

    lines = made["markdown"].split("\n")
    assert lines[4] == "Events:" and lines[6].startswith("1. ") and "every host heard only itself" in lines[6], lines

    table = list(csv.DictReader(io.StringIO(made["csv"])))
    lost = [r for r in table if r["lost"] != "0"]
    assert len(lost) == 12 and all(r["events"] == "1" for r in lost), lost
    # The last loss is the episode's last lost greeting, not its start.
    assert all(r["last_loss"] > r["first_loss"] for r in lost), lost

    cases = ET.fromstring(made["junit"]).findall("./testsuite/testcase")
    assert cases[0].get("name") == "event 1" and cases[0].find("failure").get("type") == "event"
    failures = [c.find("failure") for c in cases[1:] if c.find("failure") is not None]
    assert len(failures) == 12 and {f.get("type") for f in failures} == {"loss"}, failures
    assert all(f.get("message").endswith(", in event 1") for f in failures)

    page = made["html"]
    assert page.index("<h2>Events</h2>") < page.index("<h2>The matrix</h2>"), page[:2000]


if __name__ == "__main__":
    lab.main_all(globals())
