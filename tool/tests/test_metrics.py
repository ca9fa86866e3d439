"""The tool's Prometheus metrics over the stand-in, as a collector reads
them, and the kernel's calibration beside them."""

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
ALWAYS_METRICS = {"velkarin_success", "velkarin_timestamp_seconds",
                  "velkarin_kernel_calibration_info"}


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
    assert before - 1 <= metrics.pop("velkarin_timestamp_seconds") \
        <= after + 1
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
