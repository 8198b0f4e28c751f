"""The report people look at: one HTML page that needs nothing beside it
(no network, no other file): the matrix as a heatmap whose cells give
their counts on hover, each lossy pair's loss over time, the host lines,
the timeline and the run's settings; and the matrix alone as a PNG or SVG
for a ticket. Made from the verdict's document alone, as the other
formats are. The plots are matplotlib's (Debian's python3-matplotlib)."""

import html
import io
import math
import sys
import textwrap

from netlab.base.text import printable
from netlab.outputs import event_lines
from netlab.verdict.count import CELL, HEARD, LOSSY, NOT_HEARD, NO_DATA
from netlab.verdict.soak import clock

# The pairs that lost most get a line of the plot each.
PLOTTED = 12
MOST_INCHES = 12
HEARD_COLOUR, NO_DATA_COLOUR = "#1a9850", "#bdbdbd"
# Loss from a greeting to all of them: yellow to red.
LOSS_FROM, LOSS_TO = (254, 224, 139), (165, 0, 38)
STATE_COLOUR = {HEARD: HEARD_COLOUR, LOSSY: "#fdae61", NOT_HEARD: "#a50026", NO_DATA: NO_DATA_COLOUR}


def matplotlib():
    """matplotlib, found where Debian puts it. A Python of its own (pyenv,
    a venv) does not look there: for the same version, it may."""
    try:
        import matplotlib
    except ImportError:
        debian = "/usr/lib/python3/dist-packages"
        if sys.version_info[:2] != (3, 11) or debian in sys.path:
            raise RuntimeError("the report's plots need matplotlib: apt-get install python3-matplotlib")
        sys.path.append(debian)
        try:
            import matplotlib
        except ImportError:
            raise RuntimeError("the report's plots need matplotlib: apt-get install python3-matplotlib")
    return matplotlib


def figure(**size):
    """A figure drawn to files only: without pyplot, which costs half a
    second to load and keeps every figure until it is closed. Its texts
    are never TeX's, whatever a matplotlibrc says: they hold host names."""
    matplotlib().rcParams["text.usetex"] = False
    from matplotlib.figure import Figure
    drawn = Figure(**size)
    return drawn, drawn.subplots()


def label(text):
    """Text from outside as a plot shows it: matplotlib takes what lies
    between two dollar signs for mathtext, which a host's name such as
    h$\\foo$ would crash. With every one escaped none opens a formula,
    and a backslash outside one is drawn as it is."""
    return printable(text).replace("$", r"\$")


def colour(row):
    """A cell's colour: by its loss over a soak, else by its state."""
    if row is None or (row["expected"] == 0 and row.get("loss") is None and row["state"] == NO_DATA):
        return NO_DATA_COLOUR
    loss = row.get("loss")
    if loss is None:
        return STATE_COLOUR[row["state"]]
    if loss == 0:
        return HEARD_COLOUR
    share = min(1.0, loss / 100.0) ** 0.5
    return "#%02x%02x%02x" % tuple(round(a + (b - a) * share) for a, b in zip(LOSS_FROM, LOSS_TO))


def name(host):
    return printable(host["name"] or host["address"] or "?")


def hover(row):
    if row is None:
        return "no data"
    said = "%s hears %s: %s" % (name(row["receiver"]), name(row["sender"]), row["state"])
    if row["expected"]:
        said += "; %d of %d heard, %d lost (%s%%)" % (row["heard"], row["expected"], row["lost"], row["loss"])
    if row.get("longest_run"):
        said += "; at most %d in a row, %d episodes" % (row["longest_run"], row["episodes_total"])
    episodes = row.get("episodes") or []
    if episodes:
        said += "; first loss %s, last %s" % (episodes[0]["start"], episodes[-1]["start"])
    return said


def lines_of(doc, rows):
    """The host lines, with the pairs each host lost."""
    lost = {}
    for row in rows:
        if row["lost"]:
            lost.setdefault(row["receiver"]["name"], []).append(row)
    out = []
    for host in doc["hosts"]:
        text = "%s: %s" % (name(host), printable(host["line"]))
        if host["name"] in lost:
            text += "; lost greetings from " + ", ".join("%s %s%% (%d of %d)" % (
                name(r["sender"]), r["loss"], r["lost"], r["expected"]) for r in lost[host["name"]])
        out.append(text)
    return out


def matrix_table(doc, rows):
    cells = {(r["receiver"]["name"], r["sender"]["address"]): r for r in rows}
    senders = [h for h in doc["hosts"] if h["address"]]
    out = ['<table class="matrix"><tr><th></th><th>hears \u2193 sends \u2192</th>']
    out += ['<th title="%s">%d</th>' % (html.escape(name(h)), i + 1) for i, h in enumerate(senders)]
    out.append("</tr>")
    for index, host in enumerate(doc["hosts"]):
        out.append('<tr><th>%d</th><th class="host">%s <span>%s</span></th>' % (
            index + 1, html.escape(name(host)), html.escape(host["address"] or "?")))
        for sender in senders:
            row = cells.get((host["name"], sender["address"]))
            state = row["state"] if row else NO_DATA
            text = CELL[state] if row is None or not row["lost"] or row.get("longest_run") is None \
                else "%g" % round(row["loss"])
            out.append('<td style="background:%s" data-state="%s" data-loss="%s" title="%s">%s</td>' % (
                colour(row), html.escape(state), "" if row is None or row["loss"] is None else row["loss"],
                html.escape(hover(row)), html.escape(text)))
        out.append("</tr>")
    return "\n".join(out + ["</table>"])


def loss_plot(doc, rows):
    """Each lossy pair's loss over time, as an SVG to put in the page."""
    plotted = sorted((r for r in rows if r.get("spans")), key=lambda r: -r["loss"])[:PLOTTED]
    if not plotted:
        return ""
    drawn, axes = figure(figsize=(9, 3.6))
    span, elapsed = doc["soak"]["span"], doc["soak"]["elapsed"]
    for row in plotted:
        points = row["spans"]
        # Each span's loss from its start to the next; the last to its end.
        times = [t / 60 for t, _, _ in points] + [min(points[-1][0] + span, max(elapsed, points[-1][0])) / 60]
        shares = [100.0 * lost / due if due else math.nan for _, due, lost in points]
        axes.step(times, shares + shares[-1:], where="post",
                  label=label("%s from %s" % (name(row["receiver"]), name(row["sender"]))))
    axes.set_xlabel("minutes since the soak began")
    axes.set_ylabel("greetings lost (%%, per %s)" % clock(span))
    axes.set_ylim(-2, 102)
    axes.set_xlim(0, max(doc["soak"]["elapsed"] / 60, 1))
    axes.grid(alpha=0.3)
    axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))
    drawn.tight_layout()
    out = io.StringIO()
    drawn.savefig(out, format="svg")
    svg = out.getvalue()
    return svg[svg.index("<svg"):]


def settings(given, doc):
    soak = doc.get("soak")
    rows = [("hosts", len(doc["hosts"])), ("started", doc["started"]), ("ran", "%s s" % doc["elapsed"])]
    if given is not None:
        rows += [("hosts are", "real, over " + given.transport if given.transport else "simulated"),
                 ("switch", given.switch), ("segments", given.segments)]
        if given.querier_leaves is not None:
            rows.append(("the querier leaves after", "%d s" % given.querier_leaves))
    if soak:
        rows += [("soak", "%s of %s" % (clock(soak["elapsed"]), clock(soak["seconds"]))),
                 ("most loss a pair may have", "%s%%" % soak["max_loss"])]
    else:
        rows.append(("cycles judged", doc["cycles"]))
    return "\n".join("<tr><th>%s</th><td>%s</td></tr>" % (html.escape(k), html.escape(str(v))) for k, v in rows)


STYLE = """body { font: 14px/1.4 sans-serif; margin: 2em; color: #222; }
table.matrix { border-collapse: collapse; }
table.matrix td { width: 2.4em; height: 1.8em; text-align: center; color: #fff; font-weight: bold;
  border: 1px solid #fff; }
table.matrix th { font-weight: normal; padding: 0 .4em; }
table.matrix th.host { text-align: left; }
table.matrix th.host span, .dim { color: #777; }
table.settings th { text-align: left; font-weight: normal; color: #555; padding-right: 1em; }
.legend span { display: inline-block; width: 1em; height: 1em; vertical-align: middle; margin: 0 .3em 0 1em; }
.status1 { color: #a50026; } .status2 { color: #777; } .status0 { color: #1a9850; }"""


def page(given, doc, rows):
    """The page, whole."""
    soak = doc.get("soak")
    title = "mcprobe lab: %d hosts, %s" % (len(doc["hosts"]), "soak of %s" % clock(soak["elapsed"]) if soak
                                           else "verdict over %d cycles" % doc["cycles"])
    legend = "".join('<span style="background:%s"></span>%s' % (c, t) for c, t in (
        (HEARD_COLOUR, "heard, no loss"), (colour({"state": LOSSY, "loss": 5, "expected": 1}), "some loss"),
        (colour({"state": LOSSY, "loss": 50, "expected": 1}), "half lost"),
        (STATE_COLOUR[NOT_HEARD], "not heard"), (NO_DATA_COLOUR, "no data")))
    plot = loss_plot(doc, rows) if soak else ""
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>%s</title>" % html.escape(title), "<style>%s</style></head><body>" % STYLE,
             "<h1>%s</h1>" % html.escape(title),
             '<p class="status%d"><b>%s</b> (exit status %d)</p>' % (doc["status"], html.escape(printable(
                 doc["verdict"])), doc["status"]),
             ] + events_part(doc) + [
             "<h2>The matrix</h2>",
             '<p class="legend dim">Rows hear, columns send%s; hover a cell for its counts.%s</p>' % (
                 ", each cell the % lost over the soak" if soak else "", legend),
             matrix_table(doc, rows)]
    if plot:
        parts += ["<h2>Loss over time</h2>", plot]
    parts += ["<h2>Hosts</h2>", "<ul>"] + ["<li>%s</li>" % html.escape(line) for line in lines_of(doc, rows)]
    parts += ["</ul>", "<h2>Timeline</h2>", "<ul>"] + [
        "<li>%s <span class=\"dim\">(+%ds)</span> %s</li>" % (html.escape(e["time"]), e["since"],
                                                            html.escape(printable(e["text"])))
        for e in doc["timeline"]] + ["</ul>"]
    parts += ["<h2>Settings</h2>", '<table class="settings">', settings(given, doc), "</table>", "</body></html>"]
    return "\n".join(parts)


def events_part(doc):
    """A soak's events, first of all: what a ticket is about."""
    told = event_lines(doc)
    if not told:
        return []
    return ["<h2>Events</h2>", "<ol>"] + ["<li>%s</li>" % html.escape(printable(line)) for line in told] + ["</ol>"]


def image(doc, rows, kind):
    """The matrix alone, as a heatmap with each cell's loss, for a ticket:
    the bytes of its PNG or SVG."""
    import numpy
    from matplotlib.colors import to_rgb
    hosts = doc["hosts"]
    senders = [h for h in hosts if h["address"]]
    cells = {(r["receiver"]["name"], r["sender"]["address"]): r for r in rows}
    # A cell a third of an inch wide, up to a picture a ticket can show
    # whole: a hundred hosts' cells are then a few pixels each.
    size = min(MOST_INCHES, max(3.0, 0.32 * len(senders) + 2.5))
    drawn, axes = figure(figsize=(size, min(MOST_INCHES, max(2.5, 0.32 * len(hosts) + 1.8))))
    grid = numpy.array([[to_rgb(colour(cells.get((h["name"], s["address"])))) for s in senders] for h in hosts])
    # Bytes, which the picture takes as they are, rather than checking
    # ten thousand floats.
    grid = (grid * 255).round().astype(numpy.uint8)
    # Numbered from 1, as the matrix's rows and columns are.
    axes.imshow(grid, aspect="equal", interpolation="nearest",
                extent=(0.5, len(senders) + 0.5, len(hosts) + 0.5, 0.5))
    small = len(senders) <= 40
    for y, host in enumerate(hosts):
        for x, sender in enumerate(senders):
            row = cells.get((host["name"], sender["address"]))
            if small and row and row["lost"] and row.get("loss") is not None:
                axes.text(x + 1, y + 1, "%g" % round(row["loss"]), ha="center", va="center", color="white",
                          fontsize=7)
    if small:
        axes.set_xticks(range(1, len(senders) + 1), [str(i + 1) for i in range(len(senders))], fontsize=7)
        axes.set_yticks(range(1, len(hosts) + 1),
                        [label("%d %s" % (i + 1, name(h)[:24])) for i, h in enumerate(hosts)], fontsize=7)
    axes.set_xlabel("sends")
    axes.set_ylabel("hears")
    # About 12 characters of the title's size to an inch of the figure.
    axes.set_title(label(textwrap.fill(printable(doc["verdict"]), int(size * 12))), fontsize=8)
    drawn.tight_layout()
    out = io.BytesIO()
    drawn.savefig(out, format=kind, dpi=150)
    return out.getvalue()
