"""velkarin-bench run as a user runs it: a process, its report, its exit
status. Over the scripted stand-in (the tool's, which answers at once with
VELKARIN_SCRIPTED_MHZ), the aims and the affinity count are checked in a
fraction of a second; tests marked `measuring` call the real library, a
second a call and a one-second reference."""

import math
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from velkarin_harness.commands import limit, run, stopped

# The benchmark is built for Linux alone.
pytestmark = pytest.mark.linux

# Where a tree has the benchmark.
BENCH = "built with VELKARIN_BUILD_BENCH, on in the presets' developer mode"
BUSY_THREAD = "velkarin-busy"
BUSY_ROW = r"\| \d+ other processors? busy \|"
# A terminal's width, which the report keeps to but where a path is longer.
COLUMNS = 100


@pytest.fixture(scope="session")
def bench(build):
    """bench(*arguments, prefix=, timeout=, ...): the finished run, its
    output and its errors apart."""
    program = build.optional("bench", BENCH)

    def finished(*arguments, prefix=(), timeout=120, **keywords):
        return run(*prefix, program, *arguments, check=False,
                   stderr=subprocess.PIPE, timeout=timeout, **keywords)
    return finished


@pytest.fixture(scope="session")
def scripted(build, bench):
    """scripted(*arguments, results=, prefix=, cwd=, library=): a quick run
    on the stand-in, every call of which returns `results`."""
    standin = build.scripted

    def quick(*arguments, results="1000", prefix=(), cwd=None, library=None):
        env = dict(os.environ, VELKARIN_SCRIPTED_MHZ=results)
        return bench("--library", library or standin,
                     "--reference-seconds", "0.1", *arguments, env=env,
                     prefix=prefix, cwd=cwd)
    return quick


def tables(report):
    """The report's tables, each a list of its lines."""
    found, table = [], []
    for line in report.splitlines() + [""]:
        if line.startswith("|"):
            table.append(line)
        elif table:
            found.append(table)
            table = []
    return found


def missed_aims(report):
    return [line for line in report.splitlines()
            if line.startswith("| ") and line.endswith("| **no** |")]


def taskset(cpus):
    return ["taskset", "-c", ",".join(str(cpu) for cpu in cpus)]


# ---- Usage: options and values refused before anything is loaded or
# ---- measured

@pytest.fixture(scope="module")
def not_a_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("usage") / "file"
    path.write_text("")
    return str(path)


@pytest.mark.parametrize("arguments, message", [
    (["-k"], r"-k: 1 required K missing"),
    # The number rules are the host kit's (tests/HostKitTest.cpp): here
    # only that each option has them, with its own range, and that their
    # message reaches the user.
    (["-k", "1001"], r"-k: '1001' is not a whole number in 1\.\.1000"),
    (["--reference-seconds", "0.09"],
     r"--reference-seconds: '0\.09' is not a decimal number in 0\.1\.\.600"),
    (["--csv"], r"--csv: 1 required DIR missing"),
    (["--csv", ""], r"--csv: the value is empty"),
    (["--csv", "{file}"], r"is not a directory"),
    (["--csv", "{file}/sub"], r"cannot make directory"),
    (["--library"], r"--library: 1 required PATH missing"),
    (["--library", ""], r"--library: the value is empty"),
    (["--load"], r"not expected: --load"),
    (["extra"], r"not expected: extra"),
])
def test_each_bad_option_or_value_is_a_usage_error(bench, not_a_dir,
                                                   arguments, message, build):
    arguments = [argument.format(file=not_a_dir) for argument in arguments]
    process = bench(*arguments, timeout=10)
    assert process.returncode == build.statuses["usage"], process.stderr
    assert process.stdout == ""
    lines = process.stderr.splitlines()
    assert re.search("^velkarin-bench: .*" + message, lines[0]), lines[0]
    assert lines[1][:21] == "Usage: velkarin-bench"
    assert lines[-1] == "Try 'velkarin-bench --help' for more."


def test_help_names_the_options_and_the_exit_statuses(bench, build):
    process = bench("--help", timeout=10)
    assert process.returncode == 0, process.stderr
    usage = bench("-k", timeout=10).stderr.splitlines()[1:-1]
    assert "\n".join(usage) + "\n" in process.stdout  # the same lines
    for text in ["-k K", "--no-load", "--csv DIR", "--reference-seconds S",
                 "--library PATH"]:
        assert text in process.stdout
    aim = build.statuses["aim_missed"]
    assert f"{aim}  the report was printed and an aim was missed" in \
        process.stdout
    assert set(re.findall(r"(?m)^ +(\d+)  \w", process.stdout)) == \
        {str(status) for status in build.bench_statuses.values()}


def test_help_keeps_within_80_columns(bench):
    helped = bench("--help", timeout=10).stdout
    assert [line for line in helped.splitlines() if len(line) > 80] == []


# ---- Failures: no report, the status of what failed, and a message
# ---- saying the measurement failed

def assert_failed(process, status, message):
    assert process.returncode == status, process.stderr
    assert process.stdout == ""
    assert re.search("velkarin-bench: measurement failed: " + message,
                     process.stderr), process.stderr


def test_missing_library(bench, build):
    assert_failed(bench("--library", "/nonexistent/libVelkarin.so.1",
                        timeout=10), build.statuses["cannot_load"],
                  "cannot load /nonexistent/libVelkarin.so.1")


def test_library_without_the_export(bench, build):
    assert_failed(bench("--library", build.no_export, timeout=10),
                  build.statuses["no_export"], "no ProcSpeedCalc in ")


def test_no_counter_is_not_a_figure(scripted, build):
    # The stand-in returns 0.0, the library's answer without a counter.
    assert_failed(scripted(results=""), build.statuses["no_figure"],
                  r"ProcSpeedCalc returned 0\.0: no high-resolution")


def test_a_report_that_cannot_be_written(bench, build):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    env = dict(os.environ, VELKARIN_SCRIPTED_MHZ="1000")
    with open("/dev/full", "w") as full:
        process = bench("--library", build.scripted, "-k", "1",
                        "--reference-seconds", "0.1", "--no-load",
                        stdout=full, env=env, timeout=60)
    assert process.returncode == build.statuses["failed"], process.stderr
    assert "measurement failed: cannot write the report: " in process.stderr


# ---- Scripted: runs on the stand-in, a fraction of a second each ----

def test_a_library_far_from_the_reference_misses_the_aims(scripted, build):
    process = scripted("-k", "3", "--no-load", results="1000")
    assert process.returncode == build.statuses["aim_missed"], process.stderr
    assert "| Idle | 3 | 1000.000000 |" in process.stdout
    missed = missed_aims(process.stdout)
    assert any(line.startswith("| Every result within 1 float step of the "
                               "reference, idle") for line in missed), \
        process.stdout
    assert any(line.startswith("| Every concurrent result")
               for line in missed), process.stdout
    assert re.search(r"\n\d of 5 aims missed\.\n", process.stdout)


def test_the_farthest_result_counts_in_float_steps(scripted, build):
    # The stand-in cycles through its script: 1024 MHz, then 2048 MHz, whose
    # float steps are 2^-13 and 2^-12 MHz. The reference is the machine's,
    # somewhere else; the worst step count is the farther result's, at the
    # reference's step.
    process = scripted("-k", "2", "--no-load", results="1024,2048")
    assert process.returncode == build.statuses["aim_missed"], process.stderr
    reference = float(re.search(r"\| Reference, 0\.1 s \| ([\d.]+) \|",
                                process.stdout).group(1))
    step = 2.0 ** (math.floor(math.log2(reference)) - 23)
    worst = max(abs(1024 - reference), abs(2048 - reference)) / step
    # The errors table's idle row: median, spread, worst, worst in steps.
    idle = next(line for line in process.stdout.splitlines()
                if line.startswith("| Idle | ") and line.count("|") == 7)
    assert float(idle.split(" | ")[4]) == pytest.approx(worst, abs=0.1), idle


def test_no_load_leaves_the_load_aims_unmeasured(scripted):
    process = scripted("-k", "1", "--no-load")
    assert "busy threads: none (`--no-load`)" in process.stdout
    assert not re.search(BUSY_ROW, process.stdout)
    assert "busy threads on" not in process.stdout
    assert process.stdout.count("not measured (`--no-load`)") == 2


def test_nothing_is_written_without_csv(scripted, tmp_path, build):
    process = scripted("-k", "1", "--no-load", cwd=tmp_path)
    assert process.returncode == build.statuses["aim_missed"], process.stderr
    assert os.listdir(tmp_path) == []


# One noun a count, singular for 1 alone, in the report and in the progress
# lines.
@pytest.mark.parametrize("processors, calls, rows, progress", [
    (1, 1, ["| 1 call at once | 1 |",
            "| 0 other processors busy | 1 |",
            "| 2 busy threads on 1 processor | 1 |",
            "| 1 call at once, the whole (wall) |"],
     ["1 call, idle", "1 call, 0 other processors busy",
      "1 call, 2 busy threads", "1 call at once"]),
    (2, 2, ["| 2 calls at once | 2 |",
            "| 1 other processor busy | 2 |",
            "| 4 busy threads on 2 processors | 2 |",
            "| 2 calls at once, the whole (wall) |"],
     ["2 calls, idle", "2 calls, 1 other processor busy",
      "2 calls, 4 busy threads", "2 calls at once"]),
], ids=["1 processor", "2 processors"])
def test_processors_are_counted_from_the_affinity_mask(
        scripted, require, processors, calls, rows, progress, build):
    require("taskset", "pins the run to some processors")
    available = sorted(os.sched_getaffinity(0))
    if processors > len(available):
        pytest.skip(f"{len(available)} processor(s) in this affinity mask")
    process = scripted("-k", str(calls),
                       prefix=taskset(available[:processors]))
    assert process.returncode == build.statuses["aim_missed"], process.stderr
    assert (f"\n- Usable processors (affinity mask): {processors}\n"
            in process.stdout)
    for row in rows:
        assert row in process.stdout
    for line in progress:
        assert f"velkarin-bench: {line}\n" in process.stderr
    assert re.search(r"\n\d of 5 aims missed\.\n", process.stdout)


def test_report_fits_a_terminal_but_for_a_long_path(scripted, build,
                                                    tmp_path):
    # The stand-in under a folder name longer than the terminal: its path,
    # which no line break may split, is the one line over.
    deep = tmp_path / ("a-folder-" + "x" * COLUMNS)
    deep.mkdir()
    library = shutil.copy(build.scripted, deep)
    process = scripted("-k", "2", library=library)
    assert process.returncode == build.statuses["aim_missed"], process.stderr
    wide = [line for line in process.stdout.splitlines()
            if len(line) > COLUMNS]
    assert wide == [f"- Library: `{library}`"]
    # Every table whole: each row has its header's columns.
    found = tables(process.stdout)
    assert len(found) >= 6, process.stdout
    for table in found:
        assert re.search(r"^\|(-+:?\|)+$", table[1]), table[0]
        for line in table:
            assert line.count("|") == table[0].count("|"), (table[0], line)


# ---- Measuring: the real library, one call a row and a one-second
# ---- reference

class Watched:
    """A run whose threads' names are sampled every few milliseconds from
    /proc/PID/task/*/comm while it lasts."""

    def __init__(self, program, *arguments, prefix=()):
        self.names = set()
        self.process = subprocess.Popen(
            [*prefix, program, *arguments], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        watcher = threading.Thread(target=self._watch)
        watcher.start()
        try:
            self.stdout, self.stderr = self.process.communicate(
                timeout=limit(100))
        except subprocess.TimeoutExpired as expired:
            # Ended here, or the watcher would wait on it for ever.
            self.process.kill()
            expired.stdout, expired.stderr = self.process.communicate()
            raise stopped(expired) from None
        finally:
            watcher.join()
        self.returncode = self.process.returncode

    def _watch(self):
        tasks = f"/proc/{self.process.pid}/task"
        while self.process.poll() is None:
            try:
                for tid in os.listdir(tasks):
                    with open(f"{tasks}/{tid}/comm") as comm:
                        self.names.add(comm.read().strip())
            except OSError:
                pass  # a thread, or the process, ended meanwhile
            time.sleep(0.005)


@pytest.fixture
def watched(build, require):
    """watched(*arguments): the benchmark's finished run, watched, on two
    processors where taskset can say so: fewer threads to watch, and the
    same run on any machine."""
    available = sorted(os.sched_getaffinity(0))
    require("taskset", "pins the benchmark to two processors")
    prefix = taskset(available[:2])
    program = build.optional("bench", BENCH)
    return lambda *arguments: Watched(program, *arguments, prefix=prefix)


def assert_report(watched, statuses):
    # Printed either way; aim_missed exactly when an aim says no.
    assert watched.returncode in (statuses["ok"], statuses["aim_missed"]), \
        watched.stderr
    assert (watched.returncode == statuses["aim_missed"]) == \
        bool(missed_aims(watched.stdout)), watched.stdout
    assert "| Idle | 1 |" in watched.stdout
    assert re.search(r"(?m)^- Clocksource: `[\w-]+`$", watched.stdout)
    # In prose, wrapped.
    assert ("agreement with the operating system's raw clock"
            in " ".join(watched.stdout.split()))


@pytest.mark.measuring
def test_with_load_busy_threads_run_and_csv_is_written(watched, build,
                                                      tmp_path, require):
    require("gnuplot", "draws uptime.png")
    run = watched("-k", "1", "--reference-seconds", "1", "--csv",
                  str(tmp_path))
    assert_report(run, build.statuses)
    assert BUSY_THREAD in run.names
    assert re.search(BUSY_ROW + r" 1 \|", run.stdout)
    rows = [line.split(",")[0] for line in
            (tmp_path / "calls.csv").read_text().splitlines()]
    assert rows[0] == "row"
    for row in ["idle", "busy", "oversubscribed", "at_once"]:
        assert row in rows
    lines = (tmp_path / "uptime.csv").read_text().splitlines()
    assert len(lines) == 7  # header and six rows
    assert lines[6].startswith("62,")
    assert (tmp_path / "uptime.png").read_bytes()[:8] == \
        b"\x89PNG\r\n\x1a\n"


@pytest.mark.measuring
def test_no_load_starts_no_busy_thread(watched, build):
    run = watched("-k", "1", "--reference-seconds", "1", "--no-load")
    assert_report(run, build.statuses)
    assert BUSY_THREAD not in run.names
    assert len(run.names) > 0  # the watch saw the run
    assert "busy threads: none (`--no-load`)" in run.stdout
    assert not re.search(BUSY_ROW, run.stdout)
    assert "busy threads on" not in run.stdout
