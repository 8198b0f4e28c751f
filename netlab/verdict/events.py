"""Events: losses of many pairs at once that one cause explains. A switch
that forgets its members, a host whose firewall shuts, a link that goes
down: each makes every pair it touches lose over the same span, in a
shape (every host hears only itself, nobody hears h5, h2 hears nobody).
Such losses are told as one event, with its span, its shape and what the
lab did last before it; what is left over stays each pair's own."""

import dataclasses

from netlab.base.text import names, plural

# Episodes closer than this are one span: a switch forgets its ports a
# few seconds apart, one membership timer each, and a pair's episode ends
# at the first greeting heard after it. Half a cycle keeps apart the
# episodes of a pair that loses every other greeting.
GAP = 1.5
# What the lab's commands and scene events did, as the event says it.
SAID = {"querier off": "the querier left", "querier on": "the querier came back"}


@dataclasses.dataclass
class Loss:
    """One pair's episode: receiver's name, sender's address, the first
    lost send, the first send heard after it (None while it goes on) and
    the greetings lost."""
    receiver: str
    sender: str
    start: float
    end: float
    lost: int


@dataclasses.dataclass
class Event:
    start: float
    end: float
    shape: str
    # The shape's kind, the same whatever the hosts: alone, groups,
    # unheard, deaf, or unheard and deaf.
    kind: str
    hosts: list
    pairs: list
    # By pair, the greetings it lost in the event.
    losses: dict
    # The last command or scene event before it, and how long before.
    mark: str = None
    before: float = None

    def after(self):
        if self.mark is None:
            return None
        return "%d s after %s" % (round(self.before), SAID.get(self.mark, self.mark))


def find(losses, hosts, marks=(), now=None):
    """The events among the losses, oldest first, and the losses no event
    explains. hosts are (name, address) in the lab's order; marks, the
    lab's commands and scene events as (time, text)."""
    events, own = [], []
    for span in spans(losses, now):
        event, left = shaped(span, hosts)
        if event:
            event.mark, event.before = last_mark(marks, event.start)
            events.append(event)
        own += left
    return events, own


def spans(losses, now):
    """The losses in runs that overlap in time."""
    runs, end = [], None
    for loss in sorted(losses, key=lambda l: l.start):
        stop = loss.end if loss.end is not None else now if now is not None else float("inf")
        if runs and loss.start <= end + GAP:
            runs[-1].append(loss)
            end = max(end, stop)
            continue
        runs.append([loss])
        end = stop
    return runs


def shaped(span, hosts):
    """The event a span of losses makes, or None, and the losses it leaves
    to their pairs."""
    pairs = {(l.receiver, l.sender) for l in span}
    (kind, shape), covered = shape_of(pairs, hosts)
    if not shape:
        return None, span
    inside = [l for l in span if (l.receiver, l.sender) in covered]
    left = [l for l in span if (l.receiver, l.sender) not in covered]
    ends = [l.end for l in inside]
    end = None if None in ends else max(ends)
    by_address = {address: name for name, address in hosts}
    touched = {l.receiver for l in inside} | {by_address.get(l.sender, l.sender) for l in inside}
    losses = {}
    for loss in inside:
        key = (loss.receiver, loss.sender)
        losses[key] = losses.get(key, 0) + loss.lost
    places = {name: i for i, (name, _) in enumerate(hosts)}
    return Event(start=min(l.start for l in inside), end=end, shape=shape, kind=kind,
                 hosts=[name for name, _ in hosts if name in touched],
                 pairs=sorted(losses, key=lambda p: (places.get(p[0], len(hosts)), p[1])), losses=losses), left


def shape_of(pairs, hosts):
    """What the lost pairs show, as (kind, words), and the pairs it covers:
    every host heard only itself, or only its own group; nobody heard some
    senders; some receivers heard nobody. Fewer than two pairs make no
    shape: (None, None)."""
    senders = [(name, address) for name, address in hosts if address]
    cross = {(r, a) for r, _ in hosts for s, a in senders if r != s}
    if len(pairs & cross) < 2:
        return (None, None), set()
    if cross <= pairs:
        return ("alone", "every host heard only itself"), cross
    groups = apart(pairs, hosts)
    if groups:
        place = {name: i for i, group in enumerate(groups) for name in group}
        return ("groups", "the hosts heard only their own group: %s" % "; ".join(names(g, 4) for g in groups)), {
            (r, a) for r, _ in hosts for s, a in senders if place[r] != place[s]}
    silent = [(s, a) for s, a in senders if len(hosts) > 1 and all((r, a) in pairs for r, _ in hosts if r != s)]
    deaf = [r for r, _ in hosts if all((r, a) in pairs for s, a in senders if s != r)]
    covered = {(r, a) for s, a in silent for r, _ in hosts if r != s}
    covered |= {(r, a) for r in deaf for s, a in senders if s != r}
    if len(covered) < 2:
        return (None, None), set()
    said = []
    if silent:
        said.append("nobody heard %s" % names([s for s, _ in silent]))
    if deaf:
        said.append("%s heard nobody" % names(deaf))
    kind = "unheard and deaf" if silent and deaf else "unheard" if silent else "deaf"
    return (kind, " and ".join(said)), covered


def apart(pairs, hosts):
    """The groups of hosts where each heard the rest of its own group and
    lost every other: the halves of a network whose link went down."""
    address = dict(hosts)
    heard = {name: set() for name, _ in hosts}
    for r, _ in hosts:
        for s, a in hosts:
            if r != s and a and (r, a) not in pairs and (s, address[r]) not in pairs:
                heard[r].add(s)
    groups, seen = [], set()
    for name, _ in hosts:
        if name in seen:
            continue
        group = [n for n, _ in hosts if n == name or n in heard[name]]
        if any(heard[n] | {n} != set(group) for n in group):
            return None
        seen.update(group)
        groups.append(group)
    # One host apart from the rest is said as the host that heard nobody
    # and whom nobody heard.
    if sum(len(g) > 1 for g in groups) < 2:
        return None
    place = {name: i for i, group in enumerate(groups) for name in group}
    between = {(r, a) for r, _ in hosts for s, a in hosts if a and place[r] != place[s]}
    return groups if between <= pairs else None


def last_mark(marks, start):
    """The last of the lab's commands or scene events before start, and
    how long before it came."""
    before = [(t, text) for t, text in marks if t <= start]
    if not before:
        return None, None
    t, text = max(before, key=lambda m: m[0])
    return text, start - t


def said(event, clock):
    """An event in one line; clock gives a time of the lab's clock as the
    lines around it do."""
    end = None if event.end is None else clock(event.end)
    seconds = None if event.end is None else event.end - event.start
    return line(clock(event.start), end, seconds, event.shape, event.after())


def line(start, end, seconds, shape, after):
    """An event's line from its parts, as a live run and a document both
    have them: its times as text (end None while it goes on), its length,
    its shape, and what came before it."""
    span = "since %s" % start if end is None else "%s\u2013%s (%d s)" % (start, end, round(seconds))
    return "%s, %s%s" % (span, shape, ", " + after if after else "")


def size(hosts, pairs, lost):
    return "%s, %s, %s lost" % (plural(hosts, "host"), plural(pairs, "pair"), plural(lost, "greeting"))


def whole(event, clock):
    """An event's line with what it touched, as the host lines and the
    timeline give it."""
    return "%s (%s)" % (said(event, clock), size(len(event.hosts), len(event.pairs), sum(event.losses.values())))


def headline(events, clock):
    """The events as the verdict says them."""
    return "%s: %s" % (plural(len(events), "event"), "; ".join(said(e, clock) for e in events))
