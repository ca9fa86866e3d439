"""The kernel's own figure beside the library's: only the kernel's own
"tsc: " line of this boot, never a program found on PATH; where it came
from, or why there is none, in the JSON and in one info series."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from velkarin_harness.tool_process import (
    read_metrics, read_labels, fake_kernel_log)

linux = pytest.mark.linux

INFO = "velkarin_kernel_calibration_info"
REASONS = {"denied", "not_found", "timed_out", "too_large", "out_of_range"}
FORGED = "tsc: Refined TSC clocksource calibration: 9999.000 MHz"
FIGURE = re.compile(r"^tsc: (?:Refined TSC clocksource calibration|Detected)"
                    r" (\d+(?:\.\d+)?) MHz(?: |$)")


def kernels_own_figure():
    """The figure in /dev/kmsg, read here as the kernel documents its
    records ("priority,sequence,usec,flags;text"), facility 0 only: the
    refined figure, else the first detected one. None where the file is
    not readable or has neither."""
    try:
        file = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    refined, detected = None, None
    try:
        while refined is None:
            try:
                record = os.read(file, 16384).decode("utf-8", "replace")
            except BrokenPipeError:
                continue
            except BlockingIOError:
                break
            head, _, text = record.split("\n")[0].partition(";")
            if int(head.split(",")[0]) >> 3 != 0:
                continue
            match = FIGURE.match(text)
            if match and text.startswith("tsc: Refined"):
                refined = match[1]
            elif match and detected is None:
                detected = match[1]
    finally:
        os.close(file)
    figure = refined or detected
    return None if figure is None else round(float(figure) * 1e6)


def where_from(tool, *arguments, env=None):
    """The info series' labels and the kernel's figure of a --prometheus
    run, checked against the JSON of the same machine."""
    process = tool.scripted("2400", "--prometheus", *arguments, env=env)
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""
    metrics = read_metrics(process.stdout)
    assert metrics[INFO] == 1
    labels = read_labels(process.stdout, INFO)
    report = json.loads(tool.scripted("2400", "--json", env=env).stdout)
    assert {"source": report["kernel_source"],
            "reason": report["kernel_reason"],
            "clocksource": report["clocksource"]} == labels
    return labels, metrics.get("velkarin_kernel_tsc_hertz")


def test_where_the_kernels_figure_came_from(tool, build):
    labels, hertz = where_from(tool)
    assert set(labels) == {"source", "reason", "clocksource"}
    assert re.fullmatch(r"[a-z0-9_-]{1,32}", labels["clocksource"])
    if build.windows:
        assert labels == {"source": "none", "reason": "unsupported",
                          "clocksource": "unknown"}
    elif labels["source"] == "none":
        assert labels["reason"] in REASONS
        assert hertz is None
    else:
        assert labels["source"] in {"dmesg", "journal"}
        assert labels["reason"] == ""
        assert 1e6 <= hertz <= 1e11


@linux
def test_the_figure_is_the_kernels_own_line(tool):
    expected = kernels_own_figure()
    if expected is None:
        pytest.skip("/dev/kmsg is not readable here or has no tsc: line "
                    "(kernel.dmesg_restrict without CAP_SYSLOG)")
    labels, hertz = where_from(tool)
    assert (labels["source"], hertz) == ("dmesg", expected)


@linux
def test_a_planted_dmesg_or_journalctl_on_path_is_not_run(tool, folder):
    path = fake_kernel_log(folder, "[    0.000000] " + FORGED,
                           "Dec 31 00:00:00 host kernel: " + FORGED)
    labels, hertz = where_from(tool, env={"PATH": path})
    assert sorted(name for name in os.listdir(folder)
                  if name.endswith(".ran")) == []
    assert hertz != 9999e6
    assert labels == where_from(tool)[0]


@linux
def test_the_clocksource_is_the_kernels(tool):
    with open("/sys/devices/system/clocksource/clocksource0/"
              "current_clocksource", encoding="ascii") as file:
        name = file.read().strip()
    assert where_from(tool)[0]["clocksource"] == name


# ---- The journal's turn, in a private mount namespace: /dev/kmsg there
# ---- is no ring buffer, and /usr/bin/journalctl a script of the test's

NAMESPACE = """#!/bin/sh
mount --bind "$1" /dev/kmsg && mount --bind "$2" /usr/bin/journalctl &&
shift 2 && exec "$@"
"""


def entry(message, facility="0", transport="kernel"):
    """A journal entry as `journalctl -o export` prints it."""
    return (f"__CURSOR=s=1\nMESSAGE={message}\nSYSLOG_FACILITY={facility}\n"
            f"_TRANSPORT={transport}\n\n")


def journal_script(folder, body):
    """/usr/bin/journalctl's stand-in: it leaves `started` and runs `body`."""
    path = os.path.join(folder, "journalctl")
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"#!/bin/sh\ntouch {folder}/started\n{body}\n")
    os.chmod(path, 0o755)
    return path


def in_namespace(tool, folder, body, kmsg="file", arguments=("--prometheus",)):
    """The tool started in a mount namespace of its own, with /dev/kmsg
    a regular file ("file": unreadable as the kernel's) or /dev/null
    ("null": an empty log), and the journal's stand-in running `body`."""
    if os.geteuid() != 0:
        pytest.skip("a private mount namespace needs root")
    script = os.path.join(folder, "namespace")
    with open(script, "w", encoding="ascii") as file:
        file.write(NAMESPACE)
    os.chmod(script, 0o755)
    source = "/dev/null"
    if kmsg == "file":
        source = os.path.join(folder, "kmsg")
        with open(source, "w", encoding="ascii") as file:
            file.write("6,1,0,-;tsc: Detected 9999.000 MHz processor\n")
    return subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", script, source,
         journal_script(folder, body), tool.path, "--library",
         tool.build.scripted, *arguments],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=tool.scripted_env("2400"))


def finished(process):
    stdout, stderr = process.communicate(timeout=60)
    assert stderr == "", stderr
    return process.returncode, stdout


GOOD = "tsc: Detected 2400.000 MHz processor"
EXPORT = "printf '%s'"


@linux
@pytest.mark.parametrize("kmsg, body, source, reason, hertz", [
    ("file", EXPORT % (entry(FORGED, "1") + entry(FORGED, "0", "stdout") +
                       entry(GOOD)), "journal", "", 2400000000),
    ("null", EXPORT % entry(GOOD), "journal", "", 2400000000),
    ("file", "exit 1", "none", "denied", None),
    ("null", "exit 1", "none", "not_found", None),
    ("file", EXPORT % entry("tsc: Detected 0.000001 MHz processor"), "none",
     "out_of_range", None),
    ("file", EXPORT % entry("tsc: Detected inf MHz processor"), "none",
     "not_found", None),
    ("file", "exec yes 'MESSAGE=kernel noise'", "none", "too_large", None),
    ("file", "exec tr '\\0' x < /dev/zero", "none", "too_large", None),
    ("file", "sleep 10", "none", "timed_out", None),
], ids=["forged and real", "empty ring buffer", "denied", "not found",
        "tiny", "infinity", "endless", "one endless line", "silent"])
def test_the_journal_when_the_ring_buffer_gives_no_figure(
        tool, folder, kmsg, body, source, reason, hertz):
    status, stdout = finished(in_namespace(tool, folder, body, kmsg))
    assert status == 0
    labels = read_labels(stdout, INFO)
    assert (labels["source"], labels["reason"]) == (source, reason)
    assert read_metrics(stdout).get("velkarin_kernel_tsc_hertz") == hertz


@linux
@pytest.mark.parametrize("arguments", [("--prometheus",), ("--json",),
                                       ("-t", "2", "--json")])
def test_a_signal_during_the_read_ends_the_run(tool, folder, arguments):
    process = in_namespace(tool, folder, "sleep 10", arguments=arguments)
    started = os.path.join(folder, "started")
    for _ in range(200):
        if os.path.exists(started):
            break
        time.sleep(0.05)
    process.send_signal(signal.SIGTERM)
    status, stdout = finished(process)
    assert (status, stdout) == (tool.build.statuses["terminated"], "")
