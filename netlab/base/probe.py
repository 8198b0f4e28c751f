"""What the probe prints and sends, as the lab and its tests read them: its
group, port and cycle, and its fixed lines, byte for byte."""

import re

GROUP = "234.5.6.7"
PORT = 15
TTL = 7
# One cycle: the send, 100 ms to the drain, three one-second waits.
CYCLE = 3.1
# The drain comes this long after the send.
DRAIN_DELAY = 0.1
# A Windows host (Wine, or Windows' own console) takes seconds to start a
# program, more when many start at once: a host's probe that has shown
# nothing yet is starting for this long.
WINDOWS_STARTUP = 60

SEND_FAILED = "Packet failed to be sent"
NOTHING = "No packets received"
DRAIN_FAILURES = ("ioctlsocket failed", "Packet arrived, but failed to be received")
START_FAILURES = ("Failed to start winsock", "Failed to create socket", "Failed to bind socket")
# A sender's address as the probe writes it: dotted IPv4, or IPv6 in hex
# and colons (mcgroup-probe's IPv6 groups).
_SENDER = r"(\d{1,3}(?:\.\d{1,3}){3}|[0-9a-fA-F]*:[0-9a-fA-F:]*)"
RECEIVED = re.compile(r'Received packet from ' + _SENDER + r': "(.*)$')
ERROR = re.compile(r"WSAGetLastError (\d+)(.*)$")
ADDRESS = re.compile(_SENDER + "$")
# The longest payload a copy reads.
PAYLOAD_MAX = 99
# The shortest cycle mcgroup-probe takes.
INTERVAL_MIN = 0.1


def shown(payload):
    """A payload as mcgroup-probe prints it: CR and LF as \\r and \\n, every
    other control byte, C1 control and byte of broken UTF-8 as \\xNN."""
    out = []
    for char in payload:
        code = ord(char)
        if char == "\r" or char == "\n":
            out.append("\\r" if char == "\r" else "\\n")
        elif 0x20 <= code < 0x7F or code >= 0xA0 and not 0xD800 <= code <= 0xDFFF:
            out.append(char)
        else:
            raw = char.encode("utf-8", "surrogateescape")
            out.append("".join("\\x%02x" % b for b in raw))
    return "".join(out)


class Traffic:
    """The traffic a run sends and reads: the probe's own by default, or the
    group, port, TTL, cycle and payload given to mcgroup-probe. Every line
    the consoles are read by comes from here."""

    __slots__ = ("group", "port", "ttl", "interval", "payload", "own", "port_line", "join", "source_join", "sent",
                 "greeting", "quiet", "frozen")

    def __init__(self, group=GROUP, port=PORT, ttl=TTL, interval=CYCLE, payload="Hello World!", own=None):
        self.group = group
        self.port = port
        self.ttl = ttl
        self.interval = interval
        self.payload = payload
        # Whether mcprobe itself sends it, with no option of its own.
        self.own = own if own is not None else (group, port, ttl, interval, payload) == (
            GROUP, PORT, TTL, CYCLE, "Hello World!")
        self.port_line = "Using UDP port %d, press any key to exit" % port
        self.join = "Attempting to join multicast group %s... " % group
        # A source-specific join's line goes on with the source and "... ".
        self.source_join = "Attempting to join multicast group %s from source " % group
        self.sent = "Multicast sent to group %s" % group
        self.greeting = shown(payload) + '"'
        # mcprobe prints nothing between a drain and its next send, three
        # one-second waits later; mcgroup-probe scales those waits to its
        # cycle. A drain followed by a third of that is complete.
        self.quiet = interval / CYCLE
        # A running console that shows nothing for longer than about two
        # cycles.
        self.frozen = 2 * interval + 0.5

    @property
    def family(self):
        """nft's word for the group's family, which is also its address
        match's."""
        return "ip6" if ":" in self.group else "ip"

    @property
    def words(self):
        """The family's names for what the verdict's lines point at: the
        membership protocol, a capture of its reports, and the route that
        group traffic takes."""
        if self.family == "ip":
            return {"membership": "IGMP", "capture": "igmp", "groups": "224.0.0.0/4"}
        return {"membership": "MLD", "capture": "ip6 dst ff02::16", "groups": "ff00::/8"}

    @property
    def cycle(self):
        return self.interval

    def options(self, busy_ok=False, sources=()):
        """mcgroup-probe's options for this traffic, with a source-specific
        join of each source given."""
        return ["--group", self.group, "--port", str(self.port), "--ttl", str(self.ttl),
                "--interval", "%g" % self.interval, "--payload", self.payload] + (
                    ["--busy-ok"] if busy_ok else []) + [word for source in sources for word in ("--source", source)]

    def __repr__(self):
        return "Traffic(%s:%d ttl %d every %gs)" % (self.group, self.port, self.ttl, self.interval)


PROBE = Traffic()
# The probe's own lines, as most of the lab reads them.
PORT_LINE = PROBE.port_line
JOIN = PROBE.join
SENT = PROBE.sent
GREETING = PROBE.greeting
