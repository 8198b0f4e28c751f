"""Text from outside, made safe to show, cut into lines of bounded length,
lists said in words, and lines fitted to a terminal's width."""

# The longest line kept of a console, in bytes, and the widest row a
# terminal's drawing of it may fill: the probe's own lines are short, and
# whoever can print to a console (a payload, a login's .bashrc) must not
# make what is kept of it grow without bound.
LINE = 4096


def printable(text, width=None):
    """Text from outside (host names, ssh's messages, a login's output)
    with every control character shown as '?', so that it cannot act on the
    terminal; cut to width, where one is given."""
    text = "".join(ch if ch.isprintable() else "?" for ch in text)
    if width is not None and len(text) > width:
        text = text[:width - 1] + "~"
    return text


class Lines:
    """Bytes as they come, in pieces of any size, cut into lines (without
    their LF) of at most `cap` bytes: a longer line is cut there and the
    rest of it, up to its end, is dropped. What waits for a line's end is
    never more than the cap."""

    def __init__(self, cap=LINE):
        self.cap = cap
        self.partial = b""
        self.dropping = False

    def take(self, data):
        """The lines that end in data, and a line cut short, if one ran
        past the cap."""
        pieces = data.split(b"\n")
        rest = pieces.pop()
        if pieces and not self.dropping and len(self.partial) + len(pieces[0]) <= self.cap \
                and max(map(len, pieces)) <= self.cap:
            # Most often no line is too long: the pieces are the lines.
            pieces[0] = self.partial + pieces[0]
            lines, self.partial = pieces, b""
        else:
            lines = self.cut(pieces)
        if not self.dropping:
            self.partial += rest[:self.cap + 1 - len(self.partial)]
            if len(self.partial) > self.cap:
                # Given now: a line that never ends is still shown.
                lines.append(self.partial[:self.cap])
                self.partial, self.dropping = b"", True
        return lines

    def joined(self, data):
        """The lines that end in data, as take gives them, joined by LFs;
        None where none ends. Where no line can run past the cap, without
        cutting data into lines: a line longer than the cap would hold a
        whole half-cap stretch with no LF, from one multiple of it to the
        next."""
        last, half = data.rfind(b"\n"), max(1, self.cap // 2)
        if self.dropping or last < 0 or len(data) - last - 1 > self.cap \
                or len(self.partial) + data.find(b"\n") > self.cap \
                or any(data.find(b"\n", at, at + half) < 0 for at in range(0, last, half)):
            lines = self.take(data)
            return b"\n".join(lines) if lines else None
        whole, self.partial = self.partial + data[:last], data[last + 1:]
        return whole

    def cut(self, pieces):
        lines = []
        for piece in pieces:
            if not self.dropping:
                lines.append((self.partial + piece[:self.cap])[:self.cap])
            self.partial, self.dropping = b"", False
        return lines

    def end(self):
        """The last line, where the input ended without its LF."""
        rest, self.partial = self.partial, b""
        return [rest] if rest else []


def wrapped(text, width=None, indent=4):
    """A line as the rows of a terminal `width` wide, broken at spaces, the
    rows after the first indented, so that no part of it is lost; with no
    width (a file, a pipe), one row."""
    text = printable(text)
    if width is None or len(text) <= width:
        return [text]
    indent = indent if width > 2 * indent else 0
    rows, rest = [], text
    while rest:
        room = width - (indent if rows else 0)
        if len(rest) <= room:
            rows.append(rest)
            break
        cut = rest.rfind(" ", 1, room + 1)
        if cut <= 0:
            cut = room
        rows.append(rest[:cut].rstrip())
        rest = rest[cut:].lstrip()
    return rows[:1] + [" " * indent + row for row in rows[1:]]


def names(items, most=6):
    """A list in words; with most=None, the whole of it."""
    items = list(items)
    if most is None or len(items) <= most:
        return ", ".join(items)
    return ", ".join(items[:most]) + " and %d more" % (len(items) - most)


def plural(count, one, many=None):
    """'1 other datagram', '2 other datagrams'."""
    return "%d %s" % (count, one if count == 1 else many or one + "s")


def escaped(line):
    """A line as the --log files keep it: its control bytes (the CRs that
    end it among them) as \\xNN, and a backslash doubled, so that no
    payload can write that form itself."""
    return "".join("\\\\" if ch == "\\" else ch if ch.isprintable()
                   else "\\x%02x" % ord(ch) if ord(ch) < 256 else "\\u%04x" % ord(ch) for ch in line)
