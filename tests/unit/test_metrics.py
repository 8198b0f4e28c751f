"""The page Prometheus scrapes, made from a soak made up as in test_soak
(h1 loses every third greeting from h2): its families in OpenMetrics'
form, a series for the one pair that lost and none for the others, the
hosts' counts adding up to the pairs', a hostile host name quoted as a
label; and --metrics' [ADDR:]PORT."""

import re

import lab
from made_up import losing, soaked
from netlab.base.errors import Mistake
from netlab.outputs import metrics
from netlab.verdict import count, matrix

SAMPLE = re.compile(r'^([a-z_]+)(\{(?:[a-z_]+="(?:[^"\\]|\\.)*",?)*\})? (\S+)$')


def test_page():
    account, report = soaked(300, losing(3, 1))
    report.consoles[2].name = 'h3"\\\n\x1b'
    report = matrix.Report(report.consoles, report.now, cycles=count.LIVE_CYCLES)
    text = metrics.page("lab1", report, account, 1799000000.0)
    lines = text.split("\n")
    assert lines[-2:] == ["# EOF", ""], lines[-3:]
    families = {}
    for line in lines[:-2]:
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            families[name] = kind
            continue
        if line.startswith("# HELP "):
            continue
        found = SAMPLE.match(line)
        assert found, line
        name = found.group(1)
        assert any(name == f + {"counter": "_total", "info": "_info"}.get(k, "") for f, k in families.items()), line
    lost = [line for line in lines if line.startswith("mcprobe_pair_greetings_lost_total")]
    pair = account.pairs["h1", "198.18.0.2"]
    assert lost == ['mcprobe_pair_greetings_lost_total{receiver="h1",sender="h2"} %d' % pair.lost], lost
    heard = {re.search(r'host="(.*?)"\}', line).group(1): int(line.split()[-1]) for line in lines
             if line.startswith("mcprobe_host_greetings_heard_total")}
    # h1's from the other hosts, its own greetings aside.
    expected = sum(p.heard for (r, a), p in account.pairs.items() if r == "h1" and a != "198.18.0.1")
    assert heard["h1"] == expected > 0, (heard, expected)
    # A quote and a backslash escaped, control characters shown as "?".
    assert 'mcprobe_host_greetings_heard_total{host="h3\\"\\\\??"} 0' in lines, [
        line for line in lines if "h3" in line][:2]


def test_address_and_port():
    for text, taken in (("9464", ("127.0.0.1", 9464)), ("0.0.0.0:9464", ("0.0.0.0", 9464)),
                        ("[::1]:9464", ("::1", 9464)), ("198.18.0.9:80", ("198.18.0.9", 80))):
        assert metrics.address_and_port(text) == taken, text
    for text in ("", "x", "host:9464", "9464:", "1.2.3.4:0", "70000", "[::1]", "1.2.3.4:-1"):
        try:
            metrics.address_and_port(text)
        except Mistake:
            continue
        raise AssertionError("%r taken" % text)


if __name__ == "__main__":
    lab.main_all(globals())
