"""The live matrix refreshed as the run does it, each report made from the
one before, against the same report made from nothing, at every refresh
of small made-up fleets as their consoles fill: healthy, and with faults
that come and go (a deaf host, a mute one, a cut pair, a lossy pair, a
host that goes silent, forged lines, a console read late, drains read in
two goes), with and without a change that hosts settle after. The matrix, the host lines, the verdict, the
timeline, the drawing and the JSON document must be the same, byte for
byte."""

import io

import consoles
import lab
from netlab import outputs
from netlab.verdict import matrix
from netlab.verdict.console import Console
from netlab.verdict.timeline import Timeline

HOSTS, CYCLES = 10, 12


def faulty(deaf=(), mute=(), cut=(), lossy=()):
    """heard(r, s) for consoles.consoles, whose k-th call for a pair asks
    of cycle k: each fault holds over a range of the receiver's cycles."""
    calls = {}

    def heard(r, s):
        k = calls[r, s] = calls.get((r, s), -1) + 1
        if r == s:
            return True
        for host, cycles in deaf:
            if r == host and k in cycles:
                return False
        for host, cycles in mute:
            if s == host and k in cycles:
                return False
        for pair, cycles in cut:
            if (r, s) == pair and k in cycles:
                return False
        for pair, cycles in lossy:
            if (r, s) == pair and k in cycles and k % 2:
                return False
        return True
    return heard


FLEETS = {
    "full mesh": dict(),
    "faults that come and go": dict(heard=faulty(deaf=[(2, range(3, 6))], mute=[(4, range(5, 8))],
                                                 cut=[((7, 8), range(4, 12))], lossy=[((5, 6), range(2, 9))])),
    "forged lines": dict(forged=3, heard=faulty(cut=[((1, 0), range(6, 12))])),
    "a host goes silent": dict(heard=faulty(mute=[(6, range(0, 4))]), silent=(9, 16.0)),
    # Its cycles show up seconds after the drains that miss its greetings.
    "a mute host read late": dict(heard=faulty(mute=[(6, range(0, 12))]), late=(6, 5.0)),
    # The last greetings of each drain come after the drain's quiet.
    "drains read in two goes": dict(heard=faulty(cut=[((2, 5), range(3, 7))]), burst=(3, 1, 1.5)),
}


def fed(fleet):
    """The made-up consoles, and their lines in the order they are read:
    (time, host, text). A silent host shows nothing after its time; a late
    one is read that much later; in a burst, the receiver reads the
    greetings of senders from the one given on that much later."""
    options = dict(fleet)
    silent, late, burst = (options.pop(key, None) for key in ("silent", "late", "burst"))
    made = consoles.consoles(HOSTS, cycles=CYCLES, **options)

    def read(i, t, text):
        if late and i == late[0]:
            return t + late[1]
        if burst and i == burst[0] and any(consoles.address(s) + ":" in text for s in range(burst[1], HOSTS)):
            return t + burst[2]
        return t
    lines = sorted((read(i, t, text), i, text) for i, host in enumerate(made) for t, text in host
                   if not silent or i != silent[0] or t < consoles.EPOCH + silent[1])
    return [Console(consoles.name(i), created=consoles.EPOCH - 1) for i in range(HOSTS)], lines


def forgotten(report):
    """The report with nothing kept for the next: that one is made from
    nothing, but for the cells a settling host keeps."""
    report.kept, report.described, report.row_states = {}, None, {}
    return report


def shown(report, timeline, now):
    """Everything the run shows and writes of a report."""
    doc = io.StringIO()
    outputs.write(doc, outputs.document(report, timeline, 0, now - consoles.EPOCH, lazy=True))
    return {"rows": report.rows, "lines": report.lines, "verdict": report.verdict(), "status": report.status(),
            "pending": report.pending(), "timeline": list(timeline.entries),
            "drawn": outputs.render(report, timeline, width=200, height=50), "json": doc.getvalue()}


def test_refreshed_as_made_from_nothing():
    for fleet, options in FLEETS.items():
        for since in (float("-inf"), consoles.EPOCH + 14.0):
            hosts, lines = fed(options)
            kept = fresh = None
            timelines = Timeline(0, 0), Timeline(0, 0)
            now, at, reused = consoles.EPOCH, 0, 0
            while at < len(lines) or now < lines[-1][0] + 8:
                now += 0.5
                while at < len(lines) and lines[at][0] <= now:
                    t, i, text = lines[at]
                    hosts[i].feed((text + "\n").encode(), t)
                    at += 1
                when = since if now >= since else float("-inf")
                before = kept
                kept = matrix.Report(hosts, now, since=when, before=kept)
                fresh = forgotten(matrix.Report(hosts, now, since=when, before=fresh))
                for report, timeline in zip((kept, fresh), timelines):
                    timeline.update(report, since=None if when == float("-inf") else when)
                got, want = shown(kept, timelines[0], now), shown(fresh, timelines[1], now)
                for part in want:
                    assert got[part] == want[part], (fleet, since, now - consoles.EPOCH, part)
                if before is not None:
                    reused += sum(kept.rows[c.name] is before.rows[c.name] for c in hosts)
            # The refreshes took rows as they stood, or nothing was tried.
            assert reused > HOSTS * 10, (fleet, since, reused)


if __name__ == "__main__":
    lab.main_all(globals())
