"""The report people look at: one HTML page that needs nothing beside it
(no network, no other file): the matrix as a heatmap whose cells give
their counts on hover, each lossy pair's loss over time, the host lines,
the timeline and the run's settings; and the matrix alone as a PNG or SVG
for a ticket. Made from the verdict's document alone, as the other
formats are. The plots are matplotlib's (Debian's python3-matplotlib)."""

import datetime
import html
import io
import math
import shlex
import sys
import textwrap

from netlab.base import VERSION
from netlab.base.text import printable
from netlab.outputs import event_lines
from netlab.verdict.count import CELL, HEARD, LOSSY, NOT_HEARD, NOT_JOINED, NO_DATA
from netlab.verdict.soak import clock

# Up to so many lossy pairs get a line each on the loss plot; up to
# PAIR_ROWS a row each of a heat map; beyond, a row for each receiver.
LINES = 6
PAIR_ROWS = 64
# The episodes the page lists; the JSON document has them all.
EPISODES_SHOWN = 2000
MOST_INCHES = 12
HEARD_COLOUR, NO_DATA_COLOUR = "#1a9850", "#bdbdbd"
# Loss from a greeting to all of them: yellow to red.
LOSS_FROM, LOSS_TO = (254, 224, 139), (165, 0, 38)
STATE_COLOUR = {HEARD: HEARD_COLOUR, LOSSY: "#fdae61", NOT_HEARD: "#a50026", NO_DATA: NO_DATA_COLOUR,
                NOT_JOINED: "#c6dbef"}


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
        said += "; first loss %s, last %s" % (episodes[0]["start"], episodes[-1]["last"])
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
        windows = ' <abbr title="the Windows build">w</abbr>' if host.get("windows") else ""
        out.append('<tr><th>%d</th><th class="host">%s%s <span>%s</span></th>' % (
            index + 1, html.escape(name(host)), windows, html.escape(host["address"] or "?")))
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
    """Each lossy pair's loss over time, as an SVG to put in the page: a
    line each for a few pairs; where lines would lie over each other, a
    heat map of pairs, or of the receivers, against the time of day; the
    events shaded and the lab's commands marked."""
    lossy = sorted((r for r in rows if r.get("spans")), key=lambda r: -r["loss"])
    if not lossy:
        return ""
    soak = doc["soak"]
    if len(lossy) <= LINES:
        drawn, axes = figure(figsize=(9, 3.6))
        lines(axes, soak, lossy)
    else:
        keyed = pair_rows_of(lossy) if len(lossy) <= PAIR_ROWS else receiver_rows_of(lossy)
        drawn, axes = figure(figsize=(9, min(MOST_INCHES, 1.6 + 0.14 * len(keyed))))
        heat_map(drawn, axes, soak, keyed)
    marked(axes, soak)
    drawn.tight_layout()
    out = io.StringIO()
    drawn.savefig(out, format="svg")
    svg = out.getvalue()
    return svg[svg.index("<svg"):]


def when(soak, seconds):
    """A time of the soak, seconds after it began, as a date the plot's
    axis takes."""
    return datetime.datetime.fromisoformat(soak["started"]) + datetime.timedelta(seconds=seconds)


def time_axis(axes, soak):
    dates = matplotlib().dates
    axes.xaxis.set_major_formatter(dates.DateFormatter("%H:%M:%S" if soak["elapsed"] < 3 * 3600 else "%d %H:%M"))
    axes.set_xlim(when(soak, 0), when(soak, max(soak["elapsed"], 60)))
    axes.set_xlabel("time of day (%s)" % when(soak, 0).strftime("%Y-%m-%d, UTC%z"))


def lines(axes, soak, lossy):
    span, elapsed = soak["span"], soak["elapsed"]
    for row in lossy:
        points = row["spans"]
        # Each span's loss from its start to the next; the last to its end.
        times = [when(soak, t) for t, _, _ in points] + [
            when(soak, min(points[-1][0] + span, max(elapsed, points[-1][0])))]
        shares = [100.0 * lost / due if due else math.nan for _, due, lost in points]
        axes.step(times, shares + shares[-1:], where="post",
                  label=label("%s from %s" % (name(row["receiver"]), name(row["sender"]))))
    axes.set_ylabel("greetings lost (%%, per %s)" % clock(span))
    axes.set_ylim(-2, 102)
    time_axis(axes, soak)
    axes.grid(alpha=0.3)
    axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))


def pair_rows_of(lossy):
    """A heat map's rows, one per pair: (label, {span start: (due, lost)})."""
    ordered = sorted(lossy, key=lambda r: (name(r["receiver"]), name(r["sender"])))
    return [("%s from %s" % (name(r["receiver"]), name(r["sender"])), {t: (due, lost) for t, due, lost in r["spans"]})
            for r in ordered]


def receiver_rows_of(lossy):
    """A heat map's rows, one per receiver, its losses from every sender
    it lost summed."""
    by_receiver = {}
    for row in lossy:
        spans = by_receiver.setdefault(name(row["receiver"]), {})
        for t, due, lost in row["spans"]:
            had = spans.get(t, (0, 0))
            spans[t] = (had[0] + due, had[1] + lost)
    return sorted(by_receiver.items())


def heat_map(drawn, axes, soak, keyed):
    import numpy
    dates = matplotlib().dates
    starts = sorted({t for _, spans in keyed for t in spans})
    span = soak["span"]
    columns = int(max(soak["elapsed"], starts[-1] + span) // span) + 1
    grid = numpy.full((len(keyed), columns), numpy.nan)
    for y, (_, spans) in enumerate(keyed):
        # A pair counts its spans from its first loss on: before, it lost
        # nothing.
        grid[y, :int(min(spans) // span)] = 0.0
        for t, (due, lost) in spans.items():
            if due:
                grid[y, int(t // span)] = 100.0 * lost / due
    left, right = dates.date2num(when(soak, 0)), dates.date2num(when(soak, columns * span))
    shown = axes.imshow(grid, aspect="auto", interpolation="nearest", cmap=loss_map(), vmin=0, vmax=100,
                        extent=(left, right, len(keyed) - 0.5, -0.5))
    axes.xaxis_date()
    axes.set_yticks(range(len(keyed)), [label(text) for text, _ in keyed], fontsize=6 if len(keyed) > 30 else 8)
    time_axis(axes, soak)
    drawn.colorbar(shown, ax=axes, label="greetings lost (%%, per %s)" % clock(span), pad=0.01)


def of_day(stamp):
    """An ISO 8601 time as the time of day, to the millisecond: the
    table's head gives the date."""
    return html.escape(datetime.datetime.fromisoformat(stamp).strftime("%H:%M:%S.%f")[:-3])


def loss_map():
    """The cells' colours as a colour map: green for none lost, then
    yellow to red as colour() gives them; grey where nothing was due."""
    from matplotlib.colors import LinearSegmentedColormap
    steps = [(0.0, HEARD_COLOUR)] + [(loss / 100.0, colour({"state": LOSSY, "loss": loss, "expected": 1}))
                                      for loss in (0.5, 5, 15, 30, 50, 75, 100)]
    made = LinearSegmentedColormap.from_list("loss", steps)
    made.set_bad(NO_DATA_COLOUR)
    return made


def marked(axes, soak):
    """The events shaded, the lab's commands and scene events as lines."""
    for n, event in enumerate(soak.get("events", ()), 1):
        start = datetime.datetime.fromisoformat(event["start"])
        end = datetime.datetime.fromisoformat(event["end"]) if event["end"] else when(soak, soak["elapsed"])
        axes.axvspan(start, end, fill=False, edgecolor="#333333", lw=1.2, ls=":")
        axes.annotate("event %d" % n, (start, 1.0), xycoords=("data", "axes fraction"), fontsize=7,
                      va="bottom", ha="left", color="#555555")
    for mark in soak.get("marks", ()):
        at = datetime.datetime.fromisoformat(mark["time"])
        axes.axvline(at, color="#2166ac", lw=1, ls="--")
        axes.annotate(label(mark["text"]), (at, 0.98), xycoords=("data", "axes fraction"), fontsize=7,
                      rotation=90, va="top", ha="right", color="#2166ac")


def episodes_table(doc, rows):
    """Each pair's episodes, oldest first: what a ticket asks when it
    began, when it ended, and how much was lost."""
    found = [(r, e) for r in rows if r.get("lost") for e in r.get("episodes") or ()]
    if not found:
        return []
    found.sort(key=lambda item: item[1]["start"])
    out = ['<details open><summary>%d episodes of %d pairs, from %s</summary>' % (
        len(found), len({id(r) for r, _ in found}), html.escape(found[0][1]["start"][:10])), '<table class="episodes">',
        "<tr><th>receiver</th><th>sender</th><th>first lost</th><th>last lost</th><th>heard again</th>"
        "<th>lost</th></tr>"]
    for row, episode in found[:EPISODES_SHOWN]:
        out.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td></tr>" % (
            html.escape(name(row["receiver"])), html.escape(name(row["sender"])), of_day(episode["start"]),
            of_day(episode["last"]), of_day(episode["end"]) if episode["end"] else "still lost at the end",
            episode["lost"]))
    out.append("</table>")
    if len(found) > EPISODES_SHOWN:
        out.append('<p class="dim">and %d more, in the JSON document</p>' % (len(found) - EPISODES_SHOWN))
    return out + ["</details>"]


def settings(given, doc):
    soak = doc.get("soak")
    rows = [("mcprobe-lab", "%s (document version %s)" % (VERSION, doc["version"]))]
    if given is not None and given.command_line:
        rows.append(("command", " ".join(shlex.quote(printable(word)) for word in given.command_line)))
    rows += [("hosts", "%d: %s" % (len(doc["hosts"]), ", ".join("%s (%s)" % (name(h), h["address"] or "?")
                                                            for h in doc["hosts"]))),
             ("started", doc["started"]), ("ran", "%s s" % doc["elapsed"])]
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
table.settings th { text-align: left; font-weight: normal; color: #555; padding-right: 1em; vertical-align: top; }
table.episodes { border-collapse: collapse; font-size: 12px; }
table.episodes td, table.episodes th { padding: 0 .6em; text-align: left; }
table.episodes tr:nth-child(even) { background: #f3f3f3; }
.legend span { display: inline-block; width: 1em; height: 1em; vertical-align: middle; margin: 0 .3em 0 1em; }
.status1 { color: #a50026; } .status2 { color: #777; } .status0 { color: #1a9850; }"""


LEGEND = ((HEARD_COLOUR, "heard, no loss"), (colour({"state": LOSSY, "loss": 5, "expected": 1}), "some loss"),
          (colour({"state": LOSSY, "loss": 50, "expected": 1}), "half lost"),
          (STATE_COLOUR[NOT_HEARD], "not heard"), (NO_DATA_COLOUR, "no data"),
          (STATE_COLOUR[NOT_JOINED], "its source not joined"))


def page(given, doc, rows):
    """The page, whole."""
    soak = doc.get("soak")
    title = "mcprobe lab: %d hosts, %s" % (len(doc["hosts"]), "soak of %s" % clock(soak["elapsed"]) if soak
                                           else "verdict over %d cycles" % doc["cycles"])
    legend = "".join('<span style="background:%s"></span>%s' % (c, t) for c, t in LEGEND)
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
    told = episodes_table(doc, rows)
    if told:
        parts += ["<h2>Episodes</h2>"] + told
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


def image(doc, rows, kind, lab=None):
    """The matrix alone, as a heatmap with each cell's loss, for a ticket:
    the bytes of its PNG or SVG. Its title says which lab, when and for
    how long; under it, the events, else the verdict; a legend of the
    colours beside it."""
    import numpy
    from matplotlib.colors import to_rgb
    from matplotlib.patches import Patch
    hosts = doc["hosts"]
    senders = [h for h in hosts if h["address"]]
    cells = {(r["receiver"]["name"], r["sender"]["address"]): r for r in rows}
    # A cell a third of an inch wide, up to a picture a ticket can show
    # whole: a hundred hosts' cells are then a few pixels each.
    size = min(MOST_INCHES, max(3.0, 0.32 * len(senders) + 2.5))
    wide = size + 1.8
    drawn, axes = figure(figsize=(wide, min(MOST_INCHES, max(3.2, 0.32 * len(hosts) + 2.6))))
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
                axes.text(x + 1, y + 1, "%g%%" % round(row["loss"]), ha="center", va="center", color="white",
                          fontsize=6)
    if small:
        axes.set_xticks(range(1, len(senders) + 1), [str(i + 1) for i in range(len(senders))], fontsize=7)
        axes.set_yticks(range(1, len(hosts) + 1),
                        [label("%d %s" % (i + 1, name(h)[:24])) for i, h in enumerate(hosts)], fontsize=7)
    axes.set_xlabel("sends")
    axes.set_ylabel("hears")
    drawn.suptitle(label(image_title(doc, lab)), fontsize=9, fontweight="bold")
    told = event_lines(doc)
    under = ["event %d: %s" % (n, line) for n, line in enumerate(told[:3], 1)] + (
        ["and %d more events" % (len(told) - 3)] if len(told) > 3 else []) or [printable(doc["verdict"])]
    # About 12 characters of the title's size to an inch of the figure.
    wrapped = [part for line in under for part in textwrap.wrap(
        textwrap.shorten(line, int(wide * 13 * 3), placeholder=" ..."), int(wide * 13))]
    axes.set_title("\n".join(label(part) for part in wrapped), fontsize=7)
    axes.legend(handles=[Patch(color=c, label=t) for c, t in LEGEND], fontsize=7, loc="upper left",
                bbox_to_anchor=(1.02, 1), frameon=False)
    drawn.tight_layout()
    out = io.BytesIO()
    drawn.savefig(out, format=kind, dpi=150)
    return out.getvalue()


def image_title(doc, lab):
    """Which lab, when and for how long, in a line."""
    started = datetime.datetime.strptime(doc["started"], "%Y-%m-%dT%H:%M:%S%z")
    ended = started + datetime.timedelta(seconds=doc["elapsed"])
    soak = doc.get("soak")
    what = "soak of %s" % clock(soak["elapsed"]) if soak else "verdict over %d cycles" % doc["cycles"]
    return "mcprobe lab%s: %d hosts, %s, %s\u2013%s" % (
        " " + lab if lab else "", len(doc["hosts"]), what, started.strftime("%Y-%m-%d %H:%M"), ended.strftime(
            "%H:%M" if ended.date() == started.date() else "%Y-%m-%d %H:%M"))
