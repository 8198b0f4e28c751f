"""The count rule. A receiver's cycle begins with its send line and drains its
socket about 100 ms later; the drain shows what arrived since the drain
before. Each send of a sender is matched to the receiver's drain that must
hold it: the first drain that begins after the send. Where a send lies so
close to a drain that the lines' times cannot tell on which side (JITTER),
it may be in that drain or the next. A send that no greeting in its drain
matches is lost, and makes the pair lossy or not heard, wherever in the
window it lies; only a send at the window's edges, which may belong to a
drain outside it, or one in the receiver's first half second, before it
had joined, may be missing unflagged. A receiver may also miss a sender's
greetings in its first whole cycle while a snooping switch learns it: up to
the first greeting heard then, where one is. A sender with no send that
must be in the window is "no data" rather than "not heard".

A drain with forged lines in it (see console) is no evidence that a
greeting came, since the greeting may be forged too; but a greeting missing
from it is still missing. A drain that holds more greetings from a sender
than the sender sent is forged too. All times are the lab's own clock,
taken as each line arrives.
"""

import bisect

from netlab.probe import CYCLE, DRAIN_DELAY

HEARD, LOSSY, NOT_HEARD, NO_DATA = "heard", "lossy", "not heard", "no data"
CELL = {HEARD: "+", LOSSY: "~", NOT_HEARD: "X", NO_DATA: "?"}

# A send and a drain this close together may lie either way round: the lab
# reads each pane's lines a little late, and not all equally late.
JITTER = 0.02
# A receiver may miss what comes this soon after its start, before its join;
# and a greeting the lab read this much out of order is still one greeting.
SLACK = 0.5
LIVE_CYCLES = 4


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
    """When a drain may have begun and ended: it holds what arrived before
    it began, and may hold what arrived while it ran."""
    if cycle.drain is None:
        return cycle.start - JITTER, cycle.start + JITTER
    return min(cycle.start + DRAIN_DELAY, cycle.drain) - JITTER, cycle.last + JITTER


def edge(receiver, cycles):
    """The window's first edge: the band of the drain before it, or the
    receiver's start; and whether the window holds that start."""
    index = next((i for i in range(len(receiver.cycles) - 1, -1, -1) if receiver.cycles[i] is cycles[0]), 0)
    if index > 0:
        return band(receiver.cycles[index - 1]), False
    if receiver.base is not None:
        return (receiver.base - JITTER, receiver.base + JITTER), False
    return (receiver.started, receiver.started + SLACK), True


class Frame:
    """A receiver's window as the count rule needs it, worked out once for
    all its senders: its drains' bands, its first edge, and until when a
    switch may still be learning it."""

    def __init__(self, receiver, cycles):
        self.cycles = cycles
        if not cycles:
            return
        (self.first, self.last), holds_start = edge(receiver, cycles)
        self.bands = [band(c) for c in cycles]
        self.lows = [low for low, _ in self.bands]
        self.highs = [high for _, high in self.bands]
        self.late_until = receiver.started + CYCLE + SLACK if holds_start and len(cycles) >= 3 else None


class Match:
    """A sender's sends against a receiver's window: how many greetings
    matched one in a clean drain and in a forged one, how many sends were
    lost, and the drains that held more greetings than sends."""

    def __init__(self):
        self.heard = self.unconfirmed = self.lost = 0
        self.excess = []
        # When the sends were that were lost, and those that prove nothing
        # either way (matched in a forged drain, or missing unflagged): a
        # soak adds them up send by send.
        self.lost_at, self.unsure_at = [], []
        # The drain each matched send went to, by its time.
        self.drains = {}

    def take(self, forged, t, drain):
        self.drains[t] = drain
        if forged:
            self.unconfirmed += 1
            self.unsure_at.append(t)
        else:
            self.heard += 1


def match(frame, address, sends, forged, taken=None, settled=None):
    """Matches each send of a sender to the drain that must hold it. forged
    says, for each cycle of the window, whether its drain is. A count that
    goes on from an earlier window gives the sends it settled there (up to
    the time settled) and, for each cycle, the greetings they took: those
    sends keep their drains, so that a loss cannot be moved onto them."""
    found = Match()
    first, last, bands, end = frame.first, frame.last, frame.bands, len(frame.cycles) - 1
    # For each send in the window: (earliest drain, latest drain, may be missing).
    due, nearby = [], []
    sure = True
    for t in sends[bisect.bisect_right(sends, first - SLACK):bisect.bisect_right(sends, frame.highs[-1] + SLACK)]:
        if settled is not None and t <= settled:
            # Counted already: only a greeting of its that came late may
            # still be in the window.
            nearby.append(t)
            continue
        if t <= first or t > frame.highs[-1]:
            nearby.append(t)
            continue
        i = bisect.bisect_left(frame.highs, t)
        ends = i if t <= frame.lows[i] else min(i + 1, end)
        sure = sure and ends == i
        # Near the first edge it may belong to the drain before the window,
        # or precede the receiver's join; near the last, to the next drain.
        due.append([i, ends, t <= last or (i == end and t > frame.lows[i]), t])
    counts = [c.greetings.get(address, 0) for c in frame.cycles]
    if taken:
        counts = [max(0, n - k) for n, k in zip(counts, taken)]
    if frame.late_until and any(counts):
        for send in due:
            # The switch learns the receiver by its first greeting heard; a
            # pair never heard was never learned.
            if send[3] < frame.late_until and not any(counts[:send[1] + 1]):
                send[2] = True
    lost, spared, left = [], [], list(counts)
    if sure:
        # No send that may be in either of two drains: nothing to choose
        # but that a drain's greetings go to the sends that must be there.
        for send in sorted(due, key=lambda s: (s[0], s[2])):
            i = send[0]
            if left[i]:
                left[i] -= 1
                found.take(forged[i], send[3], i)
            else:
                (spared if send[2] else lost).append((send[1], send[3]))
    else:
        for send, drain in zip(due, assign(due, counts)):
            if drain is None:
                (spared if send[2] else lost).append((send[1], send[3]))
            else:
                left[drain] -= 1
                found.take(forged[drain], send[3], drain)
    # A greeting left over in a drain, and a send unmatched next to it or
    # just outside the window, are one greeting whose lines the lab read
    # out of order.
    for i in range(len(left)):
        if not left[i]:
            continue
        # The drain's interval, from the drain before it, widened.
        low, high = (bands[i - 1][0] if i else first) - SLACK, bands[i][1] + SLACK
        while left[i]:
            near = [s for s in lost if low < s[1] <= high]
            spare = [s for s in spared if low < s[1] <= high]
            outside = [t for t in nearby if low < t <= high]
            if near:
                lost.remove(near[0])
                found.take(forged[i], near[0][1], i)
            elif spare:
                spared.remove(spare[0])
                found.drains[spare[0][1]] = i
            elif outside:
                nearby.remove(outside[0])
            else:
                found.excess.append(i)
                break
            left[i] -= 1
    found.lost = len(lost)
    found.lost_at = sorted(t for _, t in lost)
    found.unsure_at = sorted(found.unsure_at + [t for _, t in spared])
    return found


def heard_all(frame, address, sends):
    """Whether, in a window with no forged drain, the sender's greetings
    can be given one each to sends that may be in their drains, leaving
    none over and no send unmatched that must be matched: then match finds
    every greeting heard and none lost or left over, whichever drain a
    send near two goes to."""
    counts = [c.greetings.get(address, 0) for c in frame.cycles]
    highs, lows, end = frame.highs, frame.lows, len(frame.cycles) - 1
    due = sends[bisect.bisect_right(sends, frame.first):bisect.bisect_right(sends, highs[-1])]
    if not due or not sum(counts):
        return False
    # The sends in time order, each to the first drain it may be in that
    # has a greeting left: their drains only move on, so none is missed.
    # A send near the window's edges may have none.
    drain = 0
    for t in due:
        i = bisect.bisect_left(highs, t)
        last = i if t <= lows[i] else min(i + 1, end)
        drain = max(drain, i)
        while drain <= last and not counts[drain]:
            drain += 1
        if drain <= last:
            counts[drain] -= 1
        elif not (t <= frame.last or (i == end and t > lows[i])):
            return False
        drain = min(drain, last)
    return not any(counts)


def assign(due, counts):
    """The drain of each send (None for a send not matched), such that the
    fewest sends that must be matched are not, and then the most are. The
    sends lie in time order, so a drain's greetings go to the sends in
    order too.

    A pass over the sends keeps, for each state (the last drain taken and
    how many of its greetings), the best so far: a window of a thousand
    cycles must not run out of stack. A state whose drain lies before the
    next send's first drain can no longer matter but for its score, so such
    states fold into one and the states stay few."""
    states = {(-1, 0): ((0, 0), None)}
    steps = []
    for k, (first, last, optional, _) in enumerate(due):
        following = due[k + 1][0] if k + 1 < len(due) else len(counts)
        new = {}

        def offer(state, score, back):
            if state[0] < following:
                state = (-1, 0)
            if state not in new or score < new[state][0]:
                new[state] = (score, back)
        for (drain, used), ((lost, matched), _) in states.items():
            offer((drain, used), (lost + (0 if optional else 1), matched), ((drain, used), None))
            for j in range(max(first, drain), last + 1):
                taken = used if j == drain else 0
                if taken < counts[j]:
                    offer((j, taken + 1), (lost, matched - 1), ((drain, used), j))
        steps.append(new)
        states = new
    state = min(states, key=lambda s: states[s][0])
    chosen = []
    for step in reversed(steps):
        previous, drain = step[state][1]
        chosen.append(drain)
        state = previous
    return tuple(reversed(chosen))


def cell(frame, column, dead, forged, found=None):
    """The count rule for one pair, given the receiver's window, which of
    its drains are forged, and the match of the sender's sends, where it is
    known already."""
    cycles = frame.cycles
    if not cycles or dead:
        return NO_DATA
    if column.console is None:
        # A sender that is no host of the lab: its sends are not known, so
        # its greetings are counted over the clean drains.
        clean = [c for c, bad in zip(cycles, forged) if not bad]
        heard = sum(c.greetings.get(column.address, 0) for c in clean)
        if clean and heard >= max(1, len(clean) - 1):
            return HEARD
        if len(clean) < len(cycles):
            return NO_DATA
        return NOT_HEARD if heard == 0 else LOSSY
    found = found or match(frame, column.address, column.console.sends, forged)
    if found.lost:
        return NOT_HEARD if not (found.heard or found.unconfirmed) else LOSSY
    if found.unconfirmed:
        return NO_DATA
    return HEARD if found.heard else NO_DATA
