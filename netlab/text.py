"""Text from outside, made safe to show, lists said in words, and lines
fitted to a terminal's width."""


def printable(text, width=None):
    """Text from outside (host names, ssh's messages, a login's output)
    with every control character shown as '?', so that it cannot act on the
    terminal; cut to width, where one is given."""
    text = "".join(ch if ch.isprintable() else "?" for ch in text)
    if width is not None and len(text) > width:
        text = text[:width - 1] + "~"
    return text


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
