"""A console's line as a terminal shows it. Wine's console and Windows'
pseudo-console do not write a program's text as it was printed: they draw
it, with cursor moves for spaces, erasures, the cursor hidden and shown
around each print, colours and window titles. The lab reads the row that a
person would see.

Only the sequences that act on one row are kept: text, carriage return,
backspace, tab, cursor moves along the row, erasures and character
insertion and deletion. A move to another row, or a clear, starts the row
afresh: what follows it is what shows there. Everything else (colours, the
cursor's look, titles, modes) shows nothing and is passed over.

The probe writes forward only, and a payload can bring no escape of its own
(the probe shows every control byte but CR, LF, tab and bell as text): text
written over other text on the row came from a payload's carriage return, and
the row as it stood before is kept so that the console can say whose it was.
Erasures are the terminal's own, and what they leave is what shows.
"""

import re

from netlab.base.text import LINE

TOKEN = re.compile(
    r"\x1b\[([0-?]*)[ -/]*([@-~])"          # a control sequence: its numbers and its final byte
    r"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?"   # a title or other operating system command
    r"|\x1b[P^_X][^\x1b]*(?:\x1b\\)?"        # device control and other strings
    r"|\x1b[ -/]*[0-~]?"                     # any other escape, or one cut short
    r"|([\r\b\t])"
    r"|([^\x1b\r\b\t]+)")
# The sequences that show nothing: modes (the cursor shown or hidden among
# them), colours, and titles. Most of what Wine sends is these.
INVISIBLE = re.compile(r"\x1b\[[0-?]*[ -/]*[hlm]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)")
# The sequences that open a line and show nothing, as Wine's console opens
# each print by hiding the cursor.
OPENING = re.compile(r"(?:\x1b\[[0-?]*[ -/]*[@-~])*")
# A number with more digits than this is taken as LINE.
DIGITS = 5


def needs_reading(line):
    """Whether the line holds anything a terminal acts on besides its text
    and tabs: most hold none, and are read as they are."""
    return "\x1b" in line or "\r" in line or "\b" in line


def opening_removed(line):
    """The line without the sequences it opens with."""
    return line[OPENING.match(line).end():]


def shown(line):
    """What the row shows once the line is drawn, and the row as it stood
    when text on it was first written over (None if never). The row is a
    list of its characters, each written in place, so that a line costs
    what it holds; and no move, tab or text takes it past LINE columns."""
    line = INVISIBLE.sub("", line)
    if not needs_reading(line):
        return line[:LINE], None
    row, col, before = [], 0, None
    for found in TOKEN.finditer(line):
        numbers, final, control, text = found.groups()
        if text:
            text = text[:LINE - col]
            if not text:
                continue
            if before is None and overwrites(row, col, text):
                before = "".join(row)
            if col > len(row):
                row.extend(" " * (col - len(row)))
            row[col:col + len(text)] = text
            col += len(text)
        elif control == "\r":
            col = 0
        elif control == "\b":
            col = max(0, col - 1)
        elif control == "\t":
            col = min(col // 8 * 8 + 8, LINE)
        elif final:
            row, col = sequence(numbers, final, row, col)
    return "".join(row), before


def overwrites(row, col, text):
    """Whether text written at col changes what the row shows there."""
    return any(old != new and old != " " for old, new in zip(row[col:col + len(text)], text))


def number(text):
    """A sequence's number, no more than LINE: a row has no more columns,
    and thousands of digits cost nothing to pass over."""
    if not text.isdigit():
        return 0
    return LINE if len(text) > DIGITS else min(int(text), LINE)


def sequence(numbers, final, row, col):
    """One control sequence's effect on the row (a list, changed in place
    where it can be) and the cursor's column."""
    values = [number(n) for n in numbers.split(";")] if not numbers.startswith("?") else [0]
    n = max(values[0], 1)
    if final in "Ca":
        return row, min(col + n, LINE)
    if final == "D":
        return row, max(0, col - n)
    if final in "G`":
        return row, n - 1
    if final in "Hf":
        # A position names its row first: another row, drawn afresh.
        return [], max(values[1] if len(values) > 1 else 1, 1) - 1
    if final in "ABEF" or (final == "J" and values[0] >= 2):
        return [], 0 if final in "EF" else col
    if final == "K":
        if values[0] == 0:
            del row[col:]
        elif values[0] == 1:
            row = [" "] * col + row[col + 1:]
        else:
            row = []
        return row, col
    if final == "X":
        row[col:col + n] = " " * len(row[col:col + n])
    elif final == "P":
        del row[col:col + n]
    elif final == "@" and col < len(row):
        row[col:col] = " " * n
        del row[LINE:]
    return row, col
