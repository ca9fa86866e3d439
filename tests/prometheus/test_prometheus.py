"""The tool as node_exporter's textfile collector, end to end, the
alerting rules and the dashboard: promtool checks and unit-tests the rules
(rules/*.test.yml, a file a state an operator meets); Debian's
prometheus-node-exporter and prometheus, started here on 127.0.0.1 with
free ports (never as services), read what the packaged service's command
writes, beside a second machine's file, and every query of the dashboard
runs against them. Every wait is bounded; the servers are stopped by their
process ids."""

import glob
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
SOURCE = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(SOURCE, "packaging", "prometheus", "velkarin.rules.yml")
DASHBOARD = os.path.join(SOURCE, "packaging", "prometheus",
                         "velkarin-dashboard.json")
UNIT_TESTS = sorted(glob.glob(os.path.join(HERE, "rules", "*.test.yml")))
DOCS = "/usr/share/doc/velkarin/fleet.md.gz"

# What each unit-test file runs: the states an operator meets, each with
# the alert that must fire and the look-alikes that must stay quiet.
STATES = {
    "never-run": "package installed, timer never enabled",
    "unparsable": "velkarin.prom unparsable (node_textfile_scrape_error 1), "
                  "Linux and Windows",
    "stale": "a host whose file stopped, windows_exporter's and "
             "node_exporter's series",
    "flapping": "velkarin_success 0 every other run",
    "library-missing": "--library missing (status 3): a failure record",
    "outlier": "one outlier run +15 ppm, and a lasting move",
    "reboot": "a reboot whose calibration moved 12.5 ppm",
    "clock-behind": "the node's clock 2 h behind the server's",
    "kernel-figure-missing": "the kernel's figure missing inside the unit",
    "clocksource": "a clocksource of tsc",
    "mixed-fleet": "a mixed fleet (with and without kernel figures, Linux "
                   "and Windows) that stays quiet",
    "recorded": "the recording rules",
}


def load_rules():
    with open(RULES, encoding="utf-8") as file:
        return [rule for group in yaml.safe_load(file)["groups"]
                for rule in group["rules"]]


def rule_names():
    return {rule.get("record") or rule["alert"] for rule in load_rules()}


def alerts():
    return [rule for rule in load_rules() if "alert" in rule]


# ---- The rules, as promtool reads them ----

def test_rules_check_clean(require):
    promtool = require("promtool", "checks the alerting rules")
    output = run(promtool, "check", "rules", RULES, timeout=30)
    assert f"SUCCESS: {len(load_rules())} rules found" in output, output


def test_every_state_has_its_unit_tests():
    assert sorted(os.path.basename(path)[:-len(".test.yml")]
                  for path in UNIT_TESTS) == sorted(STATES)


@pytest.mark.parametrize("path", UNIT_TESTS, ids=lambda path:
                         os.path.basename(path)[:-len(".test.yml")])
def test_rules_unit_tests_pass(require, path):
    promtool = require("promtool", "unit-tests the alerting rules")
    process = run(promtool, "test", "rules", path, check=False, timeout=60)
    assert process.returncode == 0, process.stdout
    assert process.stdout.rstrip().endswith("SUCCESS"), process.stdout


def test_every_alert_fires_and_stays_quiet_in_the_unit_tests():
    cases = {}
    for path in UNIT_TESTS:
        with open(path, encoding="utf-8") as file:
            for test in yaml.safe_load(file)["tests"]:
                for case in test.get("alert_rule_test", []):
                    cases.setdefault(case["alertname"], set()).add(
                        bool(case.get("exp_alerts")))
    assert {rule["alert"]: {False, True} for rule in alerts()} == {
        rule["alert"]: cases.get(rule["alert"], set()) for rule in alerts()}


def test_no_alert_fires_on_one_run():
    # A run's record is served for 15 to 16 minutes: an alert without a
    # for: longer than that counts runs itself (two failed ones).
    for rule in alerts():
        minutes = re.fullmatch(r"(\d+)m", rule.get("for", "0m"))
        assert int(minutes[1]) > 16 or "changes(" in rule["expr"], \
            rule["alert"]


def test_every_alert_names_the_installed_docs():
    with open(os.path.join(SOURCE, "docs", "fleet.md"),
              encoding="utf-8") as file:
        fleet = file.read()
    for rule in alerts():
        runbook = rule["annotations"]["runbook"]
        assert runbook.startswith(f"{DOCS}, \"{rule['alert']}\""), runbook
        # The page has the alert's own entry.
        assert f"`{rule['alert']}`" in fleet, rule["alert"]


def test_recording_rules_are_level_metric_operations():
    for rule in load_rules():
        if "record" not in rule:
            continue
        level, metric, operations = rule["record"].split(":")
        assert re.fullmatch(r"[a-z_]+", level), rule["record"]
        assert operations, rule["record"]
        # The metric is the one the expression starts from.
        assert metric in rule["expr"], rule["record"]


# ---- The dashboard ----

def dashboard():
    with open(DASHBOARD, encoding="utf-8") as file:
        return json.load(file)


def panel_queries(board, values):
    """(panel title, query) of every panel's targets, with the dashboard's
    variables given `values`."""
    queries = []
    for panel in board["panels"]:
        for target in panel["targets"]:
            expression = target["expr"]
            for name, value in values.items():
                expression = expression.replace(f"${name}", value)
            queries.append((panel["title"], target["refId"], expression))
    return queries


def test_dashboard_has_the_form_grafana_imports():
    board = dashboard()
    # A dashboard of Grafana 10 and 11 (schema 36 and later), with no
    # instance's own data source or id: imported, it asks for one.
    assert 36 <= board["schemaVersion"] <= 41
    assert board["title"] and re.fullmatch(r"[\w-]{1,40}", board["uid"])
    assert "id" not in board or board["id"] is None
    variables = {variable["name"]: variable
                 for variable in board["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource"
    assert variables["datasource"]["query"] == "prometheus"
    for name in ("job", "instance"):
        assert variables[name]["type"] == "query"
        assert variables[name]["includeAll"] and variables[name]["multi"]
    ids = [panel["id"] for panel in board["panels"]]
    assert len(set(ids)) == len(ids)
    for panel in board["panels"]:
        assert panel["type"] in {"timeseries", "stat", "table"}, panel
        assert set(panel["gridPos"]) == {"h", "w", "x", "y"}
        assert panel["gridPos"]["x"] + panel["gridPos"]["w"] <= 24
        assert panel["datasource"] == {"type": "prometheus",
                                       "uid": "${datasource}"}
        refs = [target["refId"] for target in panel["targets"]]
        assert refs and len(set(refs)) == len(refs)
        for target in panel["targets"]:
            assert target["datasource"] == panel["datasource"]
            # Each panel filters by both variables.
            assert '$job' in target["expr"] and '$instance' in target["expr"]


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


# A second machine of the fleet, whose tool read the kernel's figure and
# whose clocksource makes the comparison with it mean something: beside
# this machine's own file (which may have neither), every query of the
# dashboard has a series to return.
SECOND_MACHINE = """\
velkarin_tsc_hertz {rate}
velkarin_tsc_median_hertz {rate}
velkarin_success 1
velkarin_last_run_timestamp_seconds {now}
velkarin_last_success_timestamp_seconds {now}
velkarin_kernel_tsc_hertz {kernel}
velkarin_kernel_calibration_info{{source="journal",reason="",\
clocksource="kvm-clock"}} 1
velkarin_build_info{{version="{version}"}} 1
"""

# node_exporter's collectors the rules and the dashboard read: the
# textfile's, the node's clock, its boot time, the processor's model.
COLLECTORS = ["--collector.disable-defaults", "--collector.textfile",
              "--collector.time", "--collector.stat", "--collector.cpu",
              "--collector.cpu.info"]


@pytest.mark.measuring
def test_exporter_and_prometheus_read_the_services_file(
        build, require, servers, tmp_path):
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
    ran = samples(ours, "velkarin_last_run_timestamp_seconds")[""]
    assert rate > 0 and median > 0
    assert samples(ours, "velkarin_last_success_timestamp_seconds") == {
        "": ran}
    assert samples(ours, "velkarin_build_info") == {
        f'{{version="{build.version}"}}': 1.0}

    second = tmp_path / "second-machine"
    second.mkdir()
    (second / "velkarin.prom").write_text(SECOND_MACHINE.format(
        rate=median, now=ran, kernel=round(median * (1 - 2e-6)),
        version=build.version), encoding="utf-8")

    exporters = []
    for folder in (textfiles, second):
        port = free_port()
        exporters.append(Server(
            [exporter_program, *COLLECTORS,
             f"--collector.textfile.directory={folder}",
             f"--web.listen-address=127.0.0.1:{port}"],
            port, str(tmp_path / f"exporter-{len(exporters)}.log")))
        servers.append(exporters[-1])
    exporter = exporters[0]
    scraped = wait_for("scrape of the exporter",
                       lambda: fetch(exporter.url("/metrics")))
    assert samples(scraped, "velkarin_tsc_hertz") == {"": rate}, scraped
    assert samples(scraped, "velkarin_success") == {"": 1.0}
    assert samples(scraped, "node_textfile_scrape_error") == {"": 0.0}
    # node_exporter 1.5 names the file by its path; the rules' selectors
    # take that and a bare name.
    mtime = samples(scraped, "node_textfile_mtime_seconds")
    assert list(mtime) == [f'{{file="{written}"}}'], mtime
    assert "# HELP velkarin_tsc_hertz " in scraped
    assert samples(wait_for("the second machine", lambda: fetch(
        exporters[1].url("/metrics"))), "node_textfile_scrape_error") == {
            "": 0.0}

    # Prometheus scraping both every second, with the rules.
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({
        "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
        "rule_files": [RULES],
        "scrape_configs": [{
            "job_name": "node",
            "static_configs": [{"targets": [
                f"127.0.0.1:{server.port}" for server in exporters]}],
        }],
    }), encoding="utf-8")
    prometheus = Server([prometheus_program, f"--config.file={config}",
                         f"--storage.tsdb.path={tmp_path / 'data'}",
                         f"--web.listen-address=127.0.0.1:{port}"],
                        port, str(tmp_path / "prometheus.log"))
    servers.append(prometheus)
    ours_instance = f"127.0.0.1:{exporter.port}"

    def api(path, **parameters):
        answer = json.loads(fetch(prometheus.url(
            f"/api/v1/{path}?" + urllib.parse.urlencode(parameters,
                                                        doseq=True))))
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(expression):
        return api("query", query=expression)["result"]

    def evaluated():
        groups = api("rules")["groups"]
        rules_seen = [rule for group in groups for rule in group["rules"]]
        if any("lastEvaluation" not in rule or
               rule["lastEvaluation"].startswith("0001") for rule in
               rules_seen):
            return None
        return rules_seen

    try:
        found = wait_for("rate in Prometheus", lambda: query(
            f'velkarin_tsc_hertz{{instance="{ours_instance}"}}'), seconds=60)
        # The same double the file holds, after exporter and storage.
        assert [float(sample["value"][1]) for sample in found] == [rate]
        assert found[0]["metric"]["job"] == "node"
        recorded = wait_for("recorded rate", lambda: query(
            "instance:velkarin_tsc_hertz:median"
            f'{{instance="{ours_instance}"}}'))
        assert float(recorded[0]["value"][1]) == median
        # The second machine, 2 ppm fast of its kernel's figure.
        compared = wait_for("the comparison with the kernel", lambda: query(
            "instance:velkarin_tsc_hertz:ppm_vs_kernel"
            f'{{instance="127.0.0.1:{exporters[1].port}"}}'))
        assert abs(float(compared[0]["value"][1]) - 2) < 0.01, compared
        wait_for("both boot times", lambda: len(query(
            "instance:boot_time_seconds:max")) == 2)

        # docs/fleet.md's queries, as a reader would type them.
        queries = [text for _, language, _, text in fenced_blocks(
            os.path.join(SOURCE, "docs", "fleet.md")) if language == "promql"]
        assert queries
        for expression in queries:
            assert query(expression), expression

        # Each panel's queries, with the variables at "All", and the
        # variables' own: every one returns series.
        board = dashboard()
        returned = {}
        for title, ref, expression in panel_queries(
                board, {"job": ".+", "instance": ".+"}):
            result = wait_for(f"series for {title} {ref}",
                              lambda expression=expression: query(
                                  expression))
            returned[f"{title} {ref}"] = sorted(
                json.dumps(sample["metric"], sort_keys=True)
                for sample in result)
        print("panels:", json.dumps(returned, indent=1))
        for name in ("job", "instance"):
            values = api(f"label/{name}/values",
                         **{"match[]": "velkarin_build_info"})
            assert values, name
        # A machine picked by its variable, escaped as Grafana escapes a
        # value for a regular expression inside a PromQL string: its
        # panels show it alone.
        picked = re.escape(ours_instance).replace("\\", "\\\\")
        for title, ref, expression in panel_queries(
                board, {"job": "node", "instance": picked}):
            if title.startswith("Rate"):
                assert {sample["metric"]["instance"] for sample in
                        query(expression)} == {ours_instance}

        loaded = wait_for("rules evaluated", evaluated)
        assert {rule["name"] for rule in loaded} == rule_names()
        assert {rule["health"] for rule in loaded} == {"ok"}, loaded
        # Fresh files, figures: nothing fires.
        assert query('ALERTS{alertstate="firing"}') == []

        # A run that cannot load the library still replaces the file: no
        # rate, success 0, the last success carried over, and its status.
        failing = list(command)
        failing[1:1] = ["--library", str(tmp_path / "missing.so")]
        process = run(*failing, check=False, timeout=60)
        assert process.returncode == build.statuses["cannot_load"]
        with open(written, encoding="utf-8") as file:
            record = file.read()
        assert "velkarin_tsc_hertz" not in record
        assert samples(record, "velkarin_success") == {"": 0.0}
        assert samples(record, "velkarin_last_success_timestamp_seconds") \
            == {"": ran}
        failed = wait_for("the failure in Prometheus", lambda: query(
            f'velkarin_success{{instance="{ours_instance}"}} == 0'))
        assert len(failed) == 1
        failed_panel = next(expression for title, _, expression in
                            panel_queries(board, {"job": ".+",
                                                  "instance": ".+"})
                            if title == "Failed machines")
        assert float(query(failed_panel)[0]["value"][1]) == 1
        # One failed run pages no one.
        assert query('ALERTS{alertstate="firing"}') == []
    except AssertionError:
        print(prometheus.printed())
        raise
