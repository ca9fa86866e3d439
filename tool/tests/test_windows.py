"""The Windows tool under Wine: Ctrl+C in the middle of a run, and what
--output does with Windows' paths and readers."""

import json
import os
import re
import select
import signal
import subprocess
import time

import pytest

from velkarin_harness import binaries, commands, wine
from velkarin_harness.commands import limit
from velkarin_harness.tool_process import DELAY_S, SCRIPT

windows = pytest.mark.windows


# ---- Interrupting on Windows, under Wine: Ctrl+C reaches the program's
# ---- console handler as SIGINT sent to the program's own process (not
# ---- to wine's starter). Wine's default handler would end it with 0.


def wine_program(pattern):
    """The PID of the Windows program whose command line holds `pattern`."""
    found = commands.run("pgrep", "-f", pattern, check=False).stdout
    pids = [int(pid) for pid in found.split()]
    own = [pid for pid in pids if "velkarin.exe" in
           open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0]
           .decode(errors="replace").lower()]
    return own[0] if len(own) == 1 else None


def interrupt_under_wine(tool, folder, arguments, events):
    """Runs a copy of the tool under wine over a copy of the scripted
    stand-in, both in `folder` (so that its command line is this test's
    own), sends `events` Ctrl+C 0.2 s apart once call 2 has begun, and
    returns the status, standard output and the tool's error lines."""
    prefix = wine.of_tree(tool.build)
    if prefix is None:
        pytest.skip("not run through run-under-wine")
    prefix.start()
    program = tool.copy(folder, beside=[tool.build.scripted])
    stand_in = os.path.join(folder, os.path.basename(tool.build.scripted))
    env = prefix.environment(tool.scripted_env(
        SCRIPT, VELKARIN_SCRIPTED_ANNOUNCE="1",
        VELKARIN_SCRIPTED_DELAY_S=str(DELAY_S)))
    windows_stand_in = binaries.windows_path(stand_in)
    process = subprocess.Popen(
        ["wine", program, "--library", windows_stand_in, *arguments],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    shown = b""
    try:
        while b"scripted: call 2" not in shown:
            ready, _, _ = select.select([process.stderr], [], [], limit(30))
            assert ready, f"no call 2 within 30 s; stderr had {shown!r}"
            chunk = os.read(process.stderr.fileno(), 4096)
            assert chunk, f"the tool ended early: {shown!r}"
            shown += chunk
        pid = wine_program(re.escape(os.path.basename(folder)) +
                           ".*velkarin.exe|velkarin.exe.*" +
                           re.escape(os.path.basename(folder)))
        assert pid, "the tool's own process was not found"
        for k in range(events):
            if k:
                time.sleep(0.2)
            os.kill(pid, signal.SIGINT)
        stdout, rest = process.communicate(timeout=limit(30))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    process.stderr = (shown + rest).decode(errors="replace")
    return (process.returncode, stdout.decode().replace("\r\n", "\n"),
            tool.errors(process))


# One Ctrl+C: the call in progress ends, and the results so far come with
# their summary. Two: the tool ends at once, with the same status; what
# was printed stays, and a JSON object, written at the end, is not there.
@windows
@pytest.mark.parametrize("events, json_output, expected", [
    (1, False, ["2400.000 MHz", "2500.000 MHz",
                "count    2 of 5 (interrupted)"]),
    (1, True, "object"),
    (2, False, ["2400.000 MHz"]),
    (2, True, ""),
])
def test_ctrl_c_on_windows_ends_as_interrupted(tool, folder, events,
                                               json_output, expected):
    arguments = ["-n", "5"] + (["--json"] if json_output else [])
    status, stdout, stderr = interrupt_under_wine(tool, folder, arguments,
                                                  events)
    assert status == tool.build.statuses["interrupted"], (stdout, stderr)
    if expected == "object":
        report = json.loads(stdout)
        assert (report["count"], report["interrupted"]) == (2, True)
    elif isinstance(expected, list):
        assert stdout.splitlines()[:len(expected)] == expected
        if events == 2:
            # The second call never finished: no result, no summary.
            assert stdout.splitlines() == expected, stdout
    else:
        assert stdout == expected


# ---- --output on Windows: what Ctrl+C leaves, long folders, readers ----

@windows
@pytest.mark.parametrize("events, status", [(1, "interrupted"),
                                            (2, "interrupted")])
def test_ctrl_c_leaves_no_temporary_file(tool, folder, events, status):
    out = os.path.join(folder, "out")
    os.mkdir(out)
    target = os.path.join(out, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    code, _, errors = interrupt_under_wine(
        tool, folder, ["-n", "5", "--prometheus", "-o",
                       binaries.windows_path(target)], events)
    assert code == tool.build.statuses[status], errors
    assert os.listdir(out) == ["velkarin.prom"]
    with open(target, encoding="ascii") as kept:
        assert kept.read() == "old\n"


@windows
def test_a_folder_beyond_260_characters(tool, folder):
    # As Windows names it: Z:\...\, 264 characters before the file's name.
    deep = folder
    while len(binaries.windows_path(deep)) < 264 - 1:
        deep = os.path.join(deep, "d" * min(
            100, 264 - 2 - len(binaries.windows_path(deep))))
    os.makedirs(deep)
    assert len(binaries.windows_path(deep) + "\\") == 264
    target = os.path.join(deep, "velkarin.prom")
    process = tool.scripted("2400", "--prometheus", "-o",
                            binaries.windows_path(target))
    assert process.returncode == 0, process.stderr
    with open(target, encoding="ascii") as new:
        assert "velkarin_tsc_hertz 2.4e+09" in new.read()
    assert os.listdir(deep) == ["velkarin.prom"]


@windows
def test_a_device_is_refused_before_measuring(tool, folder):
    process = tool.scripted("2400", "-o", "NUL", cwd=folder,
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    assert tool.errors(process) == [
        "velkarin: write error: cannot replace NUL: a device, not a regular "
        "file"]
    assert os.listdir(folder) == []


def held_while_replaced(tool, folder, hold_ms):
    """A run with -o over a file that another Windows program holds open
    for `hold_ms` without sharing its deletion, as a collector reading it
    may: the run, the seconds it took and the file's text after."""
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    # Under wine itself: run-under-wine would hold "held" back until the
    # holder ends.
    prefix = wine.of_tree(tool.build)
    if prefix is None:
        pytest.skip("not run through run-under-wine")
    prefix.start()
    holder = subprocess.Popen(
        ["wine", tool.build.hold_open, binaries.windows_path(target),
         str(hold_ms)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        env=prefix.environment())
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        process = tool.scripted("2400", "--prometheus", "-o",
                                binaries.windows_path(target))
        took = time.monotonic() - started
        holder.communicate(timeout=limit(30))
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.communicate()
    with open(target, encoding="ascii") as after:
        return process, took, after.read()


@windows
def test_a_replace_waits_for_a_reader(tool, folder):
    process, took, text = held_while_replaced(tool, folder, 1500)
    assert process.returncode == 0, process.stderr
    assert "velkarin_tsc_hertz 2.4e+09" in text
    # It waited for the reader, not for the whole bound.
    assert 0.5 < took < 5
    assert os.listdir(folder) == ["velkarin.prom"]


@windows
def test_a_reader_that_keeps_the_file_is_a_clear_error(tool, folder):
    process, took, text = held_while_replaced(tool, folder, 9000)
    assert process.returncode == tool.build.statuses["failed"]
    target = binaries.windows_path(os.path.join(folder, "velkarin.prom"))
    assert tool.errors(process) == [
        f"velkarin: write error: cannot replace {target}: Access denied "
        "(error 5); still so after 5 s of retrying (another program may "
        "hold it open)"]
    assert took >= 5
    assert text == "old\n"
    assert os.listdir(folder) == ["velkarin.prom"]
