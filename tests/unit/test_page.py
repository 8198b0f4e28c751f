"""The report of a soak made up as in test_soak (h1 loses every third
greeting from h2; h3 stops hearing h4 after five minutes): the page needs
no other file, and headless Chromium (Debian's package) shows it with no
console message, its cells coloured as the JSON's counts say, in the DOM
and on the screenshot; the matrix's PNG and SVG show the same colours."""

import contextlib
import html.parser
import io
import json
import os
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import lab
import netlab
from made_up import formats, losing, outages, renamed, soaked
from netlab import outputs
from netlab.outputs import page

BROWSER = shutil.which("chromium")


class Cells(html.parser.HTMLParser):
    """The matrix's cells, row by row: (background, data-loss)."""

    def __init__(self):
        super().__init__()
        self.rows = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tr" and attrs.get("class") is None:
            self.rows.append([])
        elif tag == "td" and "data-state" in attrs:
            self.rows[-1].append((attrs["style"].split(":", 1)[1], attrs["data-loss"]))


def rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def pixels_near(image, colour, within=12):
    """How many pixels of an image (matplotlib's array) lie near a colour."""
    target = [c / 255 for c in colour]
    close = abs(image[:, :, 0] - target[0]) + abs(image[:, :, 1] - target[1]) + abs(image[:, :, 2] - target[2])
    return int((close < within * 3 / 255).sum())


def browse(folder, path, *how):
    run = subprocess.run([BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--enable-logging=stderr",
                          "--v=0", "--user-data-dir=" + os.path.join(folder, "profile"), *how, "file://" + path],
                         capture_output=True, text=True, timeout=120)
    return run.stdout, page_messages(run.stderr, path)


def page_messages(said, path):
    """Chromium's console lines that came from the page itself: a loaded
    machine makes Chromium's own pages (chrome://...) log too."""
    return "\n".join(line for line in said.splitlines()
                     if "CONSOLE" in line and "file://" + path in line
                     or "Failed to load" in line and "chrome://" not in line)


def test_page_in_chromium():
    _, report = soaked(900, losing(3, 1), change=(300.0, lambda r, s: (r, s) not in ((0, 1), (2, 3))))
    doc, made = formats(report)
    folder = tempfile.mkdtemp(prefix="mcprobe-pagetest-")
    try:
        path = os.path.join(folder, "report.html")
        args = outputs.Given(report=[path, os.path.join(folder, "m.png"), os.path.join(folder, "m.svg")])
        with contextlib.redirect_stdout(io.StringIO()):
            outputs.print_verdict(args, report, None, 0.0, 900.0)
        with open(path) as f:
            text = f.read()
        # Nothing from outside: no script, style sheet or image by address
        # (the plot's url(#...) are its own clip paths).
        for outside in ("<script", "<link", "src=", "url(http", "url(/", "href=\"http", "@import"):
            assert outside not in text, outside
        rows = {(r["receiver"]["name"], r["sender"]["address"]): r for r in json.loads(made["json"])["soak"]["pairs"]}
        lossy = [rows["h1", "198.18.0.2"], rows["h3", "198.18.0.4"]]
        assert all(r["lost"] for r in lossy) and sum(1 for r in rows.values() if r["lost"]) == 2, rows

        dom, said = browse(folder, path, "--dump-dom")
        assert not said, said
        cells = Cells()
        cells.feed(dom)
        hosts = [h for h in doc["hosts"]]
        assert len([r for r in cells.rows if r]) == len(hosts), cells.rows
        for host, row in zip(hosts, [r for r in cells.rows if r]):
            for sender, (background, loss) in zip(hosts, row):
                want = rows[host["name"], sender["address"]]
                assert float(loss) == want["loss"], (host["name"], sender["name"], loss, want["loss"])
                red, green, _ = rgb(background)
                # Green for a pair that lost nothing, red to yellow for one that lost.
                assert (green > red) == (want["lost"] == 0), (host["name"], sender["name"], background)

        _, said = browse(folder, path, "--screenshot=" + os.path.join(folder, "shot.png"), "--window-size=1200,1400")
        assert not said, said
        imread = page.matplotlib().image.imread
        shown = imread(os.path.join(folder, "shot.png"))
        matrix = imread(os.path.join(folder, "m.png"))
        for name, image in (("screenshot", shown), ("matrix image", matrix)):
            for colour in [page.HEARD_COLOUR] + [page.colour(r) for r in lossy]:
                assert pixels_near(image, rgb(colour)) > 100, (name, colour)
        svg = ET.parse(os.path.join(folder, "m.svg")).getroot()
        assert svg.tag.endswith("svg") and svg.get("width"), svg.attrib
        print("page %d bytes, screenshot %dx%d" % (len(text), shown.shape[1], shown.shape[0]), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Hosts(html.parser.HTMLParser):
    """The host names of the matrix's rows, as a browser reads them."""

    def __init__(self):
        super().__init__()
        self.names, self.inside = [], False

    def handle_starttag(self, tag, attrs):
        self.inside = tag == "th" and ("class", "host") in attrs

    def handle_data(self, data):
        if self.inside:
            self.names.append(data.strip())
            self.inside = False


def test_host_names_drawn_as_text():
    """A host's name that matplotlib would read as mathtext, and HTML as
    markup, shows as it is: on the plot of the page, the PNG's and the
    SVG's ticks and title, and the page's matrix."""
    _, report = soaked(900, losing(3, 1))
    doc, _ = formats(report)
    odd = "$\\foo$<b>&"
    doc = renamed(doc, odd)
    doc["verdict"] += " h1" + odd
    folder = tempfile.mkdtemp(prefix="mcprobe-pagetest-")
    try:
        args = outputs.Given()
        made = outputs.html_page(args, None, None, doc)
        assert "<svg" in made, "no plot of the loss over time"
        hosts = Hosts()
        hosts.feed(made)
        assert hosts.names == ["h%d%s" % (i + 1, odd) for i in range(len(doc["hosts"]))], hosts.names
        outputs.image(args, doc, os.path.join(folder, "m.png"))
        assert page.matplotlib().image.imread(os.path.join(folder, "m.png")).shape[0] > 100
        # The SVG's texts as text, rather than as paths, to read them back.
        with page.matplotlib().rc_context({"svg.fonttype": "none"}):
            outputs.image(args, doc, os.path.join(folder, "m.svg"))
        texts = ["".join(t.itertext()) for t in ET.parse(os.path.join(folder, "m.svg")).iter()
                 if t.tag.endswith("}text")]
        assert "1 h1" + odd in texts and any(t.endswith(" h1" + odd) for t in texts), texts
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_outage_page():
    """An outage of every pair: its event heads the page, the loss over
    time is a heat map of the pairs against the time of day with the event
    shaded and the command before it marked, each pair's episode is in the
    table, and the foot says the version, the command line and the hosts."""
    account, report = soaked(300, outages((20, 32, None)))
    account.marks.append((50.0, "querier off"))
    doc, _ = formats(report)
    args = outputs.Given(command_line=("mcprobe-lab", "--soak", "5m", "--name", "a b"))
    with page.matplotlib().rc_context({"svg.fonttype": "none"}):
        made = outputs.html_page(args, None, None, doc)
    assert made.index("<h2>Events</h2>") < made.index("<h2>The matrix</h2>") < made.index("<h2>Episodes</h2>")
    assert "every host heard only itself, 9 s after the querier left" in made
    plot = made[made.index("<h2>Loss over time</h2>"):made.index("<h2>Episodes</h2>")]
    for text in ("event 1", "querier off", "h1 from h2", "h4 from h3", "time of day"):
        assert text in plot, text
    # The episodes' table: a row per pair that lost, twelve here.
    table = made[made.index('<table class="episodes">'):]
    assert table[:table.index("</table>")].count("<tr><td>") == 12
    foot = made[made.index("<h2>Settings</h2>"):]
    assert "mcprobe-lab --soak 5m --name &#x27;a b&#x27;" in foot and "h4 (198.18.0.4)" in foot, foot
    assert "mcprobe-lab</th><td>%s " % netlab.VERSION in foot, foot


if __name__ == "__main__":
    if not BROWSER:
        lab.skip("needs chromium (apt-get install chromium)")
    try:
        page.matplotlib()
    except RuntimeError as e:
        lab.skip(str(e))
    lab.main_all(globals())
