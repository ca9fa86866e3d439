"""The tool's Prometheus metrics over the stand-in, as a collector reads
them, and the kernel's calibration beside them."""

import os
import time

import pytest

from velkarin_harness import commands
from velkarin_harness.binaries import single
from velkarin_harness.tool_process import (
    not_a_rate, NO_COUNTER, read_metrics)

linux = pytest.mark.linux


# ---- Prometheus: the metrics over the stand-in, as a collector reads
# ---- them

def promtool_clean(require, text):
    """What `promtool check metrics` says of `text`: "" when clean."""
    promtool = require("promtool", "lints the tool's metrics")
    return commands.run(promtool, "check", "metrics", input=text,
                        check=False, timeout=30).stdout


SUMMARY_METRICS = {"velkarin_tsc_measurements", "velkarin_tsc_median_hertz",
                   "velkarin_tsc_minimum_hertz", "velkarin_tsc_maximum_hertz",
                   "velkarin_tsc_spread_ratio"}
ALWAYS_METRICS = {"velkarin_success", "velkarin_last_run_timestamp_seconds",
                  "velkarin_kernel_calibration_info", "velkarin_build_info"}


def build_info(tool, text):
    """The version the info metric names: the build's."""
    lines = [line for line in text.splitlines()
             if line.startswith("velkarin_build_info")]
    assert lines == [f'velkarin_build_info{{version="{tool.build.version}"}}'
                     " 1"], lines
    return True


@pytest.mark.parametrize("results, count", [
    ("2445.414", 1),
    ("2400,2500,2450", 3),
    ("1000,3000,2000,4000", 4),  # the median between two floats
    # Floats whose hertz have six decimals, and one far from the others.
    ("2445.4038,2445.4041,2445.4043,0.015625", 4),
    ("3.4e38", 1),  # the largest floats still read back
])
def test_metrics_read_back_as_the_librarys_floats(tool, require, results,
                                                 count):
    values = [single(float(v)) for v in results.split(",")]
    expected = [values[i % len(values)] for i in range(count)]
    before = time.time()
    arguments = ["--prometheus"] + (["-n", str(count)] if count > 1 else [])
    process = tool.scripted(results, *arguments)
    after = time.time()
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""
    metrics = read_metrics(process.stdout)
    # The last result, in hertz: the float times 10^6, exactly, so that
    # the figure read back and divided by 10^6 is the float again.
    hertz = metrics.pop("velkarin_tsc_hertz")
    assert hertz == expected[-1] * 1e6
    assert single(hertz / 1e6) == expected[-1]
    assert metrics.pop("velkarin_success") == 1
    ended = metrics.pop("velkarin_last_run_timestamp_seconds")
    assert before - 1 <= ended <= after + 1
    # A run that gives a rate is its own last success.
    assert metrics.pop("velkarin_last_success_timestamp_seconds") == ended
    assert metrics.pop("velkarin_build_info") == 1
    assert build_info(tool, process.stdout)
    metrics.pop("velkarin_kernel_tsc_hertz", None)  # the machine's own
    assert metrics.pop("velkarin_kernel_calibration_info") == 1
    if count == 1:
        assert metrics == {}
    else:
        ordered = sorted(expected)
        middle = (ordered[(count - 1) // 2] + ordered[count // 2]) / 2
        assert metrics == {
            "velkarin_tsc_measurements": count,
            "velkarin_tsc_median_hertz": middle * 1e6,
            "velkarin_tsc_minimum_hertz": ordered[0] * 1e6,
            "velkarin_tsc_maximum_hertz": ordered[-1] * 1e6,
            "velkarin_tsc_spread_ratio": pytest.approx(
                (ordered[-1] - ordered[0]) / middle, rel=1e-15)}
    assert promtool_clean(require, process.stdout) == ""


@pytest.mark.parametrize("results, arguments, message", [
    ("0", [], NO_COUNTER),
    ("2400,0", ["-n", "3"], NO_COUNTER),  # after one result
    ("nan", [], not_a_rate("NaN")),
    ("2400,-inf", ["-n", "2"], not_a_rate("-infinity")),
])
def test_no_figure_is_in_the_metrics_and_in_the_status(
        tool, require, results, arguments, message):
    process = tool.scripted(results, "--prometheus", *arguments)
    assert process.returncode == tool.build.statuses["no_figure"]
    assert tool.stderr(process) == message
    metrics = read_metrics(process.stdout)
    metrics.pop("velkarin_kernel_tsc_hertz", None)
    # No rate, no summary: the gauge says why.
    assert set(metrics) == ALWAYS_METRICS
    assert metrics["velkarin_success"] == 0
    assert promtool_clean(require, process.stdout) == ""


# ---- A run that cannot measure: its record replaces the file ----

EARLIER = 1798257452.9822795  # an earlier success's time in the old file


def path_for(tool, path):
    return tool.windows_path(path) if tool.windows else path


def earlier_file(path, last_success=repr(EARLIER), rate="2445404052.734375"):
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"velkarin_tsc_hertz {rate}\nvelkarin_success 1\n"
                   "velkarin_last_run_timestamp_seconds 1798257452.9822795\n"
                   f"velkarin_last_success_timestamp_seconds {last_success}"
                   "\nvelkarin_build_info{version=\"1.0.0\"} 1\n")


@pytest.mark.parametrize("why, arguments, status", [
    ("cannot-load", ["--library", "{folder}/missing.so"], "cannot_load"),
    ("no-export", ["--library", "{no_export}"], "no_export"),
    ("no-figure", ["--library", "{scripted}", "-n", "3"], "no_figure"),
])
def test_a_run_that_cannot_measure_replaces_the_file(
        tool, require, folder, why, arguments, status):
    output = os.path.join(folder, "velkarin.prom")
    earlier_file(output)
    fields = dict(folder=folder, no_export=tool.build.no_export,
                  scripted=tool.build.scripted)
    before = time.time()
    process = tool.run("--prometheus", *[
        path_for(tool, argument.format(**fields)) if "{" in argument
        else argument for argument in arguments], "-o",
        path_for(tool, output), env=tool.scripted_env("2400,0"))
    after = time.time()
    # The status says why, as without --output; the record says no rate.
    assert process.returncode == tool.build.statuses[status], process.stderr
    assert process.stdout == ""
    with open(output, encoding="utf-8") as file:
        text = file.read()
    metrics = read_metrics(text)
    metrics.pop("velkarin_kernel_tsc_hertz", None)
    assert set(metrics) == ALWAYS_METRICS | {
        "velkarin_last_success_timestamp_seconds"}
    assert metrics["velkarin_success"] == 0
    assert before - 1 <= metrics["velkarin_last_run_timestamp_seconds"] \
        <= after + 1
    # The earlier success's time, carried over bit for bit.
    assert metrics["velkarin_last_success_timestamp_seconds"] == EARLIER
    assert build_info(tool, text)
    assert promtool_clean(require, text) == ""
    # Nothing left beside it.
    assert os.listdir(folder) == ["velkarin.prom"]


def test_a_failure_without_an_earlier_file_has_no_last_success(tool,
                                                              folder):
    output = os.path.join(folder, "velkarin.prom")
    process = tool.run("--prometheus", "--library",
                       path_for(tool, os.path.join(folder, "missing.so")),
                       "-o", path_for(tool, output))
    assert process.returncode == tool.build.statuses["cannot_load"]
    with open(output, encoding="utf-8") as file:
        metrics = read_metrics(file.read())
    assert "velkarin_last_success_timestamp_seconds" not in metrics
    assert metrics["velkarin_success"] == 0


def test_without_prometheus_a_failure_leaves_the_file(tool, folder):
    # JSON and text have no failure record: the old file stays.
    output = os.path.join(folder, "velkarin.json")
    with open(output, "w", encoding="utf-8") as file:
        file.write("{}\n")
    process = tool.run("--json", "--library",
                       path_for(tool, os.path.join(folder, "missing.so")),
                       "-o", path_for(tool, output))
    assert process.returncode == tool.build.statuses["cannot_load"]
    with open(output, encoding="utf-8") as file:
        assert file.read() == "{}\n"


# What the earlier file says of the last success, and whether it is
# carried over: only a plain time of ours, no later than now.
@pytest.mark.parametrize("last_success, carried", [
    (repr(EARLIER), True),
    ("1.7982574529822795e9", True),  # the same time, written otherwise
    (None, False),                   # a file without it
    ("", False),
    ("soon", False),
    ("NaN", False),
    ("+Inf", False),
    ("-5", False),
    ("0", False),
    ("4e9", False),                  # after now: a made-up time
    ("1798257452.98 1798257452", False),  # with a sample time: not ours
], ids=lambda value: repr(value))
def test_the_earlier_success_is_validated(tool, folder, last_success,
                                          carried):
    output = os.path.join(folder, "velkarin.prom")
    if last_success is None:
        with open(output, "w", encoding="utf-8") as file:
            file.write("velkarin_success 1\n")
    else:
        earlier_file(output, last_success)
    process = tool.scripted("0", "--prometheus", "-o",
                            path_for(tool, output))
    assert process.returncode == tool.build.statuses["no_figure"]
    with open(output, encoding="utf-8") as file:
        metrics = read_metrics(file.read())
    assert metrics.get("velkarin_last_success_timestamp_seconds") == (
        float(last_success) if carried else None)


@linux
@pytest.mark.parametrize("earlier", [
    "cut-short",    # the line without its end: not a whole number
    "beyond-64k",   # past the first 64 KiB, which is all that is read
    "link",         # a link to a file that would say it: never followed
])
def test_what_the_earlier_file_cannot_say(tool, folder, earlier):
    output = os.path.join(folder, "velkarin.prom")
    line = f"velkarin_last_success_timestamp_seconds {EARLIER!r}"
    if earlier == "cut-short":
        with open(output, "w", encoding="utf-8") as file:
            file.write("velkarin_success 1\n" + line)
    elif earlier == "beyond-64k":
        with open(output, "w", encoding="utf-8") as file:
            file.write("# " + "x" * 65536 + "\n" + line + "\n")
    else:
        earlier_file(os.path.join(folder, "elsewhere"))
        os.symlink(os.path.join(folder, "elsewhere"), output)
    process = tool.scripted("0", "--prometheus", "-o", output)
    assert process.returncode == tool.build.statuses["no_figure"]
    with open(output, encoding="utf-8") as file:
        metrics = read_metrics(file.read())
    assert "velkarin_last_success_timestamp_seconds" not in metrics
    assert metrics["velkarin_success"] == 0
