"""--metrics, watched by Debian's real Prometheus server: a soak that runs
forever on three simulated hosts, where h2 no longer hears h1, serves
OpenMetrics that Prometheus scrapes each second, and a PromQL query over
its HTTP API finds the pair that loses, and only it; the lab ends with
quit and a verdict. The shipped alerting rules pass promtool's check and
its test on a recorded series.

    lab hosts h1 .1, h2 .2, h3 .3 on one switch; drop 1 2
    prometheus on 127.0.0.1 of the test's own namespace
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import urllib.parse
import urllib.request

import lab
import runs

RULES = os.path.join(lab.SOURCE, "examples", "prometheus")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as page:
            return page.headers["Content-Type"], page.read().decode()
    except OSError:
        return None


def query(port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=5) as answer:
        return json.load(answer)["data"]["result"]


def test_prometheus_sees_the_lossy_pair():
    ours, theirs = free_port(), free_port()
    folder = tempfile.mkdtemp(prefix="mcprobe-metrics-")
    server = None
    try:
        with open(os.path.join(folder, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: mcprobe-lab\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % ours)
        with runs.simulated("metrics", "--soak", "forever", "--metrics", str(ours), commands="drop 1 2\n") as run:
            server = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(folder, "prometheus.yml"),
                                       "--storage.tsdb.path=" + os.path.join(folder, "data"),
                                       "--web.listen-address=127.0.0.1:%d" % theirs],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            kind, text = lab.within(60, "the lab's metrics", lambda: scrape(ours), interval=0.5)
            assert kind.startswith("application/openmetrics-text"), kind
            assert text.endswith("# EOF\n") and 'mcprobe_lab_info{lab="%s"' % run.name in text, text[:300]

            def lossy():
                try:
                    return query(theirs, "mcprobe_pair_greetings_lost_total > 0")
                except OSError:
                    return None
            found = lab.within(90, "Prometheus to see a pair that lost", lossy, interval=1)
            assert [(r["metric"]["receiver"], r["metric"]["sender"]) for r in found] == [("h2", "h1")], found
            heard = query(theirs, 'mcprobe_host_greetings_heard_by_others_total{host="h1"}')
            assert heard and float(heard[0]["value"][1]) > 0, heard
            up = query(theirs, 'up{job="mcprobe-lab"}')
            assert up and up[0]["value"][1] == "1", up
            run.send("quit\n")
            assert run.wait(60) == 1, run
            assert "h2 from h1" in run.stdout(), run
    finally:
        if server:
            server.terminate()
            server.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


def test_rules():
    for argv in (["promtool", "check", "rules", "mcprobe-lab.rules.yml"],
                 ["promtool", "test", "rules", "mcprobe-lab.rules.test.yml"]):
        done = subprocess.run(argv, cwd=RULES, capture_output=True, text=True)
        assert done.returncode == 0 and "SUCCESS" in done.stdout, (argv, done.stdout, done.stderr)


if __name__ == "__main__":
    lab.require_lab("prometheus", "promtool")
    lab.main_all(globals())
