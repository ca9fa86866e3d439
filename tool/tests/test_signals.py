"""SIGINT and SIGTERM in the middle of a run, over the scripted stand-in."""

import json
import os
import pty
import signal

import pytest

from velkarin_harness.binaries import single
from velkarin_harness.tool_process import assert_report, DELAY_S, interrupt

linux = pytest.mark.linux


# ---- Interrupting: SIGINT and SIGTERM in the middle of a run, over the
# ---- scripted stand-in: each call lasts half a second and announces
# ---- itself, so the signal lands while a call is in progress

@linux
def test_sigint_during_a_sequence_prints_the_summary_so_far(tool):
    status, stdout, stderr, waited = interrupt(tool, ["-n", "5"],
                                               signal.SIGINT)
    assert status == tool.build.statuses["interrupted"]
    # The call in progress ends and counts; no further call begins.
    assert stderr == ["scripted: call 1", "scripted: call 2"]
    assert stdout.splitlines() == [
        "2400.000 MHz",
        "2500.000 MHz",
        "count    2 of 5 (interrupted)",
        "median   2450.000 MHz",
        "minimum  2400.000 MHz",
        "maximum  2500.000 MHz",
        f"spread   {100 / 2450 * 1e6:.1f} ppm"]
    # Three more calls would take one and a half seconds more.
    assert waited < DELAY_S + 1.5


@linux
def test_sigint_during_a_sequence_gives_the_json_so_far(tool):
    status, stdout, stderr, _ = interrupt(tool, ["-n", "5", "--json"],
                                          signal.SIGINT, at_call=3)
    assert status == tool.build.statuses["interrupted"]
    assert len(stderr) == 3, stderr
    results = [2400.0, 2500.0, single(2445.414)]
    assert_report(json.loads(stdout), {
        "count": 3, "results_mhz": results, "median_mhz": results[2],
        "minimum_mhz": 2400.0, "maximum_mhz": 2500.0,
        "spread_ppm": 100 / results[2] * 1e6, "interrupted": True},
        tool.build)


@linux
def test_sigterm_is_terminated_with_the_same_report(tool):
    status, stdout, _, _ = interrupt(tool, ["-n", "5"], signal.SIGTERM)
    assert status == tool.build.statuses["terminated"]
    assert "count    2 of 5 (interrupted)" in stdout.splitlines()


@linux
def test_a_signal_before_the_first_result_ends(tool):
    status, stdout, stderr, _ = interrupt(tool, ["-n", "5", "--json"],
                                          signal.SIGINT, at_call=1)
    assert status == tool.build.statuses["interrupted"]
    assert stderr == ["scripted: call 1"]
    report = json.loads(stdout)
    assert (report["count"], report["interrupted"]) == (1, True)


@linux
def test_sigint_during_threads_waits_for_them_and_prints_nothing(tool):
    status, stdout, stderr, waited = interrupt(tool, ["-t", "3"],
                                               signal.SIGINT, at_call=3)
    assert status == tool.build.statuses["interrupted"]
    assert stdout == ""
    assert sorted(stderr) == [f"scripted: call {k}" for k in (1, 2, 3)]
    assert waited < DELAY_S + 1.5


@linux
def test_the_progress_line_is_cleared_on_a_terminal(tool):
    controller, terminal = pty.openpty()
    try:
        status, stdout, shown, _ = interrupt(
            tool, ["-n", "5"], signal.SIGINT, terminal=(controller, terminal))
    finally:
        os.close(controller)
    assert status == tool.build.statuses["interrupted"]
    assert "\rmeasurement 2 of 5..." in shown
    assert "measurement 3 of 5" not in shown
    # The last thing on the terminal is the cleared line.
    assert shown.endswith("\r" + " " * 40 + "\r"), repr(shown)
    assert "count    2 of 5 (interrupted)" in stdout


@linux
def test_a_signal_leaves_no_metrics(tool):
    status, stdout, stderr, _ = interrupt(tool, ["-n", "5", "--prometheus"],
                                          signal.SIGTERM)
    assert status == tool.build.statuses["terminated"]
    assert stdout == ""
