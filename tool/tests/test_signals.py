"""The signals that stop the tool in the middle of a run, over the scripted
stand-in, and what each leaves of a file being written with --output."""

import errno
import json
import os
import pty
import select
import signal
import subprocess
import time

import pytest

from velkarin_harness import commands
from velkarin_harness.binaries import single
from velkarin_harness.commands import limit
from velkarin_harness.tool_process import (assert_report, DELAY_S, SCRIPT,
                                           interrupt)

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
@pytest.mark.parametrize("signal_number, status", [
    (signal.SIGTERM, "terminated"),
    (signal.SIGHUP, "hung_up"),
    (signal.SIGQUIT, "quit"),
])
def test_each_stop_signal_gives_the_same_report(tool, signal_number, status):
    code, stdout, _, _ = interrupt(tool, ["-n", "5"], signal_number)
    assert code == tool.build.statuses[status]
    assert code == 128 + signal_number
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


# ---- What a signal leaves of a file being written: the folder after ----

def without_o_tmpfile():
    """For preexec_fn: the process's file systems seem to have no unnamed
    files (O_TMPFILE fails with EOPNOTSUPP, as on one that lacks them), so
    the tool falls back to a named temporary file."""
    try:
        import seccomp
    except ImportError:
        commands.missing("python3-seccomp is not installed: it takes "
                         "O_TMPFILE away from the tool")
    rule = seccomp.SyscallFilter(seccomp.ALLOW)
    rule.add_rule(seccomp.ERRNO(errno.EOPNOTSUPP), "openat",
                  seccomp.Arg(2, seccomp.MASKED_EQ, os.O_TMPFILE,
                              os.O_TMPFILE))
    return rule.load


def signalled_with_output(tool, folder, signals, preexec_fn=None, env=None):
    """A -n 5 --prometheus -o run into `folder`'s velkarin.prom, which
    holds "old", sent `signals` 0.1 s apart once call 2 has begun: its
    status and the folder's listing while the run lasted."""
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    process = subprocess.Popen(
        [tool.path, "--library", tool.build.scripted, "-n", "5",
         "--prometheus", "-o", target],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=tool.scripted_env(SCRIPT, VELKARIN_SCRIPTED_ANNOUNCE="1",
                              VELKARIN_SCRIPTED_DELAY_S=str(DELAY_S),
                              **(env or {})),
        preexec_fn=preexec_fn)
    shown = b""
    try:
        while b"scripted: call 2" not in shown:
            ready, _, _ = select.select([process.stderr], [], [], limit(30))
            assert ready, f"no call 2 within 30 s: {shown!r}"
            chunk = os.read(process.stderr.fileno(), 4096)
            assert chunk, f"the tool ended early: {shown!r}"
            shown += chunk
        during = sorted(os.listdir(folder))
        for k, signal_number in enumerate(signals):
            if k:
                time.sleep(0.1)
            process.send_signal(signal_number)
        process.communicate(timeout=limit(30))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, during


ENDINGS = [
    # The signals, and the status: a name of the table, or the signal that
    # ended the tool (a second one ends it as if nothing caught it).
    ([signal.SIGINT], "interrupted"),
    ([signal.SIGINT, signal.SIGINT], -signal.SIGINT),
    ([signal.SIGTERM], "terminated"),
    ([signal.SIGTERM, signal.SIGTERM], -signal.SIGTERM),
    ([signal.SIGHUP], "hung_up"),
    ([signal.SIGQUIT], "quit"),
    ([signal.SIGINT, signal.SIGTERM], -signal.SIGTERM),
    ([signal.SIGKILL], -signal.SIGKILL),
    ([signal.SIGSEGV], -signal.SIGSEGV),
    ([signal.SIGABRT], -signal.SIGABRT),
]


def ending_id(case):
    return "+".join(signal.Signals(s).name for s in case)


@linux
@pytest.mark.parametrize("named", [False, True],
                         ids=["unnamed file", "named file"])
@pytest.mark.parametrize("signals, status", ENDINGS,
                         ids=[ending_id(case[0]) for case in ENDINGS])
def test_each_signal_leaves_the_old_file_alone(tool, folder, signals, status,
                                               named):
    code, during = signalled_with_output(
        tool, folder, signals, preexec_fn=without_o_tmpfile() if named
        else None)
    expected = tool.build.statuses[status] if isinstance(status, str) \
        else status
    if tool.build.sanitized and signals == [signal.SIGSEGV]:
        # Handed on to the sanitizer's handler, which reports it and
        # exits with its own status: ThreadSanitizer's 66, the others' 1.
        expected = 66 if "thread" in tool.build.sanitize else 1
    assert code == expected
    after = sorted(os.listdir(folder))
    with open(os.path.join(folder, "velkarin.prom"), encoding="ascii") as kept:
        assert kept.read() == "old\n"
    if not named:
        # No name at all until the file is complete: nothing to leave.
        assert during == after == ["velkarin.prom"]
        return
    assert len(during) == 2 and during[0].startswith(".velkarin-"), during
    if signals == [signal.SIGKILL]:
        # Nothing runs after SIGKILL: the named file stays, hidden, as
        # the documentation says.
        assert after == during
    else:
        assert after == ["velkarin.prom"]


@linux
@pytest.mark.parametrize("named", [False, True],
                         ids=["unnamed file", "named file"])
def test_a_crash_in_the_library_leaves_no_temporary_file(tool, folder, named):
    code, during = signalled_with_output(
        tool, folder, [], env={"VELKARIN_SCRIPTED_CRASH_AT": "3"},
        preexec_fn=without_o_tmpfile() if named else None)
    assert code == -signal.SIGILL
    assert len(during) == (2 if named else 1), during
    assert sorted(os.listdir(folder)) == ["velkarin.prom"]
