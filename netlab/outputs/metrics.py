"""The lab as Prometheus sees it: OpenMetrics text of the hosts, the pairs
that lost and the events, served over HTTP while the run goes on, so that
a soak of hours is watched and alerted on as the rest of a network is.

The page is made by the run loop, at each refresh, and served as it
stands: a scrape never waits on the lab, nor reads its state half-made.
Only pairs that lost greetings have series of their own: a thousand hosts
would otherwise be two million."""

import http.server
import ipaddress
import socket
import threading

from netlab.base import VERSION
from netlab.base.errors import Mistake
from netlab.base.text import printable
from netlab.verdict.shapes import NOT_JOINED_SHAPE, RECEIVER_SHAPES, SENDER_SHAPES

CONTENT_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8"
# The states a host's line may have, as the stateset names them.
STATES = tuple(dict.fromkeys(("ok", "explained", "lossy", "missing pairs", NOT_JOINED_SHAPE) + RECEIVER_SHAPES
                             + SENDER_SHAPES))


def address_and_port(text):
    """--metrics' [ADDR:]PORT: the address defaults to 127.0.0.1, as the
    page says who hears whom on the user's network; an IPv6 address is
    given in brackets."""
    host, _, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        address = str(ipaddress.ip_address(host)) if host else "127.0.0.1"
        number = int(port)
    except ValueError:
        raise Mistake("--metrics takes [ADDR:]PORT, ADDR an IP address: %r" % printable(text)[:60])
    if not 0 < number < 65536:
        raise Mistake("--metrics: no such port: %d" % number)
    return address, number


def label(value):
    """A label's value as OpenMetrics quotes it."""
    return printable(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def labels(**pairs):
    return "{%s}" % ",".join('%s="%s"' % (k, label(v)) for k, v in pairs.items())


def states(state):
    return STATES if state in STATES else STATES + (state,)


class Page:
    """The text of one scrape, made from the run's live report and its
    counts."""

    def __init__(self):
        self.lines = []

    def family(self, name, kind, help_text, samples):
        self.lines += ["# TYPE %s %s" % (name, kind), "# HELP %s %s" % (name, help_text)]
        suffix = {"counter": "_total", "info": "_info"}.get(kind, "")
        self.lines += ["%s%s%s %s" % (name, suffix, where, number(value)) for where, value in samples]

    def text(self):
        return "\n".join(self.lines + ["# EOF"]) + "\n"


def number(value):
    return repr(float(value)) if isinstance(value, float) else str(value)


def page(name, report, counts, refreshed):
    """The scrape's text: report the live report, counts the soak's (or the
    run's own) accounting."""
    made = Page()
    consoles = report.consoles
    # Each host's label once: a thousand hosts have twenty thousand series.
    host = {c.name: '{host="%s"}' % label(c.name) for c in consoles}
    made.family("mcprobe_lab", "info", "the lab and its version", [(labels(lab=name or "", version=VERSION), 1)])
    made.family("mcprobe_lab_hosts", "gauge", "hosts in the lab", [("", len(consoles))])
    made.family("mcprobe_lab_hosts_with_data", "gauge", "hosts whose probe gives data",
                [("", sum(1 for c in consoles if not report.dead[c.name]))])
    made.family("mcprobe_lab_last_refresh_timestamp_seconds", "gauge", "when the lab last looked at its hosts",
                [("", round(refreshed, 3))])
    made.family("mcprobe_lab_elapsed_seconds", "gauge", "seconds since the soak (or the run) began",
                [("", round(counts.elapsed(), 1))])
    made.family("mcprobe_host_state", "stateset", "the host's line in the matrix, over its last cycles", [
        ('%s,mcprobe_host_state="%s"}' % (host[c.name][:-1], label(state)), int(report.lines[c.name][0] == state))
        for c in consoles for state in states(report.lines[c.name][0])])
    received = [(c, counts.received.get(c.name)) for c in consoles]
    sent = [(c, counts.sent.get(c.address)) for c in consoles if c.address]
    made.family("mcprobe_host_greetings_heard", "counter", "greetings the host heard from the other hosts",
                [(host[c.name], got[1] if got else 0) for c, got in received])
    made.family("mcprobe_host_greetings_missed", "counter", "greetings of the other hosts the host missed",
                [(host[c.name], got[0] - got[1] if got else 0) for c, got in received])
    made.family("mcprobe_host_greetings_heard_by_others", "counter", "the host's greetings other hosts heard",
                [(host[c.name], got[1] if got else 0) for c, got in sent])
    made.family("mcprobe_host_greetings_missed_by_others", "counter", "the host's greetings other hosts missed",
                [(host[c.name], got[0] - got[1] if got else 0) for c, got in sent])
    made.family("mcprobe_host_last_greeting_timestamp_seconds", "gauge",
                "when the host last heard another host's greeting",
                [(host[c.name], round(got[2], 3)) for c, got in received if got and got[2]])
    sender = {c.address: label(c.name) for c in consoles if c.address}
    lossy = [('{receiver="%s",sender="%s"}' % (host[r][7:-2], sender[a]), p) for (r, a), p in counts.lossy.items()
             if a in sender and r in host]
    made.family("mcprobe_pair_greetings_lost", "counter", "greetings lost, for each pair that lost any",
                [(where, p.lost) for where, p in lossy])
    made.family("mcprobe_pair_greetings_expected", "counter", "greetings due, for each pair that lost any",
                [(where, p.expected) for where, p in lossy])
    made.family("mcprobe_events", "counter", "outages many pairs shared, by their shape, as the timeline told them",
                [(labels(shape=kind), n) for kind, n in sorted(counts.told.items())])
    return made.text()


class Server:
    """The scrape's endpoint: a thread of its own that serves the last
    page the run made."""

    def __init__(self, address, port):
        self.text = Page().text()
        self.lock = threading.Lock()
        served = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] not in ("/metrics", "/"):
                    self.send_error(404)
                    return
                with served.lock:
                    body = served.text.encode()
                self.send_response(200)
                self.send_header("Content-Type", CONTENT_TYPE)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        kind = http.server.ThreadingHTTPServer
        if ":" in address:
            kind = type("Server6", (kind,), {"address_family": socket.AF_INET6})
        try:
            self.http = kind((address, port), Handler)
        except OSError as e:
            raise Mistake("--metrics cannot listen on %s port %d: %s" % (address, port, e.strerror or e))
        self.http.daemon_threads = True
        self.thread = threading.Thread(target=self.http.serve_forever, name="metrics", daemon=True)
        self.thread.start()

    def update(self, text):
        with self.lock:
            self.text = text

    def close(self):
        self.http.shutdown()
        self.http.server_close()
