"""The tool's results and reports: the arithmetic over a stand-in with
known results, which answers at once, and the real library, a second a
call (tests marked `measuring`)."""

import json
import os
import pty
import re
import time

import pytest

from velkarin_harness.binaries import RATE, single
from velkarin_harness.tool_process import (
    assert_report, not_a_rate, NO_COUNTER, read_terminal)

linux = pytest.mark.linux
measuring = pytest.mark.measuring


# ---- Scripted: the arithmetic and reports over a stand-in with known
# ---- results, which answers at once

@pytest.mark.parametrize("results, count, median, spread", [
    ("2400,2500,2450", 3, 2450.0, 100 / 2450 * 1e6),
    ("1000,3000,2000,4000", 4, 2500.0, 3000 / 2500 * 1e6),  # even count
    ("2445.414", 2, single(2445.414), 0.0),
    # Four results that all print as 2445.404 in text; the middle two of an
    # even count averaged exactly.
    ("2445.4038,2445.4041,2445.4043,2445.4036", 4,
     (single(2445.4038) + single(2445.4041)) / 2,
     (single(2445.4043) - single(2445.4036))
     / ((single(2445.4038) + single(2445.4041)) / 2) * 1e6),
])
def test_summary_of_a_sequence(tool, results, count, median, spread):
    values = [single(float(v)) for v in results.split(",")]
    expected = [values[i % len(values)] for i in range(count)]
    process = tool.scripted(results, "-n", str(count))
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""  # not a terminal
    lines = process.stdout.splitlines()
    assert lines[:count] == [f"{v:.3f} MHz" for v in expected]
    assert lines[count:] == [
        f"count    {count}",
        f"median   {median:.3f} MHz",
        f"minimum  {min(expected):.3f} MHz",
        f"maximum  {max(expected):.3f} MHz",
        f"spread   {spread:.1f} ppm"]

    # JSON: every figure exactly, the results as the floats the library
    # returned.
    report = json.loads(
        tool.scripted(results, "-n", str(count), "--json").stdout)
    assert_report(report, {
        "count": count, "results_mhz": expected, "median_mhz": median,
        "minimum_mhz": min(expected), "maximum_mhz": max(expected),
        "spread_ppm": spread, "interrupted": False}, tool.build)


@pytest.mark.parametrize("results, arguments, message", [
    ("0", [], NO_COUNTER),
    ("0", ["--json"], NO_COUNTER),
    ("2400,0", ["-n", "3"], NO_COUNTER),  # after one result
    ("2400,0,2400", ["-t", "3"], NO_COUNTER),
    # Not rates either: never printed as figures, and named as what they
    # are.
    ("nan", [], not_a_rate("NaN")),
    ("nan", ["--json"], not_a_rate("NaN")),
    ("-nan", ["-t", "2", "--json"], not_a_rate("NaN")),
    ("inf", [], not_a_rate("+infinity")),
    ("inf", ["--json"], not_a_rate("+infinity")),
    ("2400,-inf", ["-n", "2", "--json"], not_a_rate("-infinity")),
    ("2400,inf", ["-t", "2"], not_a_rate("+infinity")),
    ("-inf", ["-t", "2"], not_a_rate("-infinity")),
    ("-2400", ["--json"], not_a_rate("-2400")),
])
def test_no_counter_is_an_error_wherever_it_comes(tool, results, arguments,
                                                  message):
    process = tool.scripted(results, *arguments)
    assert process.returncode == tool.build.statuses["no_figure"]
    assert tool.stderr(process) == message
    assert "count" not in process.stdout
    if "--json" in arguments or "-t" in arguments or "," not in results:
        assert process.stdout == ""


def test_threads_report_in_the_shape_of_a_sequence(tool):
    process = tool.scripted("2400,2500,2445.414", "-t", "3", "--json")
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout)
    results = sorted(report.pop("results_mhz"))
    assert [single(v) for v in results] == [2400.0, single(2445.414), 2500.0]
    assert report.pop("wall_time_s") >= 0
    assert_report(report, {
        "count": 3, "threads": 3, "median_mhz": single(2445.414),
        "minimum_mhz": 2400.0, "maximum_mhz": 2500.0,
        "spread_ppm": 100 / single(2445.414) * 1e6, "interrupted": False},
        tool.build)


def test_threads_each_report_one_result(tool):
    process = tool.scripted("2400,2500,2600", "-t", "3")
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert [line.split()[:2] for line in lines[:3]] == \
        [["thread", "1"], ["thread", "2"], ["thread", "3"]]
    assert sorted(line.split(maxsplit=2)[2] for line in lines[:3]) == \
        ["2400.000 MHz", "2500.000 MHz", "2600.000 MHz"]
    assert re.search(r"^wall time \d+\.\d{3} s$", lines[3])


def test_the_limits_themselves_are_accepted(tool):
    process = tool.scripted("2400", "-n", "3600", "--json")
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout)["count"] == 3600
    process = tool.scripted("2400", "-t", "256", "--json")
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout)
    assert report["threads"] == 256
    assert report["results_mhz"] == [2400.0] * 256
    # "010" is ten, not eight.
    process = tool.scripted("2400", "-n", "010", "--json")
    assert json.loads(process.stdout)["count"] == 10


@linux
def test_progress_only_on_a_terminal(tool):
    controller, terminal = pty.openpty()
    try:
        process = tool.scripted("2400", "-n", "3", stderr=terminal)
        os.close(terminal)
        progress = read_terminal(controller)
    finally:
        os.close(controller)
    assert process.returncode == 0
    for k in (1, 2, 3):
        assert f"\rmeasurement {k} of 3..." in progress
    # Cleared at the end; none of it in the results.
    assert progress.endswith(" \r"), repr(progress)
    assert "measurement" not in process.stdout


# ---- Measuring: the real library, a second a call ----


@measuring
def test_default_is_one_result(tool):
    process = tool.run()
    assert process.returncode == 0, process.stderr
    assert tool.errors(process) == []
    assert RATE.search(process.stdout.rstrip("\n"))
    assert process.stdout.count("\n") == 1


@measuring
def test_sequence_with_summary(tool):
    process = tool.run("-n", "3")
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""
    lines = process.stdout.splitlines()
    assert len(lines) == 8, process.stdout
    for line in lines[:3]:
        assert RATE.search(line)
    assert lines[3] == "count    3"
    values = sorted(float(line.split()[0]) for line in lines[:3])
    assert lines[4] == f"median   {values[1]:.3f} MHz"
    assert lines[5] == f"minimum  {values[0]:.3f} MHz"
    assert lines[6] == f"maximum  {values[2]:.3f} MHz"
    assert re.search(r"^spread   \d+\.\d ppm$", lines[7])


@measuring
def test_threads_measure_at_once(tool):
    started = time.monotonic()
    process = tool.run("-t", "4")
    elapsed = time.monotonic() - started
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert len(lines) == 5, process.stdout
    for k, line in enumerate(lines[:4], start=1):
        assert re.search(rf"^thread {k}  \d+\.\d{{3}} MHz$", line)
    wall = float(re.fullmatch(r"wall time (\d+\.\d{3}) s", lines[4])[1])
    # One after another they would take four seconds.
    assert wall >= 0.99
    assert wall < 3.0
    assert elapsed < 3.5


@measuring
def test_json(tool):
    report = json.loads(tool.run("--json").stdout)
    assert report["count"] == 1
    assert len(report["results_mhz"]) == 1
    assert report["results_mhz"][0] > 0
    assert report["median_mhz"] == report["results_mhz"][0]
    assert report["spread_ppm"] == 0
    report = json.loads(tool.run("-t", "2", "--json").stdout)
    assert report["threads"] == 2
    assert report["count"] == 2
    assert len(report["results_mhz"]) == 2
    assert single(report["minimum_mhz"]) == \
        min(single(v) for v in report["results_mhz"])
    assert report["wall_time_s"] > 0.99
