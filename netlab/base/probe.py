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

PORT_LINE = "Using UDP port 15, press any key to exit"
JOIN = "Attempting to join multicast group 234.5.6.7... "
SENT = "Multicast sent to group 234.5.6.7"
SEND_FAILED = "Packet failed to be sent"
NOTHING = "No packets received"
DRAIN_FAILURES = ("ioctlsocket failed", "Packet arrived, but failed to be received")
START_FAILURES = ("Failed to start winsock", "Failed to create socket", "Failed to bind socket")
RECEIVED = re.compile(r'Received packet from (\d{1,3}(?:\.\d{1,3}){3}): "(.*)$')
ERROR = re.compile(r"WSAGetLastError (\d+)(.*)$")
ADDRESS = re.compile(r"\d{1,3}(?:\.\d{1,3}){3}$")
GREETING = 'Hello World!"'
