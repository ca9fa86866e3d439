"""What the tool's test files share: its reports read back at the
precision it wrote them in, its messages, its metrics parsed, and a run
over the scripted stand-in interrupted while a call is in progress."""

import os
import re
import select
import subprocess
import time

import pytest

from velkarin_harness.binaries import single
from velkarin_harness.commands import limit


def read_back(value, expected):
    """A JSON figure at the precision the tool wrote it in: a figure that is
    a float (a result, the minimum) is its float's shortest digits and reads
    back as that float; others (a spread, the mean of the middle two) as a
    double. Lists and other values as they are."""
    if isinstance(expected, list):
        return [read_back(v, e) for v, e in zip(value, expected)]
    if isinstance(expected, float) and isinstance(value, (int, float)) \
            and not isinstance(value, bool) and expected == single(expected):
        return single(value)
    return value


# Where the kernel's figure came from: the machine's own, which
# tool/tests/test_kernel.py checks.
KERNEL_FIELDS = {"kernel_source", "kernel_reason", "clocksource"}


def assert_report(report, expected, build):
    assert KERNEL_FIELDS <= set(report), report
    report = {key: value for key, value in report.items()
              if key not in KERNEL_FIELDS}
    assert sorted(report) == sorted(expected)
    if build.windows and build.bits == "32":
        # The 32-bit tool works out its doubles (the median of an even
        # count, the spread) in the x87's wider registers: the last bit
        # may differ from Python's double arithmetic.
        expected = {key: pytest.approx(value, rel=1e-15)
                    if isinstance(value, float) and value != single(value)
                    else value for key, value in expected.items()}
    assert {key: read_back(report[key], expected[key])
            for key in report} == expected


def not_a_rate(value):
    return f"velkarin: ProcSpeedCalc returned {value}, not a clock rate\n"


NO_COUNTER = ("velkarin: no figure: no high-resolution counter on this "
              "machine, or a read of it failed\n")


def read_terminal(controller):
    """What a pty showed, up to its other end's closing."""
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    return shown.decode()


DELAY_S = 0.5
SCRIPT = "2400,2500,2445.414"


def interrupt(tool, arguments, signal_number, at_call=2, terminal=None):
    """Runs the tool until the call `at_call` has begun, signals it, and
    returns its status, output, error lines and the seconds it took to end
    after the signal. With `terminal` (a pty's two ends), standard error
    is the terminal, and what it showed is the error text."""
    env = tool.scripted_env(SCRIPT, VELKARIN_SCRIPTED_ANNOUNCE="1",
                            VELKARIN_SCRIPTED_DELAY_S=str(DELAY_S))
    process = subprocess.Popen(
        [tool.path, "--library", tool.build.scripted, *arguments],
        stdout=subprocess.PIPE,
        stderr=terminal[1] if terminal else subprocess.PIPE,
        text=True, env=env)
    awaited = f"scripted: call {at_call}"
    shown = ""
    try:
        # Raw reads, not readline(): communicate() reads the descriptor
        # itself, so text left in a reader's buffer would be lost when
        # several calls announce themselves at once.
        if terminal:
            os.close(terminal[1])
            source = terminal[0]
        else:
            source = process.stderr.fileno()
        while awaited not in shown:
            ready, _, _ = select.select([source], [], [], limit(30))
            assert ready, (f"no {awaited!r} within 30 s; the tool had "
                           f"printed {shown!r}")
            chunk = os.read(source, 4096)
            assert chunk, "the tool ended early"
            shown += chunk.decode()
        sent = time.monotonic()
        process.send_signal(signal_number)
        stdout, rest = process.communicate(timeout=limit(30))
        waited = time.monotonic() - sent
        if terminal:
            shown += read_terminal(terminal[0])
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    if terminal:
        return process.returncode, stdout, shown, waited
    return process.returncode, stdout, (shown + rest).splitlines(), waited


def read_metrics(text):
    """{name: value} of an exposition of one series a metric, checking
    that each sample follows its own # HELP and # TYPE gauge lines; a
    series' labels are read_labels'."""
    samples, helped, typed = {}, set(), set()
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, words = line[7:].split(" ", 1)
            assert words.strip(), line
            helped.add(name)
        elif line.startswith("# TYPE "):
            assert line.split()[3] == "gauge", line
            typed.add(line.split()[2])
        else:
            series, value = line.rsplit(" ", 1)
            name = series.split("{", 1)[0]
            assert name in helped and name in typed, line
            assert name not in samples, line
            samples[name] = float(value)
    return samples


def read_labels(text, name):
    """The labels of the one series of `name`, as {label: value}; label
    values of the tool's are words, with nothing escaped in them."""
    (labels,) = re.findall(rf"(?m)^{re.escape(name)}\{{(.*)\}} \S+$", text)
    return dict(re.findall(r'(\w+)="([^"\\]*)",?', labels))


def fake_kernel_log(folder, dmesg, journal):
    """A PATH whose dmesg and journalctl print the given text (None: fail
    as where the log is not readable), each leaving NAME.ran in `folder`
    when run."""
    for name, text in (("dmesg", dmesg), ("journalctl", journal)):
        with open(os.path.join(folder, name), "w", encoding="ascii") as f:
            f.write("#!/bin/sh\ntouch \"$0.ran\"\n")
            if text is None:
                f.write("echo 'not permitted' >&2\nexit 1\n")
            else:
                f.write("cat <<'EOF'\n" + text + "\nEOF\n")
        os.chmod(os.path.join(folder, name), 0o755)
    return folder + os.pathsep + os.environ["PATH"]
