"""The count rule. A receiver's cycle begins with its send line and drains its
socket about 100 ms later; the drain shows what arrived since the drain
before. Every probe greets once a cycle, so a sender that is heard in full
has one greeting in each of the receiver's drains. The rule reads only the
consoles' lines: which drain a greeting is in, and where it stands in it.
The times at which the lab read the lines are used at the grain of a cycle
only, to tell whether the sender ran then at all: a console may be read
seconds late, in one batch.

A drain with none of a sender's greetings is a loss, but for two cases the
lines themselves show, where two probes' cycles drift across each other:

- a drain beside it holds two of its greetings: one came a little early or
  a little late, across the drain's edge, and was not lost;
- in the drain before, the greeting came last, after the receiver's own
  (sent in the tenth of a second before that drain), and in the drain
  after, in the first half of those before the receiver's own: the
  sender's cycle is a little longer, and its greeting crossed the drain's
  edge, so that no greeting was sent in that drain's time at all. Senders
  behind it in the drain before that this drain misses too crossed with
  it, and those this drain shows right before its edge again it passed. A
  greeting lost where the sender's place is steady keeps its place.

The drift's mark is looked for first, so that a greeting to spare stays for
a drain that needs it. A loss in the window's last drain is judged at once,
unless the greeting came last in the drain before, where the sender may be
drifting across the edge: then it is judged in the next window.

A drain is not judged for a sender in the receiver's first drain (it holds
only the time since its join), or before the sender's first send, at the
grain of a cycle; nor, on a snooping switch (`learning`), in the
receiver's first whole cycle until the first greeting heard there, while
the switch learns it. A sender with no judged drain is "no data" rather
than "not heard".

A drain with forged or foreign lines in it (see console) is no evidence
that a greeting after the first of them came, since the greeting may be
forged too; those before it stand. A greeting missing from it is still
missing, and it cannot excuse a loss beside it. A clean
drain that holds two greetings of a sender where no drain beside it misses
one, more than once in the window, or three, holds more than the sender
sent: some datagram's lines made them up, and the drain is forged too.
"""


HEARD, LOSSY, NOT_HEARD, NO_DATA = "heard", "lossy", "not heard", "no data"
# A pair whose receiver did not join the sender's source, or whose join of
# it failed: the network has no part in it.
NOT_JOINED = "not joined"
CELL = {HEARD: "+", LOSSY: "~", NOT_HEARD: "X", NO_DATA: "?", NOT_JOINED: "-"}

LIVE_CYCLES = 4

# What a drain shows for one sender.
GOT, UNSURE, LOST, NONE_DUE = "got", "unsure", "lost", "none due"


def judged(console, count, since):
    """How many of the last `count` cycles are judged. After a change made
    while the probe ran, the drain that straddles it may hold greetings from
    before it, so only the cycles after that drain are judged; the drain
    still counts among the `count`, so that the verdict comes `count`
    drains after the change."""
    if console.started is not None and since > console.started:
        return count - 1
    return count


def window(console, count, since, now):
    """The receiver's judged cycles among its last `count` complete ones,
    all with drain intervals that begin at or after `since`, and when that
    interval begins."""
    cycles = console.complete_cycles(now)
    starts = [console.base or console.started] + [c.drain or c.start for c in cycles[:-1]]
    eligible = [(begin, c) for begin, c in zip(starts, cycles) if begin >= since]
    count = judged(console, count, since)
    chosen = eligible[-count:] if count > 0 else []
    if not chosen:
        return None, []
    return chosen[0][0], [c for _, c in chosen]


def band(cycle):
    """When a drain began and ended, as the lab read it."""
    if cycle.drain is None:
        return cycle.start, cycle.start
    return cycle.drain, cycle.last


class Frame:
    """A receiver's window as the count rule needs it, worked out once for
    all its senders: its drains with the one before and after them where
    the console has them, and which drain is its first."""

    def __init__(self, receiver, cycles):
        self.receiver = receiver
        self.cycles = cycles
        self.learning = receiver.learning
        self.before = self.after = None
        self.first = -1
        if not cycles:
            return
        kept = receiver.cycles
        index = next((i for i in range(len(kept) - 1, -1, -1) if kept[i] is cycles[0]), 0)
        if index > 0:
            self.before = kept[index - 1]
        elif receiver.base is None:
            self.first = 0
        end = index + len(cycles)
        # The cycle after the window, once its drain is over.
        if end + 1 < len(kept):
            self.after = kept[end]
        self.starts = [(self.before.drain or self.before.start) if self.before else
                       (receiver.base or receiver.started or cycles[0].start)]
        self.starts += [c.drain or c.start for c in cycles[:-1]]


class Match:
    """A sender against a receiver's window: how many drains held its
    greeting (in a clean drain, and in a forged one), how many lost it, and
    what each drain showed, with the drain's time, for a soak to add up."""

    def __init__(self):
        self.heard = self.unconfirmed = self.lost = 0
        self.shown = []
        # The drains of the window that hold more of its greetings than it
        # sent.
        self.excess = []
        # Drains without its greeting that the next drain will judge.
        self.pending = 0

    def take(self, t, what):
        self.shown.append((t, what))
        if what == GOT:
            self.heard += 1
        elif what == UNSURE:
            self.unconfirmed += 1
        elif what == LOST:
            self.lost += 1


def late(cycle, address):
    """Whether the sender's greeting came right before the drain: after the
    receiver's own, or last where the receiver did not hear itself."""
    if cycle is None or not cycle.greetings.get(address):
        return False
    return address in cycle.late if cycle.own else cycle.order[-1] == address


def drifted(before, during, after, address):
    """Whether a drain without the sender's greeting, between two that hold
    it, shows its cycle drifting across the drain's edge. In the drain
    before, its greeting came right before the drain: after the receiver's
    own, with none behind it but senders that this drain misses too
    (they crossed with it) or shows right before its edge again (it passed
    them). In the drain after, it came in the first half of the greetings
    before the receiver's own: it went from the end to the front. Where it
    alone came before the receiver's own, nothing may stand behind it. A
    greeting lost where the sender's place is steady keeps its place. With
    no drain after it yet: whether it may have drifted."""
    if not late(before, address):
        return False
    # Its last greeting there, where it came twice.
    behind = before.order[len(before.order) - before.order[::-1].index(address):]
    if any(during.greetings.get(a) and not late(during, a) for a in behind):
        return False
    if after is None:
        return True
    if not after.greetings.get(address) or late(after, address):
        return False
    if not after.own:
        return after.order[0] == address
    place, own = after.order.index(address), after.own_at
    if own < 2:
        # None but it before the receiver's own: its place tells nothing.
        return not any(during.greetings.get(a) for a in behind)
    return 2 * place < own


def due(receiver, cycle, sender, begin, end):
    """Whether a greeting of the sender must be in the receiver's drain
    that took what arrived from `begin` to `end`: the sender had sent by
    then, and it had shown a send near the drain before. A send that failed
    counts as a send: its receivers do not hear it. Without a console (an
    address that is no host), every drain.

    Read times are late, never early, and each probe's cycle lasts at least
    its waits: the sender had started for certain where the lab read its
    first send a cycle before the drain, or where the receiver's probe,
    which started after the lab made its console, had run enough cycles by
    the drain before that the sender's first send, by its own count of
    cycles, lay behind."""
    if sender is None:
        return True
    sends = sender.sends
    cycle_length = receiver.traffic.interval
    if not sends or sends[-1] < begin - 2 * cycle_length:
        # It has shown no cycle since: it stopped, or its console is behind.
        return False
    if end >= sends[0] + cycle_length:
        return True
    return (cycle.index is not None and receiver.created <= (receiver.started or receiver.created)
            and receiver.created + cycle.index * cycle_length >= sender.started_by + cycle_length)


def match(frame, address, sender, forged):
    """What each drain of the window shows for the sender. forged says, for
    each cycle of the window, whether its drain is."""
    found = Match()
    cycles = frame.cycles
    if not cycles:
        return found
    around = [frame.before] + list(cycles) + [frame.after]
    # Outside the window a drain is forged by its own lines alone.
    bad = [bool(c and c.forged) for c in around]
    bad[1:-1] = forged
    counts = [c.greetings.get(address, 0) if c is not None else None for c in around]
    # Greetings beyond one a drain, in clean drains, each of which may stand
    # for one that crossed the edge of a drain beside it.
    spare = [n - 1 if n is not None and n > 1 and not b else 0 for n, b in zip(counts, bad)]
    learned = not frame.learning or frame.first < 0
    running = bool(counts[0])
    for k in range(1, len(around) - 1):
        cycle, i = around[k], k - 1
        t = cycle.drain or cycle.start
        if counts[k]:
            # Heard, it runs: what follows is due.
            learned = running = True
            found.take(t, GOT if clean(cycle, bad[k], address) else UNSURE)
            continue
        if i == frame.first or not learned and i == frame.first + 1 or not (
                running or due(frame.receiver, cycle, sender, frame.starts[i], t)):
            found.take(t, NONE_DUE)
            continue
        # The drift's own mark first: a greeting to spare then stays for a
        # drain that needs it.
        if around[k - 1] is not None and drifted(around[k - 1], cycle, around[k + 1], address):
            found.take(t, NONE_DUE)
            # Without the drain after it, it is judged in the next window.
            found.pending += around[k + 1] is None
        elif crossed(around, counts, spare, k):
            found.take(t, GOT)
        else:
            found.take(t, LOST)
    # Drift or a stalled receiver leaves a greeting over in one drain now
    # and then; more than that, none of the sender's sends account for.
    over = [k - 1 for k in range(1, len(around) - 1) if spare[k]]
    if len(over) > 1 or any(n > 2 for n in counts[1:-1]):
        found.excess = over or [k - 1 for k in range(1, len(around) - 1) if counts[k] > 2]
    return found


def crossed(around, counts, spare, k):
    """Whether a clean drain beside drain k holds a greeting to spare: the
    one k misses, which crossed the drain's edge. Takes it, so that it
    stands for one drain only."""
    for j in (k - 1, k + 1):
        if 0 <= j < len(around) and spare[j]:
            spare[j] -= 1
            return True
    return False


def clean(cycle, forged, address):
    """Whether the drain's greetings of the sender are evidence: the drain
    is not forged, or they came before its first foreign line. A drain
    marked for more greetings than sent has no clean part."""
    return not forged or bool(cycle.forged) and address in cycle.clean


def cell(frame, column, dead, forged, found=None):
    """The count rule for one pair, given the receiver's window, which of
    its drains are forged, and the match of the sender, where it is known
    already."""
    cycles = frame.cycles
    if not cycles or dead:
        return NO_DATA
    if column.console is None:
        # A sender that is no host of the lab: its sends are not known, so
        # its greetings are counted over the drains where they are clean.
        usable = [c for c, bad in zip(cycles, forged) if clean(c, bad, column.address)]
        heard = sum(c.greetings.get(column.address, 0) for c in usable)
        if usable and heard >= max(1, len(usable) - 1):
            return HEARD
        if len(usable) < len(cycles):
            return NO_DATA
        return NOT_HEARD if heard == 0 else LOSSY
    found = found or match(frame, column.address, column.console, forged)
    return state(found)


def state(found):
    if found.lost:
        return NOT_HEARD if not (found.heard or found.unconfirmed) else LOSSY
    if found.unconfirmed and not found.heard:
        return NO_DATA
    return HEARD if found.heard else NO_DATA
