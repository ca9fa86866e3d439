"""The Windows tool under Wine: Ctrl+C in the middle of a run."""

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
