"""The soak: every pair's greetings over a long run, counted drain by drain
by the count rule, with the runs of losses (episodes) and when each began
and ended. What it keeps grows with the pairs, never with the hours: the
consoles keep their last cycles only, and each pair a few counters and its
first and latest episodes."""

import collections
import datetime
import math
import re

from netlab.base.errors import FAULT, FULL_MESH, NO_VERDICT
from netlab.base.probe import PROBE
from netlab.base.text import names, plural
from netlab.verdict import events
from netlab.verdict.count import GOT, LOST, Frame, band, match

# The episodes a pair keeps beside its first: a pair that loses every third
# greeting for a day has thousands, and the latest say what goes on now.
EPISODES_KEPT = 100
# The receiver's drains a count needs past the sends it settles: a send
# close to a drain may be in the next one.
AFTER = 1
# A pair that lost keeps its loss over time in spans: about 120 over the
# soak, of 5 cycles at least, and never more than SPANS, beyond which every
# span becomes twice as long.
SPANS = 240
SHORTEST_SPAN = 15
# The episodes that ended wait this long for the rest of theirs before
# the timeline says them: an outage's pairs hear again over a cycle or
# two, and the timeline tells the outage once.
TOLD_AFTER = 2 * PROBE.interval
FOREVER = math.inf


def duration(text):
    """--soak's DURATION: seconds, or a number with s, m or h, or such
    parts together (1h30m), or forever (until quit or a signal)."""
    if text.strip() == "forever":
        return FOREVER
    parts = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s?)?", text.strip())
    if not text.strip() or not parts or not any(parts.groups()):
        raise ValueError("DURATION is seconds, or like 90s, 10m, 2h or 1h30m, or forever: %r" % text[:20])
    hours, minutes, seconds = (int(g or 0) for g in parts.groups())
    total = hours * 3600 + minutes * 60 + seconds
    if total < 10:
        raise ValueError("a soak lasts 10 s or more")
    return total


def clock(seconds):
    if seconds == FOREVER:
        return "forever"
    seconds = int(seconds)
    if seconds >= 3600:
        return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Episode:
    """A run of lost greetings: the first lost send, the last, how many,
    and the first send heard after it (None while it goes on)."""

    def __init__(self, start):
        self.start = self.last = start
        self.lost = 0
        self.end = None


class Pair:
    """One receiver and one sender over the soak."""

    def __init__(self):
        self.expected = self.heard = 0
        self.run = self.longest = 0
        self.first = None
        self.recent = collections.deque(maxlen=EPISODES_KEPT)
        self.count = 0
        # From its first loss on: for each span of the soak, the greetings
        # due and those lost.
        self.spans = None

    @property
    def lost(self):
        return self.expected - self.heard

    def loss(self):
        """The share lost, in percent; None before any greeting was due."""
        return 100.0 * self.lost / self.expected if self.expected else None

    def episodes(self):
        """The first episode and the latest ones, oldest first."""
        kept = list(self.recent)
        return kept if not kept or kept[0] is self.first else [self.first] + kept

    def tally(self, span, lost):
        if self.spans is None and not lost:
            return
        counts = (self.spans or {}).setdefault(span, [0, 0])
        if self.spans is None:
            self.spans = {span: counts}
        counts[0] += 1
        counts[1] += lost

    def lose(self, t):
        self.expected += 1
        self.run += 1
        self.longest = max(self.longest, self.run)
        if self.run == 1:
            episode = Episode(t)
            self.first = self.first or episode
            self.recent.append(episode)
            self.count += 1
        episode = self.recent[-1]
        episode.lost += 1
        episode.last = t

    def hear(self, t):
        self.expected += 1
        self.heard += 1
        ended = None
        if self.run:
            ended = self.recent[-1]
            ended.end = t
        self.run = 0
        return ended


class Soak:
    """The soak's accounting. account() is called as the consoles fill; it
    settles each receiver's sends up to the drain before its last complete
    one, so that a send close to a drain is judged with the drain after it
    in view."""

    def __init__(self, seconds, max_loss, started_wall, started, traffic=PROBE):
        self.seconds, self.max_loss = seconds, max_loss
        # Two of the traffic's cycles: how long an ended episode waits.
        self.told_after = 2 * traffic.interval
        self.started_wall, self.started = started_wall, started
        self.pairs = collections.OrderedDict()
        # For each receiver, by its place: its console, the last cycle
        # settled and the time up to which its sends are counted.
        self.settled = {}
        # When the soak began, and the last look at the consoles: the
        # lab's clock, set by the run.
        self.start = self.now = None
        self.span = SHORTEST_SPAN if seconds == FOREVER else max(SHORTEST_SPAN, -(-seconds // (SPANS // 2)))
        # Whether the soak is over, its verdict given.
        self.finished = False
        # The lab's commands and scene events, as (time, text), that an
        # event names as what came before it.
        self.marks = []
        # Episodes that ended, not yet in the timeline, and when the last
        # of them did.
        self.pending, self.pending_since = [], None
        # Counts what was settled, so that the events are found again only
        # when the counts changed: the window asks for them each second.
        self.settled_count = 0
        self.found = (None, None)
        # By host, the greetings from other hosts it was due and heard, and
        # the wall-clock time of the last it heard; by sender's address,
        # its greetings due to other hosts and heard there.
        self.received = collections.defaultdict(lambda: [0, 0, None])
        self.sent = collections.defaultdict(lambda: [0, 0])
        # The events the timeline told, by their kind of shape.
        self.told = collections.Counter()
        # The pairs that lost a greeting, in the order they first did: at a
        # thousand hosts, a few among a million.
        self.lossy = {}

    def wall(self, t):
        return self.started_wall + (t - self.started)

    def when(self, t, precise=False):
        """A time of the lab's clock as a wall-clock date and time; precise,
        to the millisecond with the zone, as documents give it."""
        at = datetime.datetime.fromtimestamp(self.wall(t)).astimezone()
        return at.isoformat(timespec="milliseconds") if precise else at.strftime("%Y-%m-%d %H:%M:%S")

    def elapsed(self):
        return (self.now or 0) - (self.start or 0)

    def pair(self, receiver, sender):
        key = (receiver.name, sender.address)
        if key not in self.pairs:
            self.pairs[key] = Pair()
        return self.pairs[key]

    def account(self, consoles, now):
        """Counts what the consoles settled since the last call; gives the
        episodes that ended, as (receiver, sender, episode)."""
        self.now = now
        changes = []
        senders = [c for c in consoles if c.address]
        for index, receiver in enumerate(consoles):
            changes += self.account_receiver(index, receiver, senders, now)
        return changes

    def account_receiver(self, index, receiver, senders, now):
        console, last, upto = self.settled.get(index, (None, None, None))
        cycles = receiver.complete_cycles(now)
        if console is not receiver:
            # A probe started again counts from its own start, once it has
            # shown a few cycles: in its first a switch may be learning it.
            if receiver.started is None or len(cycles) < 2 + AFTER:
                return []
            if receiver.base is not None:
                return self.skip(index, receiver, cycles)
            start, upto = 0, receiver.started
        else:
            start = next((i for i in range(len(cycles) - 1, -1, -1) if cycles[i] is last), None)
            if start is None:
                return self.skip(index, receiver, cycles)
            if len(cycles) - start < 2 + AFTER:
                return []
        window = cycles[start:]
        until = band(window[-1 - AFTER])[1]
        frame = Frame(receiver, window)
        forged = [bool(c.forged) for c in window]
        found = [(sender, match(frame, sender.address, sender, forged)) for sender in senders
                 if sender.sends and joined(receiver, sender)]
        self.settled[index] = (receiver, window[-1 - AFTER], until)
        changes = []
        for sender, one in found:
            changes += self.settle(receiver, sender, one, upto, until)
        return changes

    def skip(self, index, receiver, cycles):
        """The cycles after the last one settled are gone (the lab was
        held up for longer than a console keeps): counting goes on after
        them."""
        last = cycles[-1 - AFTER]
        self.settled[index] = (receiver, last, band(last)[1])
        return []

    def settle(self, receiver, sender, found, after, until):
        """Counts the drains from after to until: each one that held the
        sender's greeting, and each that lost it."""
        pair = self.pair(receiver, sender)
        self.settled_count += 1
        changes = []
        for t, what in found.shown:
            if not after < t <= until or what not in (GOT, LOST):
                continue
            pair.tally(self.span_of(t), what == LOST)
            if receiver is not sender:
                self.tot(receiver, sender, t, what == GOT)
            if what == LOST:
                pair.lose(t)
                self.lossy[receiver.name, sender.address] = pair
                continue
            episode = pair.hear(t)
            if episode:
                changes.append((receiver, sender, episode))
        return changes

    def tot(self, receiver, sender, t, heard):
        received, sent = self.received[receiver.name], self.sent[sender.address]
        received[0] += 1
        sent[0] += 1
        if heard:
            received[1] += 1
            sent[1] += 1
            received[2] = max(received[2] or 0.0, self.wall(t))

    def span_of(self, t):
        span = int(max(0.0, t - (self.start or 0.0)) // self.span)
        while span >= SPANS:
            # Twice as long, all pairs' at once.
            self.span *= 2
            span //= 2
            for pair in self.pairs.values():
                if pair.spans:
                    merged = {}
                    for index, (expected, lost) in pair.spans.items():
                        counts = merged.setdefault(index // 2, [0, 0])
                        counts[0] += expected
                        counts[1] += lost
                    pair.spans = merged
        return span

    # What it says.

    def failed(self, pair):
        loss = pair.loss()
        return loss is not None and pair.lost and loss > self.max_loss

    def status(self, consoles):
        """1 where a pair lost more than --max-loss allows; else 2 where a
        pair had no greeting due over the soak; else 0."""
        keys = pair_keys(consoles)
        if any(self.failed(self.pairs[k]) for k in keys if k in self.pairs):
            return FAULT
        if any(c.failed_joins() for c in consoles):
            # A host's own source join failed: its fault, as in the matrix.
            return FAULT
        if any(k not in self.pairs or not self.pairs[k].expected for k in keys):
            return NO_VERDICT
        return FULL_MESH

    def losses(self, keys=None):
        """Every kept episode, as events take them."""
        return [events.Loss(name, address, e.start, e.end, e.lost) for (name, address), pair in self.pairs.items()
                if pair.lost and (keys is None or (name, address) in keys) for e in pair.episodes()]

    def events(self, consoles):
        """The soak's events, and by pair the greetings it lost beyond
        them."""
        hosts = [(c.name, c.address) for c in consoles]
        key = (self.settled_count, self.marks[-1] if self.marks else None, tuple(hosts))
        if self.found[0] != key:
            self.found = (key, self.find_events(consoles, hosts))
        return self.found[1]

    def find_events(self, consoles, hosts):
        keys = set(pair_keys(consoles))
        found, _ = events.find(self.losses(keys), hosts, self.marks, self.now)
        own = {k: p.lost for k, p in self.pairs.items() if k in keys and p.lost}
        for event in found:
            for key in event.pairs:
                own[key] -= event.losses[key]
        return found, {k: lost for k, lost in own.items() if lost > 0}

    def clock(self, t):
        """A time of the lab's clock as the timeline says it."""
        return datetime.datetime.fromtimestamp(self.wall(t)).astimezone().strftime("%H:%M:%S")

    def verdict(self, consoles, most=6):
        keys = pair_keys(consoles)
        lost = [k for k in keys if k in self.pairs and self.pairs[k].lost]
        failed = [k for k in lost if self.failed(self.pairs[k])]
        empty = [k for k in keys if k not in self.pairs or not self.pairs[k].expected]
        by_address = {c.address: c.name for c in consoles}
        elapsed = self.elapsed()
        if not self.finished:
            said = ["soak, %s so far" % clock(elapsed)]
        else:
            said = ["soak of %s%s" % (clock(elapsed), "" if elapsed >= self.seconds - 1 or self.seconds == FOREVER
                                      else " (of %s, ended early)" % clock(self.seconds))]
        found, own = self.events(consoles) if lost else ([], {})
        if not lost:
            said.append("no pair lost a greeting" if not empty else "no pair that gave data lost a greeting")
        else:
            beyond = ", %d beyond %s%%" % (len(failed), number(self.max_loss)) if self.max_loss else ""
            pairs = [k for k in lost if not found or k in own]
            worst = sorted(pairs, key=lambda k: -self.pairs[k].loss())
            listed = names(("%s from %s %s" % (k[0], by_address.get(k[1], k[1]), percent(self.pairs[k].loss()))
                            for k in worst), most)
            if not found:
                said.append("%d of %d pairs lost greetings%s: %s" % (len(lost), len(keys), beyond, listed))
            else:
                said.append("%d of %d pairs lost greetings%s" % (len(lost), len(keys), beyond))
                said.append(events.headline(found, self.clock))
                if worst:
                    said.append("beyond %s, lost greetings of their own: %s" % (
                        "it" if len(found) == 1 else "them", listed))
        if empty:
            said.append("no data for %s" % plural(len(empty), "pair"))
        failed_joins = [c.name for c in consoles if c.failed_joins()]
        if failed_joins:
            said.append("source join failed: %s" % names(failed_joins, most))
        return "; ".join(said)

    def lines(self, consoles, most=None):
        """The host lines of the soak: its events, then for each receiver
        that lost beyond them, the senders it lost and how much."""
        by_address = {c.address: c.name for c in consoles}
        found, own = self.events(consoles) if any(p.lost for p in self.pairs.values()) else ([], {})
        out = ["event: " + events.whole(e, self.clock) for e in found]
        of = {}
        for (name, address), pair in self.pairs.items():
            if pair.lost and (not found or (name, address) in own):
                of.setdefault(name, []).append((address, pair))
        for receiver in consoles:
            lost = of.get(receiver.name)
            if not lost:
                continue
            lost.sort(key=lambda item: -item[1].loss())
            out.append("%s lost greetings from %s" % (receiver.name, names((
                "%s %s (%d of %d, at most %d in a row, %s)" % (
                    by_address.get(address, address), percent(pair.loss()), pair.lost, pair.expected,
                    pair.longest, plural(pair.count, "episode"))
                for address, pair in lost), most)))
        return out

    def tell(self, consoles, ended, now, ending=False):
        """The timeline's entries for the episodes that ended, as
        (receiver, sender, episode): held until the rest of an outage's
        have ended too, then an event once and the others each."""
        if ended:
            self.pending += ended
            self.pending_since = now
        if not self.pending or (not ending and now - self.pending_since < self.told_after):
            return []
        pending, self.pending = self.pending, []
        made = [(events.Loss(r.name, s.address, e.start, e.end, e.lost), (r, s, e)) for r, s, e in pending]
        found, left = events.find([loss for loss, _ in made], [(c.name, c.address) for c in consoles], self.marks,
                                  now)
        self.told.update(e.kind for e in found)
        left = {id(loss) for loss in left}
        return ["event: " + events.whole(e, self.clock) for e in found] + [
            self.entry(*episode) for loss, episode in made if id(loss) in left]

    def ongoing(self, consoles):
        """The episodes that go on, as (receiver, sender, episode)."""
        by_name = {c.name: c for c in consoles}
        by_address = {c.address: c for c in consoles if c.address}
        return [(by_name[name], by_address[address], pair.recent[-1]) for (name, address), pair in self.pairs.items()
                if pair.run and name in by_name and address in by_address]

    def record(self, consoles, ref):
        """The soak as a document's part; ref names a host as the rest of
        the document does."""
        by_name = {c.name: c for c in consoles}
        by_address = {c.address: c for c in consoles if c.address}
        pairs = []
        for receiver, sender in [(by_name[k[0]], by_address[k[1]]) for k in pair_keys(consoles)]:
            pair = self.pairs.get((receiver.name, sender.address)) or Pair()
            loss = pair.loss()
            pairs.append({
                "receiver": ref(receiver), "sender": ref(sender), "expected": pair.expected, "heard": pair.heard,
                "lost": pair.lost, "loss": None if loss is None else round(loss, 2), "longest_run": pair.longest,
                "passed": not self.failed(pair) and pair.expected > 0,
                "episodes_total": pair.count,
                "spans": None if pair.spans is None else [[index * self.span, expected, lost] for index, (
                    expected, lost) in sorted(pair.spans.items())],
                "episodes": [{"start": self.when(e.start, True), "last": self.when(e.last, True),
                              "end": None if e.end is None else self.when(e.end, True), "lost": e.lost}
                             for e in pair.episodes()],
            })
        found, _ = self.events(consoles)
        return {"seconds": None if self.seconds == FOREVER else self.seconds, "elapsed": round(self.elapsed(), 1), "max_loss": self.max_loss,
                "started": self.when(self.start, True) if self.start is not None else None,
                "events": [self.event_record(e, by_name, by_address, ref) for e in found],
                "marks": [{"time": self.when(t, True), "text": text} for t, text in self.marks],
                "episodes_kept": EPISODES_KEPT + 1, "span": self.span, "pairs": pairs}

    def event_record(self, event, by_name, by_address, ref):
        return {"start": self.when(event.start, True), "end": None if event.end is None else self.when(event.end, True),
                "shape": event.shape, "hosts": [ref(by_name[name]) for name in event.hosts],
                "pairs": [{"receiver": ref(by_name[r]), "sender": ref(by_address[a]), "lost": event.losses[r, a]}
                          for r, a in event.pairs],
                "lost": sum(event.losses.values()), "after": event.after()}

    def cell(self, receiver, sender):
        """A matrix cell's loss over the soak: blank for none, else the
        percent, at most 3 characters."""
        pair = self.pairs.get((receiver.name, sender.address))
        if pair is None or not pair.lost:
            return ""
        loss = pair.loss()
        return "<1" if loss < 1 else "%d" % round(loss) if loss < 99.5 or loss == 100 else ">99"

    def entry(self, receiver, sender, episode):
        """The timeline's text for an episode that ended, or one that goes
        on at the soak's end."""
        if episode.end is None:
            return "%s has lost every greeting from %s since %s (%s so far)" % (
                receiver.name, sender.name, self.clock(episode.start), plural(episode.lost, "greeting"))
        return "%s lost %s's greetings from %s until %s (%s)" % (
            receiver.name, sender.name, self.clock(episode.start), self.clock(episode.end),
            plural(episode.lost, "greeting"))


def pair_keys(consoles):
    """The pairs a soak judges: each receiver with each sender whose source
    it joined (every sender, where it joined the group from any)."""
    return [(r.name, s.address) for r in consoles for s in consoles if s.address and joined(r, s)]


def joined(receiver, sender):
    sources = receiver.joined()
    return sources is None or sender.address in sources


def percent(loss):
    return "%s%%" % number(round(loss, 1))


def number(value):
    return ("%.1f" % value).rstrip("0").rstrip(".")
