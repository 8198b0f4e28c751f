"""The live matrix of the simulated lab, read from its pane many times a
second across a command given mid-run: while the hosts' windows still hold
cycles from before it, the screen says they settle, and it never shows a
loss or a fault that nothing made (every change passed through "lossy",
`heal` kept the old diagnosis, `pin 2` showed no data from hosts it never
touched); then it shows what the command made.

    lab hosts h1 .1  h2 .2  h3 .3  h4 .4  on the lab's own bridge
"""

import re
import time

import lab
from runs import CYCLE, simulated

HOSTS = 4
FULL = "full mesh: all 4 hosts hear each other"
LOSS = re.compile(r"\b[1-9]\d* lossy|lossy: |loses greetings|lose greetings")
ROW = re.compile(r"^\s*\d+ h\d+\s+198\.18\.\d+\.\d+\s", re.M)

# (a command at the start, the command mid-run, the headlines the screen
# may show after it, the headline it ends with)
CASES = [
    ("mute 2", "heal", r"settling after the last change: .*|" + FULL, FULL),
    ("", "cut 2", r"settling after the last change: .*|not a full mesh: .*", "isolated: h2"),
    ("", "pin 2", r"settling after the last change: .*|" + FULL, FULL),
]


def test():
    for first, then, allowed, last in CASES:
        with simulated("s", hosts=HOSTS, commands=first and first + "\n") as run:
            run.wait_started()
            run.wait_for("matrix", lambda text: (FULL if not first else "send side: h2") in text, 40)
            run.send(then + "\n")
            entry = re.compile(r"^  \d\d:\d\d:\d\d \(\+\d+:\d\d\) %s: " % re.escape(then), re.M)
            screens = []
            # The command's effect, then the new state's whole window.
            deadline = time.monotonic() + 2 * LIVE * CYCLE + 20
            while time.monotonic() < deadline:
                text = run.capture("matrix")
                if entry.search(text):
                    screens.append(text)
                    if last in text.split("\n")[1] and len(screens) > 1:
                        break
                time.sleep(0.2)
            run.send("quit\n")
            assert run.wait(30) == 0, run.stderr()
        said = "%s then %s" % (first or "nothing", then)
        assert screens and last in screens[-1].split("\n")[1], (said, screens[-1:])
        headlines = []
        for text in screens:
            headline = text.split("\n")[1]
            if headline not in headlines:
                headlines.append(headline)
            assert re.fullmatch(allowed, headline), (said, text)
            assert not LOSS.search(text), (said, text)
            assert not any("~" in row for row in ROW.findall(text)), (said, text)
        print("%s: %s" % (said, " | ".join(headlines)), flush=True)


LIVE = 4

if __name__ == "__main__":
    lab.require_lab("tmux", "nft")
    lab.main(test)
