"""The fewest causes that account for every missing pair of a matrix with
several faults at once: hosts that hear nobody (deaf), that nobody hears
(mute), or both (cut), and single pairs for the rest. A host is a cause
only where its whole row, or column, is missing; the search is exact up to
MOST causes and greedy beyond, and among explanations with as few causes it
takes the one whose hosts come first in the lab's order."""

import itertools

from netlab.verdict.count import NOT_HEARD, NOT_JOINED, NO_DATA

DEAF, MUTE, CUT = "deaf", "mute", "cut"
# Explanations of up to this many host causes are searched exhaustively.
MOST = 4
# Beyond this many candidates the search is greedy from the start.
CANDIDATES = 16


def explain(report, hosts, given=()):
    """The host causes, by host name, for the missing pairs among hosts
    (those that give data); given: hosts whose own lines explain their row
    and column already."""
    index = {c.name: i for i, c in enumerate(hosts)}
    missing = missing_pairs(report, hosts, given)
    if not missing:
        return {}
    candidates = list(candidates_of(report, hosts, given, missing))
    best = greedy(candidates, missing)
    if len(candidates) <= CANDIDATES:
        best = exact(candidates, missing, best, index)
    return {name: kind for name, kind, _ in best}


def missing_pairs(report, hosts, given):
    by_address = {c.address: c.name for c in hosts if c.name not in given}
    pairs = set()
    for receiver in hosts:
        if receiver.name in given:
            continue
        row, name = report.rows[receiver.name], receiver.name
        pairs.update((name, by_address[a]) for a, state in row.items()
                     if state == NOT_HEARD and a in by_address and by_address[a] != name)
    return pairs


ASIDE = (NOT_HEARD, NO_DATA, NOT_JOINED)


def candidates_of(report, hosts, given, missing):
    """(name, kind, the missing pairs it covers) for each host whose whole
    row or column is missing, a cell without data, or of a source not
    joined, aside."""
    rows = {r for r, _ in missing}
    columns = {s for _, s in missing}
    for host in hosts:
        if host.name in given or (host.name not in rows and host.name not in columns):
            continue
        others = [c for c in hosts if c is not host and c.name not in given]
        row, column = report.rows[host.name], report.column(host.address)
        deaf = host.name in rows and all(row.get(c.address) in ASIDE for c in others)
        mute = host.name in columns and all(column.get(c.name) in ASIDE for c in others)
        covered = {p for p in missing if (deaf and p[0] == host.name) or (mute and p[1] == host.name)}
        if deaf or mute:
            yield host.name, CUT if deaf and mute else DEAF if deaf else MUTE, frozenset(covered)


def cost(chosen, missing):
    covered = set().union(*[c for _, _, c in chosen]) if chosen else set()
    return len(chosen) + len(missing - covered)


def greedy(candidates, missing):
    """Takes the cause that covers the most pairs left, the first of them
    in the lab's order, while it covers two or more: a host blamed for one
    pair is no better than the pair."""
    chosen, left, rest = [], set(missing), list(candidates)
    while rest:
        pick = max(rest, key=lambda c: len(c[2] & left))
        if len(pick[2] & left) < 2:
            break
        chosen.append(pick)
        rest.remove(pick)
        left -= pick[2]
    return chosen


def exact(candidates, missing, best, index):
    """The explanation of fewest causes among all of up to MOST hosts, or
    the greedy one where it has fewer; ties go to the hosts that come
    first."""
    def key(chosen):
        return cost(chosen, missing), sorted(index[name] for name, _, _ in chosen)
    found = best
    for size in range(0, MOST + 1):
        for chosen in itertools.combinations(candidates, size):
            if key(list(chosen)) < key(found):
                found = list(chosen)
    return found
