"""Where the tool's output goes: standard output that cannot be written,
and --output, a file replaced whole, never seen in part."""

import os
import re
import signal
import subprocess

import pytest

from velkarin_harness import commands, wine
from velkarin_harness.commands import limit
from velkarin_harness.tool_process import interrupt, read_metrics

linux = pytest.mark.linux


@pytest.fixture
def closed_pipe():
    """The writing end of a pipe whose reader has gone."""
    reader, writer = os.pipe()
    os.close(reader)
    yield writer
    os.close(writer)


# ---- Output: standard output that cannot be written, reported ----

def run_closed(tool, *arguments, env=None):
    """The tool run with its standard output closed."""
    return commands.run("sh", "-c", 'exec "$@" >&-', "sh", tool.path,
                        *arguments, check=False, stderr=subprocess.PIPE,
                        env=env, timeout=60)


@linux
@pytest.mark.parametrize("output, message, arguments", [
    ("/dev/full", "No space left on device", []),
    ("/dev/full", "No space left on device", ["--json"]),
    ("/dev/full", "No space left on device", ["-n", "3"]),
    ("/dev/full", "No space left on device", ["-t", "2"]),
    ("/dev/full", "No space left on device", ["--help"]),
    ("/dev/full", "No space left on device", ["--version"]),
    ("closed", "Bad file descriptor", []),
    ("closed", "Bad file descriptor", ["--help"]),
    ("closed", "Bad file descriptor", ["-n", "3"]),
])
def test_a_full_device_or_a_closed_output_is_a_write_error(
        tool, build, output, message, arguments):
    env = tool.scripted_env("2400")
    arguments = ["--library", build.scripted, *arguments]
    if output == "closed":
        process = run_closed(tool, *arguments, env=env)
    else:
        with open(output, "w") as stdout:
            process = tool.run(*arguments, env=env, stdout=stdout)
    assert process.returncode == tool.build.statuses["failed"], process.stderr
    assert process.stderr == f"velkarin: write error: {message}\n"


def run_into(tool, closed_pipe, *arguments, env):
    """The tool writing into a pipe whose reader has gone, where that does
    not end it: on Linux with SIGPIPE ignored, as it is here; on Windows
    under wine itself, since run-under-wine gathers the program's output in
    a file before printing it."""
    if not tool.windows:
        return tool.run(*arguments, env=env, stdout=closed_pipe,
                        restore_signals=False)
    prefix = wine.of_tree(tool.build)
    if prefix is None:
        pytest.skip("not run through run-under-wine")
    # The prefix and its server are started first, through the emulator, so
    # that no Wine process started now holds the pipes open.
    return prefix.run(tool.path, *arguments, stdout=closed_pipe, env=env,
                      encoding="utf-8", errors="replace", timeout=60)


@pytest.mark.parametrize("arguments", [
    [], ["--json"], ["-n", "2"], ["-t", "2"], ["--help"]])
def test_a_closed_pipe_is_a_broken_pipe(tool, build, closed_pipe, arguments):
    process = run_into(tool, closed_pipe, "--library", build.scripted,
                       *arguments, env=tool.scripted_env("2400"))
    assert process.returncode == tool.build.statuses["failed"], process.stderr
    assert tool.stderr(process) == "velkarin: write error: Broken pipe\n"


@linux
def test_sigpipe_ends_a_pipelines_writer_quietly(tool, closed_pipe):
    # As for any writer in "velkarin -n 60 | head -n 1".
    process = tool.scripted("2400", "-n", "3", stdout=closed_pipe)
    assert process.returncode == -signal.SIGPIPE
    assert process.stderr == ""


@linux
def test_a_usage_error_is_one_whatever_the_output(tool):
    process = run_closed(tool, "-n", "0")
    assert process.returncode == tool.build.statuses["usage"], process.stderr


@linux
def test_a_sequence_stops_at_the_first_lost_result(tool):
    with open("/dev/full", "w") as stdout:
        process = tool.scripted("2400", "-n", "5", stdout=stdout,
                                env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    assert process.stderr.splitlines() == [
        "scripted: call 1",
        "velkarin: write error: No space left on device"]


# ---- --output: a file replaced whole, never seen in part ----

def output_argument(tool, path):
    return tool.windows_path(path) if tool.windows else path


@pytest.mark.parametrize("arguments, expected", [
    (["-n", "2"], ["2400.000 MHz", "2500.000 MHz", "count    2"]),
    (["--json"], ['{"count": 1, "results_mhz": [2400]']),
    (["--prometheus"], ["# HELP velkarin_tsc_hertz"]),
])
def test_output_goes_to_the_file_alone(tool, folder, arguments, expected):
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    old_inode = os.stat(target).st_ino
    process = tool.scripted("2400,2500", *arguments, "-o",
                            output_argument(tool, target),
                            preexec_fn=lambda: os.umask(0o077))
    assert process.returncode == 0, process.stderr
    assert process.stdout == ""
    with open(target, encoding="utf-8", newline="") as new:
        text = new.read()
    for start in expected:
        assert start in text
    assert "\r" not in text
    # Renamed over the old one, not written into it; readable by all.
    assert os.stat(target).st_ino != old_inode
    if not tool.windows:
        assert os.stat(target).st_mode & 0o777 == 0o644
    assert os.listdir(folder) == ["velkarin.prom"]


def test_no_part_of_the_new_file_is_seen_while_the_run_lasts(tool, folder):
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    env = tool.scripted_env("2400", VELKARIN_SCRIPTED_ANNOUNCE="1",
                            VELKARIN_SCRIPTED_DELAY_S="0.5")
    process = subprocess.Popen(
        tool.build.command(tool.path, "--library", tool.build.scripted,
                           "-n", "3", "--prometheus", "-o",
                           output_argument(tool, target)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        seen = ""
        while "scripted: call 2" not in seen:
            line = process.stderr.readline()
            assert line, f"the tool ended early: {seen}"
            seen += line
        # Mid-run: the old file whole, the new one under a name a reader
        # of *.prom files passes over.
        with open(target, encoding="ascii") as old:
            assert old.read() == "old\n"
        others = [name for name in os.listdir(folder)
                  if name != "velkarin.prom"]
        assert len(others) == 1, others
        assert not others[0].endswith(".prom")
        process.communicate(timeout=limit(30))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0
    with open(target, encoding="ascii") as new:
        assert read_metrics(new.read())["velkarin_tsc_measurements"] == 3
    assert os.listdir(folder) == ["velkarin.prom"]


def no_file_set_over(limit_bytes):
    """For preexec_fn: files of more than `limit_bytes` cannot be written,
    and a write past it fails (EFBIG) instead of raising SIGXFSZ."""
    def apply():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
    return apply


def replaced_as(tool, folder, *arguments, results="2400", **keywords):
    """The tool run with -o into `folder`'s velkarin.prom, which holds
    "old" before: the run, the file's text after, and the folder's other
    files."""
    target = os.path.join(folder, "velkarin.prom")
    if not os.path.isdir(target):
        with open(target, "w", encoding="ascii") as old:
            old.write("old\n")
    process = tool.scripted(results, *arguments, "-o",
                            output_argument(tool, target), **keywords)
    text = None
    if os.path.isfile(target):
        with open(target, encoding="utf-8") as after:
            text = after.read()
    return process, text, sorted(set(os.listdir(folder)) - {"velkarin.prom"})


def test_a_file_that_cannot_be_replaced_is_a_write_error(tool, folder):
    # A folder in its place: the rename fails once the text is written.
    os.mkdir(os.path.join(folder, "velkarin.prom"))
    process, _, others = replaced_as(tool, folder, "--prometheus")
    assert process.returncode == tool.build.statuses["failed"]
    assert process.stdout == ""
    errors = tool.errors(process)
    assert len(errors) == 1, errors
    assert errors[0].startswith("velkarin: write error: cannot replace ")
    assert os.path.isdir(os.path.join(folder, "velkarin.prom"))
    assert others == []


def test_a_failed_write_keeps_the_old_file(tool, folder):
    process, text, others = replaced_as(tool, folder, "--prometheus",
                                        preexec_fn=no_file_set_over(100))
    assert process.returncode == tool.build.statuses["failed"]
    if tool.windows:
        assert re.fullmatch(r"velkarin: write error: cannot write .*"
                            r"\\vlk\w+\.tmp: .*", "\n".join(
                                tool.errors(process))), process.stderr
    else:
        assert re.fullmatch(r"velkarin: write error: cannot write \S+/"
                            r"\.velkarin\.prom\.\w{6}: File too large\n",
                            process.stderr), process.stderr
    assert text == "old\n"
    assert others == []


def test_a_folder_that_is_not_there_fails_before_measuring(tool, folder):
    missing = os.path.join(folder, "missing", "velkarin.prom")
    process = tool.scripted("2400", "--prometheus", "-o",
                            output_argument(tool, missing),
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    errors = tool.errors(process)
    # Not a call made.
    assert len(errors) == 1, errors
    assert errors[0].startswith("velkarin: write error: cannot make a file "
                                "in ")
    if not tool.windows:
        assert errors[0].endswith(": No such file or directory")
    assert os.listdir(folder) == []


@pytest.mark.parametrize("arguments, results, status, kept", [
    # An error before any result: nothing to write, the old file stays.
    ([], "0", "no_figure", True),
    (["--json"], "nan", "no_figure", True),
    # The metrics say there is no figure: the collector must see it.
    (["--prometheus"], "0", "no_figure", False),
    (["--version"], "2400", "ok", False),
])
def test_what_a_failed_run_leaves(tool, folder, arguments, results, status,
                                  kept):
    process, text, others = replaced_as(tool, folder, *arguments,
                                        results=results)
    assert process.returncode == tool.build.statuses[status], process.stderr
    assert (text == "old\n") == kept, text
    assert others == []


@linux
def test_a_signal_keeps_the_last_metrics(tool, folder):
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    status, stdout, _, _ = interrupt(
        tool, ["-n", "5", "--prometheus", "-o", target], signal.SIGINT)
    assert status == tool.build.statuses["interrupted"]
    with open(target, encoding="ascii") as after:
        assert after.read() == "old\n"
    assert os.listdir(folder) == ["velkarin.prom"]
