"""The tool as node_exporter's textfile collector, end to end, and the
alerting rules: promtool checks and unit-tests the rules; Debian's
prometheus-node-exporter and prometheus, started here on 127.0.0.1 with
free ports (never as services), read what the packaged service's command
writes. Every wait is bounded; both servers are stopped by their process
ids."""

import json
import os
import re
import shlex
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest
import yaml

from velkarin_harness.commands import limit, run
from velkarin_harness.markdown import fenced_blocks

pytestmark = [pytest.mark.linux, pytest.mark.timeout(120)]

HERE = os.path.dirname(os.path.abspath(__file__))
RULE_NAMES = {"velkarin:tsc_hertz", "velkarin:tsc_vs_kernel:ppm",
              "velkarin:tsc_change_1h:ppm", "VelkarinTscDisagreesWithKernel",
              "VelkarinTscRateChanged", "VelkarinStale", "VelkarinNoFigure"}


@pytest.fixture(scope="module")
def rules(build):
    return os.path.join(build.source, "packaging", "prometheus",
                        "velkarin.rules.yml")


# ---- The rules, as promtool reads them ----

def test_rules_check_clean(require, rules):
    promtool = require("promtool", "checks the alerting rules")
    output = run(promtool, "check", "rules", rules, timeout=30)
    assert f"SUCCESS: {len(RULE_NAMES)} rules found" in output, output


def test_rules_unit_tests_pass(require):
    # Each alert firing and not firing: velkarin.rules.test.yml.
    promtool = require("promtool", "unit-tests the alerting rules")
    process = run(promtool, "test", "rules",
                  os.path.join(HERE, "velkarin.rules.test.yml"),
                  check=False, timeout=60)
    assert process.returncode == 0, process.stdout
    assert process.stdout.rstrip().endswith("SUCCESS"), process.stdout


def test_the_unit_tests_cover_every_alert(rules):
    with open(rules, encoding="utf-8") as file:
        alerts = set(re.findall(r"(?m)^\s+- alert: (\w+)$", file.read()))
    with open(os.path.join(HERE, "velkarin.rules.test.yml"),
              encoding="utf-8") as file:
        tested = file.read()
    for alert in alerts:
        # Once with an alert expected, once with none.
        assert re.search(rf"alertname: {alert}\n\s+eval_time: \w+\n"
                         r"\s+exp_alerts: \[\]", tested), alert
        assert re.search(rf"alertname: {alert}\n\s+eval_time: \w+\n"
                         r"\s+exp_alerts:\n\s+- exp_labels:", tested), alert


# ---- End to end, on loopback ----

def free_port():
    """A port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return response.read().decode("utf-8")


def wait_for(what, check, seconds=30):
    """check()'s first true answer within `seconds`, or a failure."""
    deadline = time.monotonic() + limit(seconds)
    last = None
    while time.monotonic() < deadline:
        try:
            answer = check()
            if answer:
                return answer
        except OSError as error:  # not listening yet
            last = error
        time.sleep(0.2)
    raise AssertionError(f"no {what} within {seconds} s (last: {last})")


class Server:
    """A program listening on 127.0.0.1:port, stopped by its process id."""

    def __init__(self, command, port, log):
        self.port = port
        self.log = log
        with open(log, "w", encoding="utf-8") as output:
            self.process = subprocess.Popen(command, stdout=output,
                                            stderr=subprocess.STDOUT)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 15)
            try:
                self.process.wait(timeout=limit(15))
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, 9)
                self.process.wait(timeout=limit(15))

    def printed(self):
        with open(self.log, encoding="utf-8") as output:
            return output.read()


@pytest.fixture
def servers():
    started = []
    yield started
    for server in started:
        server.stop()


def service_command(build, folder):
    """The packaged service's ExecStart, with this tree's tool and the
    file in `folder`."""
    with open(build.textfile_service, encoding="utf-8") as unit:
        line = re.search(r"(?m)^ExecStart=(.*)$", unit.read())[1]
    command = shlex.split(line)
    output = command.index("-o") + 1
    command[0] = build.tool
    command[output] = os.path.join(folder,
                                   os.path.basename(command[output]))
    return command, command[output]


def samples(text, name):
    """{labels text: value} of the metric `name` in an exposition."""
    return {labels or "": float(value) for labels, value in re.findall(
        rf"(?m)^{re.escape(name)}(\{{[^}}]*\}})? (\S+)$", text)}


@pytest.mark.measuring
def test_exporter_and_prometheus_read_the_services_file(
        build, require, rules, servers, tmp_path):
    exporter_program = require("prometheus-node-exporter",
                               "serves the textfile collector's metrics")
    prometheus_program = require("prometheus", "scrapes the exporter")
    textfiles = tmp_path / "node-exporter"
    textfiles.mkdir()

    # The service's command, into the test's own folder.
    command, written = service_command(build, str(textfiles))
    run(*command, timeout=60)
    with open(written, encoding="utf-8") as file:
        ours = file.read()
    rate = samples(ours, "velkarin_tsc_hertz")[""]
    median = samples(ours, "velkarin_tsc_median_hertz")[""]
    assert rate > 0 and median > 0

    # node_exporter with nothing but that collector.
    port = free_port()
    exporter = Server([exporter_program, "--collector.disable-defaults",
                       "--collector.textfile",
                       f"--collector.textfile.directory={textfiles}",
                       f"--web.listen-address=127.0.0.1:{port}"],
                      port, str(tmp_path / "exporter.log"))
    servers.append(exporter)
    scraped = wait_for("scrape of the exporter",
                       lambda: fetch(exporter.url("/metrics")))
    assert samples(scraped, "velkarin_tsc_hertz") == {"": rate}, scraped
    assert samples(scraped, "velkarin_success") == {"": 1.0}
    assert samples(scraped, "node_textfile_scrape_error") == {"": 0.0}
    # node_exporter 1.5 names the file by its path; the stale alert's
    # selector takes that and a bare name.
    mtime = samples(scraped, "node_textfile_mtime_seconds")
    assert list(mtime) == [f'{{file="{written}"}}'], mtime
    assert "# HELP velkarin_tsc_hertz " in scraped

    # Prometheus scraping it every second, with the rules.
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
        "rule_files": [rules],
        "scrape_configs": [{
            "job_name": "node",
            "static_configs": [{"targets": [f"127.0.0.1:{exporter.port}"]}],
        }],
    }), encoding="utf-8")
    prometheus = Server([prometheus_program, f"--config.file={config}",
                         f"--storage.tsdb.path={tmp_path / 'data'}",
                         f"--web.listen-address=127.0.0.1:{port}"],
                        port, str(tmp_path / "prometheus.log"))
    servers.append(prometheus)

    def query(expression):
        answer = json.loads(fetch(prometheus.url(
            "/api/v1/query?" + urllib.parse.urlencode(
                {"query": expression}))))
        assert answer["status"] == "success", answer
        return answer["data"]["result"]

    try:
        found = wait_for("rate in Prometheus",
                         lambda: query("velkarin_tsc_hertz"), seconds=60)
        # The same double the file holds, after exporter and storage.
        assert [float(sample["value"][1]) for sample in found] == [rate]
        assert found[0]["metric"]["job"] == "node"
        recorded = wait_for("recorded rate",
                            lambda: query("velkarin:tsc_hertz"))
        assert float(recorded[0]["value"][1]) == median

        def evaluated():
            groups = json.loads(fetch(prometheus.url("/api/v1/rules")))
            rules_seen = [rule for group in groups["data"]["groups"]
                          for rule in group["rules"]]
            if any("lastEvaluation" not in rule or
                   rule["lastEvaluation"].startswith("0001") for rule in
                   rules_seen):
                return None
            return rules_seen

        # The stale alert's expression, its threshold aside, sees the file.
        with open(rules, encoding="utf-8") as file:
            stale = next(rule["expr"] for group in
                         yaml.safe_load(file)["groups"]
                         for rule in group["rules"]
                         if rule.get("alert") == "VelkarinStale")
        age = query(stale.rsplit(" > ", 1)[0])
        assert len(age) == 1 and 0 <= float(age[0]["value"][1]) < 120, age

        # docs/fleet.md's queries, as a reader would type them.
        queries = [text for _, language, _, text in fenced_blocks(
            os.path.join(build.source, "docs", "fleet.md"))
            if language == "promql"]
        assert queries
        assert query(queries[0]), queries[0]
        for expression in queries[1:]:
            query(expression)

        loaded = wait_for("rules evaluated", evaluated)
        assert {rule["name"] for rule in loaded} == RULE_NAMES
        assert {rule["health"] for rule in loaded} == {"ok"}, loaded
        # A fresh file, a figure: nothing fires.
        assert [rule["name"] for rule in loaded
                if rule["type"] == "alerting" and rule["alerts"]] == []
    except AssertionError:
        print(prometheus.printed())
        raise
