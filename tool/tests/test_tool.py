"""The velkarin tool run as a user runs it: a process, its output, its exit
status. Classes are run by name from ctest, so the one-second measurements
can run on their own and the rest alongside other tests.

  test_tool.py --tool PATH [--library LIB] [--scripted LIB] [--no-export LIB]
               [--completion FILE] [--manual FILE] [--emulator-arg ARG]...
               [--sanitized] [unittest arguments]
"""

import argparse
import contextlib
import gzip
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "support"))
import binaries  # noqa: E402
from binaries import single  # noqa: E402
import commands  # noqa: E402
from commands import limit  # noqa: E402

ARGS = None

RESULT = re.compile(r"^\d+\.\d{3} MHz$")
STATUS_OK, STATUS_USAGE, STATUS_CANNOT_LOAD, STATUS_NO_EXPORT = 0, 2, 3, 4
STATUS_NO_COUNTER = 5
STATUS_FAILED = 1
USAGE_LINE = "Usage: velkarin [-n N | -t N] [--json] [--library PATH]"
VERSION_LINE = r"^velkarin \d+\.\d+\.\d+$"

# Help wins over every other error on the command line, wherever it is.
HELP_AND_ERRORS = [
    ["-h", "-n", "0"],
    ["-n", "0", "-h"],
    ["--help", "--bogus"],
    ["--bogus", "--help"],
    ["-n", "2", "-t", "2", "--help"],
    ["-t", "x", "--help"],
    ["--library", "", "-h"],
    ["--json=maybe", "-h"],
    ["-h", "-n"],
    ["--version", "--library", "/nonexistent", "--help"],
]


def run(*arguments, env=None, cwd=None, tool=None, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, **keywords):
    return commands.run(*ARGS.emulator_arg, tool or ARGS.tool, *arguments,
                        check=False, stdout=stdout, stderr=stderr,
                        encoding="utf-8", errors="replace", env=env, cwd=cwd,
                        timeout=120, **keywords)


def run_closed(*arguments, env=None):
    """The tool run with its standard output closed."""
    return commands.run("sh", "-c", 'exec "$@" >&-', "sh", ARGS.tool,
                        *arguments, check=False,
                        stderr=subprocess.PIPE, env=env, timeout=60)


@contextlib.contextmanager
def closed_pipe():
    """The writing end of a pipe whose reader has gone."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        yield writer
    finally:
        os.close(writer)


def loaded_path(path):
    """A library's path as the Linux tool reports it: the folder made
    canonical, the file's own name kept."""
    return os.path.join(os.path.realpath(os.path.dirname(path)),
                        os.path.basename(path))


def run_alone(*arguments, beside=(), env=None, cwd=None):
    """The tool copied into a folder of its own, with the files `beside`,
    run without the loader's path."""
    with tempfile.TemporaryDirectory() as directory:
        tool = shutil.copy(ARGS.tool, directory)
        for path in beside:
            shutil.copy(path, directory)
        env = dict(env or os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        return run(*arguments, env=env, cwd=cwd, tool=tool)


def scripted_env(results, **settings):
    return dict(os.environ, VELKARIN_SCRIPTED_MHZ=results, **settings)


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


def assert_report(test, report, expected):
    test.assertEqual(sorted(report), sorted(expected))
    test.assertEqual({key: read_back(report[key], expected[key])
                      for key in report}, expected)


def not_a_rate(value):
    return f"velkarin: ProcSpeedCalc returned {value}, not a clock rate\n"


def error_lines(process):
    # Wine may add lines of its own; the tool's begin with its name.
    return [line for line in process.stderr.splitlines()
            if line.startswith("velkarin: ")]


class Usage(unittest.TestCase):
    """Options and values the tool refuses, before loading anything."""

    CASES = [
        (["-n", "0"], r"--count: '0' is not a whole number in 1\.\.3600"),
        (["-n", "-3"], r"--count: '-3' is not a whole number"),
        (["-n", "x"], r"--count: 'x' is not a whole number"),
        (["-n", "3x"], r"--count: '3x' is not a whole number"),
        (["-n", "0x10"], r"--count: '0x10' is not a whole number"),
        (["-n", " 5"], r"--count: ' 5' is not a whole number"),
        (["-n", "+5"], r"--count: '\+5' is not a whole number"),
        (["-n", "3601"], r"--count: '3601' is not a whole number"),
        (["-n", "99999999999999999999"], r"--count: '9+' is not a whole"),
        (["-n"], r"--count: 1 required N missing"),
        (["-t", "0"], r"--threads: '0' is not a whole number in 1\.\.256"),
        (["-t", "257"], r"--threads: '257' is not a whole number"),
        (["-t", "100000"], r"--threads: '100000' is not a whole number"),
        (["-n", "2", "-t", "2"], r"excludes"),
        (["-n", "2", "-n", "3"], r"--count"),
        (["--library", ""], r"--library: the path is empty"),
        (["--bogus"], r"not expected: --bogus"),
        (["extra"], r"not expected: extra"),
    ]

    def test_each_bad_option_or_value_is_a_usage_error(self):
        for arguments, message in self.CASES:
            with self.subTest(arguments=arguments):
                process = run(*arguments)
                self.assertEqual(process.returncode, STATUS_USAGE,
                                 process.stderr)
                self.assertEqual(process.stdout, "")
                lines = process.stderr.splitlines()
                self.assertRegex(lines[0], "^velkarin: .*" + message)
                self.assertIn(USAGE_LINE, lines)

    def test_help_lists_the_options_and_exit_statuses(self):
        process = run("--help")
        self.assertEqual(process.returncode, 0, process.stderr)
        for option in ("-n,--count", "-t,--threads", "--json", "--library",
                       "--version"):
            self.assertIn(option, process.stdout)
        for status in (0, 1, 2, 3, 4, 5, 130, 143):
            self.assertRegex(process.stdout, rf"(?m)^ +{status}  \w")
        self.assertIn("SIGTERM", process.stdout)
        # The usage line an error prints, not one of the parser's own.
        self.assertIn(USAGE_LINE, process.stdout.splitlines())
        self.assertNotIn("[OPTIONS]", process.stdout)

    def test_help_says_what_excludes_what_in_its_own_words(self):
        process = run("--help")
        for internal in ("Excludes", "Needs", "REQUIRED"):
            self.assertNotIn(internal, process.stdout)
        self.assertRegex(process.stdout,
                         r"(?m)^  -n,--count N +.*not with -t$")
        self.assertRegex(process.stdout,
                         r"(?m)^  -t,--threads N +.*not with -n$")

    def test_help_wins_over_other_errors(self):
        helped = run("--help").stdout
        for arguments in HELP_AND_ERRORS:
            with self.subTest(arguments=arguments):
                process = run(*arguments)
                self.assertEqual(process.returncode, STATUS_OK,
                                 process.stderr)
                self.assertEqual(process.stderr, "")
                self.assertEqual(process.stdout, helped)


class Loading(unittest.TestCase):
    """A library that is missing, broken or without the export."""

    def test_missing_file_names_the_path_and_the_loaders_message(self):
        path = "/nonexistent/libVelkarin.so.1"
        process = run("--library", path)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertEqual(process.stdout, "")
        self.assertEqual(process.stderr.splitlines(), [
            f"velkarin: cannot load {path}: {path}: cannot open shared "
            "object file: No such file or directory"])

    def test_a_relative_path_is_reported_as_the_absolute_one_tried(self):
        with tempfile.TemporaryDirectory() as directory:
            current = os.path.realpath(directory)
            os.mkdir(os.path.join(current, "sub"))
            for typed, tried in [
                    ("missing.so", "missing.so"),
                    ("./missing.so", "missing.so"),
                    ("sub/./missing.so", "sub/missing.so"),
                    # ".." is the loader's to follow: "sub" could be a link.
                    ("sub/../missing.so", "sub/../missing.so")]:
                with self.subTest(typed=typed):
                    process = run("--library", typed, cwd=current)
                    self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
                    path = os.path.join(current, tried)
                    self.assertEqual(process.stderr.splitlines(), [
                        f"velkarin: cannot load {path}: {path}: cannot open "
                        "shared object file: No such file or directory"])

    def test_a_file_that_is_not_a_library(self):
        with tempfile.NamedTemporaryFile("w", suffix=".so") as file:
            file.write("not a shared object\n")
            file.flush()
            process = run("--library", file.name)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertRegex(process.stderr,
                         rf"^velkarin: cannot load {re.escape(file.name)}: "
                         r".*(invalid ELF header|file too short)\n$")

    def test_no_library_beside_the_tool_or_on_the_loaders_path(self):
        process = run_alone()
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertRegex(process.stderr,
                         r"^velkarin: cannot load libVelkarin\.so\.1 \(beside "
                         r"velkarin, then on the loader's path\): "
                         r"libVelkarin\.so\.1: cannot open shared object "
                         r"file: No such file or directory\n$")

    def test_a_library_planted_in_the_current_directory_is_not_loaded(self):
        with tempfile.TemporaryDirectory() as current:
            shutil.copy(ARGS.scripted,
                        os.path.join(current, "libVelkarin.so.1"))
            process = run_alone(env=scripted_env("4242"), cwd=current)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD,
                         process.stdout)
        self.assertEqual(process.stdout, "")

    def test_library_without_the_export(self):
        process = run("--library", ARGS.no_export)
        self.assertEqual(process.returncode, STATUS_NO_EXPORT)
        self.assertEqual(process.stdout, "")
        self.assertRegex(process.stderr,
                         rf"^velkarin: no ProcSpeedCalc in "
                         rf"{re.escape(loaded_path(ARGS.no_export))}: "
                         r".*undefined symbol: ProcSpeedCalc\n$")

    def test_version_names_the_library_it_would_load(self):
        env = dict(os.environ)
        if ARGS.sanitized:
            # The sanitizers' dlopen interceptor hides the tool's RUNPATH.
            env["LD_LIBRARY_PATH"] = os.path.dirname(ARGS.library)
        process = run("--version", env=env)
        self.assertEqual(process.returncode, 0, process.stderr)
        lines = process.stdout.splitlines()
        self.assertRegex(lines[0], VERSION_LINE)
        self.assertEqual(lines[1:], [f"library: {loaded_path(ARGS.library)}"])

        process = run("--version", "--library", ARGS.no_export)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(process.stdout.splitlines()[1],
                         f"library: {os.path.realpath(ARGS.no_export)}")

    def test_version_fails_as_the_run_would_without_a_library(self):
        # The version line, then the error and the status of the run.
        with tempfile.TemporaryDirectory() as directory:
            folder = os.path.realpath(directory)
            cases = [
                (lambda: run_alone("--version"),
                 r"libVelkarin\.so\.1 \(beside velkarin, then on the "
                 r"loader's path\): .*cannot open shared object file.*"),
                (lambda: run("--version", "--library", folder),
                 rf"{re.escape(folder)}: .*Is a directory.*"),
                (lambda: run("--library", "missing.so", "--version",
                             cwd=folder),
                 rf"{re.escape(folder)}/missing\.so: .*No such file.*"),
            ]
            for number, (started, message) in enumerate(cases):
                with self.subTest(case=number):
                    process = started()
                    self.assertEqual(process.returncode, STATUS_CANNOT_LOAD,
                                     process.stdout)
                    self.assertRegex(process.stdout,
                                     VERSION_LINE[:-1] + "\n$")
                    self.assertRegex(process.stderr,
                                     rf"^velkarin: cannot load {message}\n$")

    def test_a_bare_file_name_is_a_file_in_the_current_directory(self):
        directory, name = os.path.split(ARGS.no_export)
        # Found through the current directory, not the loader's path: it
        # loads, and then lacks the export.
        process = run("--library", name, cwd=directory)
        self.assertEqual(process.returncode, STATUS_NO_EXPORT, process.stderr)
        elsewhere = os.path.realpath(tempfile.gettempdir())
        process = run("--library", name, cwd=elsewhere)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertIn(f"{elsewhere}/{name}: cannot open", process.stderr)


class Scripted(unittest.TestCase):
    """The tool's arithmetic and reports over a stand-in with known
    results, which answers at once."""

    def scripted(self, results, *arguments, **keywords):
        return run("--library", ARGS.scripted, *arguments,
                   env=scripted_env(results), **keywords)

    SUMMARIES = [
        # scripted results, -n, median (MHz), spread (ppm)
        ("2400,2500,2450", 3, 2450.0, 100 / 2450 * 1e6),
        ("1000,3000,2000,4000", 4, 2500.0, 3000 / 2500 * 1e6),  # even count
        ("2445.414", 2, single(2445.414), 0.0),
        # Four results that all print as 2445.404 in text; the middle two
        # of an even count averaged exactly.
        ("2445.4038,2445.4041,2445.4043,2445.4036", 4,
         (single(2445.4038) + single(2445.4041)) / 2,
         (single(2445.4043) - single(2445.4036))
         / ((single(2445.4038) + single(2445.4041)) / 2) * 1e6),
    ]

    def test_summary_of_a_sequence(self):
        for results, count, median, spread in self.SUMMARIES:
            with self.subTest(results=results):
                values = [single(float(v)) for v in results.split(",")]
                expected = [values[i % len(values)] for i in range(count)]
                process = self.scripted(results, "-n", str(count))
                self.assertEqual(process.returncode, 0, process.stderr)
                self.assertEqual(process.stderr, "")  # not a terminal
                lines = process.stdout.splitlines()
                self.assertEqual(lines[:count],
                                 [f"{v:.3f} MHz" for v in expected])
                self.assertEqual(lines[count:], [
                    f"count    {count}",
                    f"median   {median:.3f} MHz",
                    f"minimum  {min(expected):.3f} MHz",
                    f"maximum  {max(expected):.3f} MHz",
                    f"spread   {spread:.1f} ppm"])

                # JSON: every figure exactly, the results as the floats
                # the library returned.
                report = json.loads(
                    self.scripted(results, "-n", str(count), "--json").stdout)
                assert_report(self, report, {
                    "count": count, "results_mhz": expected,
                    "median_mhz": median, "minimum_mhz": min(expected),
                    "maximum_mhz": max(expected), "spread_ppm": spread,
                    "interrupted": False})

    def test_no_counter_is_an_error_wherever_it_comes(self):
        no_counter = ("velkarin: no figure: no high-resolution counter on "
                      "this machine, or a read of it failed\n")
        cases = [
            ("0", [], no_counter),
            ("0", ["--json"], no_counter),
            ("2400,0", ["-n", "3"], no_counter),  # after one result
            ("2400,0,2400", ["-t", "3"], no_counter),
            # Not rates either: never printed as figures, and named as
            # what they are.
            ("nan", [], not_a_rate("NaN")),
            ("nan", ["--json"], not_a_rate("NaN")),
            ("-nan", ["-t", "2", "--json"], not_a_rate("NaN")),
            ("inf", [], not_a_rate("+infinity")),
            ("inf", ["--json"], not_a_rate("+infinity")),
            ("2400,-inf", ["-n", "2", "--json"], not_a_rate("-infinity")),
            ("2400,inf", ["-t", "2"], not_a_rate("+infinity")),
            ("-2400", ["--json"], not_a_rate("-2400")),
        ]
        for results, arguments, message in cases:
            with self.subTest(results=results, arguments=arguments):
                process = self.scripted(results, *arguments)
                self.assertEqual(process.returncode, STATUS_NO_COUNTER)
                self.assertEqual(process.stderr, message)
                self.assertNotIn("count", process.stdout)
                if "--json" in arguments or "-t" in arguments:
                    self.assertEqual(process.stdout, "")

    def test_threads_report_in_the_shape_of_a_sequence(self):
        process = self.scripted("2400,2500,2445.414", "-t", "3", "--json")
        self.assertEqual(process.returncode, 0, process.stderr)
        report = json.loads(process.stdout)
        results = sorted(report.pop("results_mhz"))
        self.assertEqual([single(v) for v in results],
                         [2400.0, single(2445.414), 2500.0])
        self.assertGreaterEqual(report.pop("wall_time_s"), 0)
        assert_report(self, report, {
            "count": 3, "threads": 3, "median_mhz": single(2445.414),
            "minimum_mhz": 2400.0, "maximum_mhz": 2500.0,
            "spread_ppm": 100 / single(2445.414) * 1e6,
            "interrupted": False})

    def test_threads_each_report_one_result(self):
        process = self.scripted("2400,2500,2600", "-t", "3")
        self.assertEqual(process.returncode, 0, process.stderr)
        lines = process.stdout.splitlines()
        self.assertEqual([line.split()[:2] for line in lines[:3]],
                         [["thread", "1"], ["thread", "2"], ["thread", "3"]])
        self.assertEqual(sorted(line.split(maxsplit=2)[2] for line in lines[:3]),
                         ["2400.000 MHz", "2500.000 MHz", "2600.000 MHz"])
        self.assertRegex(lines[3], r"^wall time \d+\.\d{3} s$")

    def test_the_limits_themselves_are_accepted(self):
        process = self.scripted("2400", "-n", "3600", "--json")
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(json.loads(process.stdout)["count"], 3600)
        process = self.scripted("2400", "-t", "256", "--json")
        self.assertEqual(process.returncode, 0, process.stderr)
        report = json.loads(process.stdout)
        self.assertEqual(report["threads"], 256)
        self.assertEqual(report["results_mhz"], [2400.0] * 256)
        # "010" is ten, not eight.
        process = self.scripted("2400", "-n", "010", "--json")
        self.assertEqual(json.loads(process.stdout)["count"], 10)

    def test_progress_only_on_a_terminal(self):
        controller, terminal = pty.openpty()
        try:
            process = self.scripted("2400", "-n", "3", stderr=terminal)
            os.close(terminal)
            shown = b""
            while True:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's other end is closed
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(controller)
        self.assertEqual(process.returncode, 0)
        progress = shown.decode()
        for k in (1, 2, 3):
            self.assertIn(f"\rmeasurement {k} of 3...", progress)
        # Cleared at the end; none of it in the results.
        self.assertTrue(progress.endswith(" \r"), repr(progress))
        self.assertNotIn("measurement", process.stdout)


class Output(unittest.TestCase):
    """Standard output that cannot be written: the loss is reported."""

    def test_a_full_device_a_closed_output_or_pipe_is_a_write_error(self):
        cases = [
            ("/dev/full", "No space left on device", []),
            ("/dev/full", "No space left on device", ["--json"]),
            ("/dev/full", "No space left on device", ["-n", "3"]),
            ("/dev/full", "No space left on device", ["-t", "2"]),
            ("/dev/full", "No space left on device", ["--help"]),
            ("/dev/full", "No space left on device", ["--version"]),
            ("closed", "Bad file descriptor", []),
            ("closed", "Bad file descriptor", ["--help"]),
            ("closed", "Bad file descriptor", ["-n", "3"]),
            # Where SIGPIPE is ignored.
            ("pipe", "Broken pipe", []),
            ("pipe", "Broken pipe", ["--json"]),
            ("pipe", "Broken pipe", ["-t", "2"]),
            ("pipe", "Broken pipe", ["--help"]),
        ]
        for output, message, arguments in cases:
            with self.subTest(output=output, arguments=arguments):
                env = scripted_env("2400")
                arguments = ["--library", ARGS.scripted, *arguments]
                if output == "closed":
                    process = run_closed(*arguments, env=env)
                elif output == "pipe":
                    # SIGPIPE stays ignored in the tool, as it is here.
                    with closed_pipe() as stdout:
                        process = run(*arguments, env=env, stdout=stdout,
                                      restore_signals=False)
                else:
                    with open(output, "w") as stdout:
                        process = run(*arguments, env=env, stdout=stdout)
                self.assertEqual(process.returncode, STATUS_FAILED,
                                 process.stderr)
                self.assertEqual(process.stderr,
                                 f"velkarin: write error: {message}\n")

    def test_sigpipe_ends_a_pipelines_writer_quietly(self):
        # As for any writer in "velkarin -n 60 | head -n 1".
        with closed_pipe() as stdout:
            process = run("--library", ARGS.scripted, "-n", "3",
                          env=scripted_env("2400"), stdout=stdout)
        self.assertEqual(process.returncode, -signal.SIGPIPE)
        self.assertEqual(process.stderr, "")

    def test_a_usage_error_is_one_whatever_the_output(self):
        process = run_closed("-n", "0")
        self.assertEqual(process.returncode, STATUS_USAGE, process.stderr)

    def test_a_sequence_stops_at_the_first_lost_result(self):
        env = scripted_env("2400", VELKARIN_SCRIPTED_ANNOUNCE="1")
        with open("/dev/full", "w") as stdout:
            process = run("--library", ARGS.scripted, "-n", "5", env=env,
                          stdout=stdout)
        self.assertEqual(process.returncode, STATUS_FAILED)
        self.assertEqual(process.stderr.splitlines(), [
            "scripted: call 1",
            "velkarin: write error: No space left on device"])


class Interrupting(unittest.TestCase):
    """SIGINT and SIGTERM in the middle of a run, over the scripted
    stand-in: each call lasts a second and announces itself, so the signal
    lands while the second call is in progress."""

    DELAY_S = 0.5
    SCRIPT = "2400,2500,2445.414"

    def interrupt(self, arguments, signal_number, at_call=2, terminal=None):
        """Runs the tool until the call `at_call` has begun, signals it, and
        returns its status, output, error lines and the seconds it took to
        end after the signal. With `terminal` (a pty's two ends), standard
        error is the terminal, and what it showed is the error text."""
        env = scripted_env(self.SCRIPT, VELKARIN_SCRIPTED_ANNOUNCE="1",
                           VELKARIN_SCRIPTED_DELAY_S=str(self.DELAY_S))
        process = subprocess.Popen(
            [ARGS.tool, "--library", ARGS.scripted, *arguments],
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
                self.assertTrue(ready, f"no {awaited!r} within 30 s; the "
                                f"tool had printed {shown!r}")
                chunk = os.read(source, 4096)
                self.assertTrue(chunk, "the tool ended early")
                shown += chunk.decode()
            sent = time.monotonic()
            process.send_signal(signal_number)
            stdout, rest = process.communicate(timeout=limit(30))
            waited = time.monotonic() - sent
            if terminal:
                while True:
                    try:
                        chunk = os.read(terminal[0], 4096)
                    except OSError:  # the terminal's other end is closed
                        break
                    if not chunk:
                        break
                    shown += chunk.decode()
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        if terminal:
            return process.returncode, stdout, shown, waited
        return process.returncode, stdout, (shown + rest).splitlines(), waited

    def test_sigint_during_a_sequence_prints_the_summary_so_far(self):
        status, stdout, stderr, waited = self.interrupt(
            ["-n", "5"], signal.SIGINT)
        self.assertEqual(status, 130)
        # The call in progress ends and counts; no further call begins.
        self.assertEqual(stderr, ["scripted: call 1", "scripted: call 2"])
        self.assertEqual(stdout.splitlines(), [
            "2400.000 MHz",
            "2500.000 MHz",
            "count    2 of 5 (interrupted)",
            "median   2450.000 MHz",
            "minimum  2400.000 MHz",
            "maximum  2500.000 MHz",
            f"spread   {100 / 2450 * 1e6:.1f} ppm"])
        # Three more calls would take three seconds.
        self.assertLess(waited, self.DELAY_S + 1.5)

    def test_sigint_during_a_sequence_gives_the_json_so_far(self):
        status, stdout, stderr, _ = self.interrupt(
            ["-n", "5", "--json"], signal.SIGINT, at_call=3)
        self.assertEqual(status, 130)
        self.assertEqual(len(stderr), 3, stderr)
        results = [2400.0, 2500.0, single(2445.414)]
        assert_report(self, json.loads(stdout), {
            "count": 3, "results_mhz": results, "median_mhz": results[2],
            "minimum_mhz": 2400.0, "maximum_mhz": 2500.0,
            "spread_ppm": 100 / results[2] * 1e6, "interrupted": True})

    def test_sigterm_is_143_with_the_same_report(self):
        status, stdout, _, _ = self.interrupt(["-n", "5"], signal.SIGTERM)
        self.assertEqual(status, 143)
        self.assertIn("count    2 of 5 (interrupted)", stdout.splitlines())

    def test_a_signal_before_the_first_result_ends(self):
        status, stdout, stderr, _ = self.interrupt(
            ["-n", "5", "--json"], signal.SIGINT, at_call=1)
        self.assertEqual(status, 130)
        self.assertEqual(stderr, ["scripted: call 1"])
        report = json.loads(stdout)
        self.assertEqual((report["count"], report["interrupted"]), (1, True))

    def test_sigint_during_threads_waits_for_them_and_prints_nothing(self):
        status, stdout, stderr, waited = self.interrupt(
            ["-t", "3"], signal.SIGINT, at_call=3)
        self.assertEqual(status, 130)
        self.assertEqual(stdout, "")
        self.assertEqual(sorted(stderr), [f"scripted: call {k}"
                                          for k in (1, 2, 3)])
        self.assertLess(waited, self.DELAY_S + 1.5)

    def test_the_progress_line_is_cleared_on_a_terminal(self):
        controller, terminal = pty.openpty()
        try:
            status, stdout, shown, _ = self.interrupt(
                ["-n", "5"], signal.SIGINT, terminal=(controller, terminal))
        finally:
            os.close(controller)
        self.assertEqual(status, 130)
        self.assertIn("\rmeasurement 2 of 5...", shown)
        self.assertNotIn("measurement 3 of 5", shown)
        # The last thing on the terminal is the cleared line.
        self.assertTrue(shown.endswith("\r" + " " * 40 + "\r"), repr(shown))
        self.assertIn("count    2 of 5 (interrupted)", stdout)


class Measuring(unittest.TestCase):
    """The real library: each call takes a second."""

    def test_default_is_one_result(self):
        process = run()
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(error_lines(process), [])
        self.assertRegex(process.stdout.rstrip("\n"), RESULT)
        self.assertEqual(process.stdout.count("\n"), 1)

    def test_sequence_with_summary(self):
        process = run("-n", "3")
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(process.stderr, "")
        lines = process.stdout.splitlines()
        self.assertEqual(len(lines), 8, process.stdout)
        for line in lines[:3]:
            self.assertRegex(line, RESULT)
        self.assertEqual(lines[3], "count    3")
        values = sorted(float(line.split()[0]) for line in lines[:3])
        self.assertEqual(lines[4], f"median   {values[1]:.3f} MHz")
        self.assertEqual(lines[5], f"minimum  {values[0]:.3f} MHz")
        self.assertEqual(lines[6], f"maximum  {values[2]:.3f} MHz")
        self.assertRegex(lines[7], r"^spread   \d+\.\d ppm$")

    def test_threads_measure_at_once(self):
        started = time.monotonic()
        process = run("-t", "4")
        elapsed = time.monotonic() - started
        self.assertEqual(process.returncode, 0, process.stderr)
        lines = process.stdout.splitlines()
        self.assertEqual(len(lines), 5, process.stdout)
        for k, line in enumerate(lines[:4], start=1):
            self.assertRegex(line, rf"^thread {k}  \d+\.\d{{3}} MHz$")
        wall = float(re.fullmatch(r"wall time (\d+\.\d{3}) s", lines[4])[1])
        # One after another they would take four seconds.
        self.assertGreaterEqual(wall, 0.99)
        self.assertLess(wall, 3.0)
        self.assertLess(elapsed, 3.5)

    def test_json(self):
        report = json.loads(run("--json").stdout)
        self.assertEqual(report["count"], 1)
        self.assertEqual(len(report["results_mhz"]), 1)
        self.assertGreater(report["results_mhz"][0], 0)
        self.assertEqual(report["median_mhz"], report["results_mhz"][0])
        self.assertEqual(report["spread_ppm"], 0)
        report = json.loads(run("-t", "2", "--json").stdout)
        self.assertEqual(report["threads"], 2)
        self.assertEqual(report["count"], 2)
        self.assertEqual(len(report["results_mhz"]), 2)
        self.assertEqual(single(report["minimum_mhz"]),
                         min(single(v) for v in report["results_mhz"]))
        self.assertGreater(report["wall_time_s"], 0.99)

    def test_library_beside_the_tool(self):
        if ARGS.sanitized:
            # The sanitizers' dlopen interceptor is the loader's caller, so
            # the tool's RUNPATH is not searched.
            self.skipTest("sanitized build")
        process = run_alone(beside=[ARGS.library])
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertRegex(process.stdout.rstrip("\n"), RESULT)


class Completion(unittest.TestCase):
    """The bash completion file, as bash-completion runs it."""

    BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
    SCRIPT = """
        source "$BASH_COMPLETION"
        source "$COMPLETION"
        COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _velkarin velkarin "${COMP_WORDS[COMP_CWORD]}" \\
            "${COMP_WORDS[COMP_CWORD-1]}"
        printf '%s\\n' "${COMPREPLY[@]}"
    """

    def complete(self, *words, cwd=None):
        if not os.path.exists(self.BASH_COMPLETION):
            self.skipTest("bash-completion is not installed")
        env = dict(os.environ, BASH_COMPLETION=self.BASH_COMPLETION,
                   COMPLETION=ARGS.completion)
        process = commands.run("bash", "-c", self.SCRIPT, "bash", "velkarin",
                               *words, check=False, stderr=subprocess.PIPE,
                               env=env, cwd=cwd, timeout=60)
        self.assertEqual(process.returncode, 0, process.stderr)
        return sorted(line for line in process.stdout.splitlines() if line)

    def test_options_are_those_of_the_help(self):
        helped = set(re.findall(r"(?m)^  (-\w|--[\w-]+)(?:,(--[\w-]+))?",
                                run("--help").stdout))
        options = {name for pair in helped for name in pair if name}
        offered = self.complete("-")
        self.assertEqual(set(offered), options)
        self.assertEqual(self.complete("--li"), ["--library"])

    def test_values(self):
        with tempfile.TemporaryDirectory() as directory:
            for name in ("libVelkarin.so.1", "other.dll"):
                open(os.path.join(directory, name), "w").close()
            self.assertEqual(self.complete("--library", "", cwd=directory),
                             ["libVelkarin.so.1", "other.dll"])
        # A count is typed, not chosen.
        self.assertEqual(self.complete("-n", ""), [])
        self.assertEqual(self.complete("--threads", ""), [])


class Manual(unittest.TestCase):
    """The manual page as built: help2man's reading of --help, with the
    examples and the JSON fields of velkarin.h2m."""

    @classmethod
    def setUpClass(cls):
        with gzip.open(ARGS.manual, "rt", encoding="utf-8") as page:
            cls.page = page.read()

    def section(self, title):
        """The troff text of one section, up to the next."""
        match = re.search(
            rf'(?ms)^\.SH "?{re.escape(title)}"?\n(.*?)(?=^\.SH|\Z)',
            self.page)
        self.assertIsNotNone(match, f"no {title} section")
        return match[1]

    def test_every_json_field_is_described(self):
        fields = set()
        for arguments in (["-n", "2"], ["-t", "2"]):
            process = run("--library", ARGS.scripted, "--json", *arguments,
                          env=scripted_env("2400"))
            self.assertEqual(process.returncode, 0, process.stderr)
            fields |= set(json.loads(process.stdout))
        described = set(re.findall(r"(?m)^\.TP\n\.B (\w+)$",
                                   self.section("JSON OUTPUT")))
        self.assertEqual(described, fields)

    def test_the_examples_run_as_written(self):
        examples = re.findall(r"(?m)^\.TP\n\.B (velkarin.*)$",
                              self.section("EXAMPLES"))
        self.assertTrue(examples, "no examples")
        for example in examples:
            arguments = shlex.split(example.replace("\\-", "-"))[1:]
            with self.subTest(example=example):
                # Over the stand-in, which answers at once; an example that
                # names a library of its own runs beside the real one.
                cwd = None
                if "--library" in arguments:
                    cwd = os.path.dirname(ARGS.library)
                else:
                    arguments = ["--library", ARGS.scripted, *arguments]
                process = run(*arguments, cwd=cwd, env=scripted_env("2400"))
                self.assertEqual(process.returncode, 0, process.stderr)
                self.assertEqual(process.stderr, "")

    def test_no_option_parser_internals(self):
        # The words a reader sees, without troff's fonts and escapes.
        text = re.sub(r"\\f[BIR]|\\f\\,|\\/", "", self.page)
        text = text.replace("\\-", "-")
        for internal in ("Excludes", "Needs", "REQUIRED"):
            self.assertNotIn(internal, text)
        self.assertIn("summarise; not with -t", text)
        self.assertIn("wall time; not with -n", text)


def windows_path(path):
    """A Unix path as the Windows program sees it under Wine."""
    return "Z:" + path.replace("/", "\\")


# The tool's own machine types, as its messages name them.
MACHINES = {0x14C: "32-bit (x86)", 0x8664: "64-bit (x86-64)"}


def pe_machine(path):
    """The Machine field of a PE file's COFF header."""
    with open(path, "rb") as file:
        return binaries.pe_machine(file.read(4096))


def write_pe_header(path, machine, characteristics):
    """A file that is a PE header and nothing more: enough for the loader
    to read its machine type and refuse it."""
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    coff = struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 0, characteristics)
    with open(path, "wb") as file:
        file.write(dos + b"PE\0\0" + coff + bytes(512))


def run_wine_directly(*arguments, stdout, env):
    """The tool under wine itself, for what run-under-wine cannot pass on:
    it gathers the program's output in a file before printing it."""
    if len(ARGS.emulator_arg) != 2 or \
            not ARGS.emulator_arg[0].endswith("run-under-wine"):
        raise unittest.SkipTest("not run through run-under-wine")
    # Through the emulator first, so that the prefix and the server are up
    # and no Wine process started now holds the pipes open.
    run("--version")
    env = dict(env, WINEPREFIX=os.path.abspath(ARGS.emulator_arg[1]),
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return commands.run("wine", ARGS.tool, *arguments, check=False,
                        stdout=stdout, stderr=subprocess.PIPE, env=env,
                        timeout=60)


class Wine(unittest.TestCase):
    """The Windows tool under Wine."""

    def test_default_is_one_result(self):
        process = run()
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(error_lines(process), [])
        self.assertRegex(process.stdout.rstrip("\n"), RESULT)

    def test_missing_library_is_named_by_its_absolute_path(self):
        with tempfile.TemporaryDirectory() as directory:
            for typed in ("missing.dll", ".\\missing.dll", "./missing.dll"):
                with self.subTest(typed=typed):
                    process = run("--library", typed, cwd=directory)
                    self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
                    self.assertEqual(process.stdout, "")
                    tried = windows_path(os.path.join(directory,
                                                      "missing.dll"))
                    self.assertEqual(len(error_lines(process)), 1,
                                     process.stderr)
                    self.assertRegex(error_lines(process)[0],
                                     rf"^velkarin: cannot load "
                                     rf"{re.escape(tried)}: .+ "
                                     r"\(error 126\)$")

    def test_a_dll_of_another_machine_type_is_named_with_the_programs(self):
        program = pe_machine(ARGS.tool)
        self.assertIn(program, MACHINES)
        own = MACHINES[program]
        other = 0x8664 if program == 0x14C else 0x14C
        cases = [
            (other, 0x2000, rf"a {re.escape(MACHINES[other])} DLL"),
            (0xAA64, 0x2000, r"a 64-bit \(ARM64\) DLL"),
            (0x01C2, 0x2000, r"a DLL of machine type 0x01C2"),
            (other, 0x0002, rf"a {re.escape(MACHINES[other])} program"),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for machine, characteristics, described in cases:
                with self.subTest(machine=hex(machine)):
                    path = os.path.join(directory, f"{machine:04x}.dll")
                    write_pe_header(path, machine, characteristics)
                    process = run("--library", path)
                    self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
                    [line] = error_lines(process)
                    self.assertRegex(
                        line,
                        rf"^velkarin: cannot load "
                        rf"{re.escape(windows_path(path))}: it is {described}"
                        rf", and this velkarin\.exe is {re.escape(own)}: a "
                        r"program loads only DLLs of its own machine type "
                        r"\(error 193\)$")

    def test_loader_messages_have_their_inserts_filled_in(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "text.dll")
            with open(path, "w") as file:
                file.write("not a library\n")
            process = run("--library", path)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        [line] = error_lines(process)
        self.assertNotIn("%1", line)
        self.assertIn(windows_path(path), line)
        self.assertRegex(line, r"\(error 193\)$")

    def test_a_dll_planted_in_the_current_folder_is_not_loaded(self):
        with tempfile.TemporaryDirectory() as top:
            alone = os.path.join(top, "tool")
            current = os.path.join(top, "current")
            os.mkdir(alone)
            os.mkdir(current)
            tool = shutil.copy(ARGS.tool, alone)
            shutil.copy(ARGS.scripted, os.path.join(current, "Velkarin.dll"))
            env = scripted_env("4242")
            process = run(env=env, cwd=current, tool=tool)
            self.assertEqual(process.returncode, STATUS_CANNOT_LOAD,
                             process.stdout)
            self.assertEqual(process.stdout, "")
            tried = windows_path(os.path.join(alone, "Velkarin.dll"))
            self.assertEqual(len(error_lines(process)), 1, process.stderr)
            self.assertRegex(error_lines(process)[0],
                             rf"^velkarin: cannot load {re.escape(tried)} "
                             r"\(beside velkarin\.exe only\): .+ "
                             r"\(error 126\)$")
            # The stand-in is a working library: named, it is loaded.
            process = run("--library", "Velkarin.dll", env=env, cwd=current,
                          tool=tool)
            self.assertEqual(process.returncode, 0, process.stderr)
            self.assertEqual(process.stdout, "4242.000 MHz\n")

    def test_a_library_path_with_any_characters(self):
        # Wine makes the wide command line from the UTF-8 one.
        env = dict(os.environ, LC_ALL="C.UTF-8")
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "Vélkarin Tëst 測試")
            os.mkdir(folder)
            library = shutil.copy(ARGS.library, folder)
            process = run("--version", "--library", windows_path(library),
                          env=env)
            self.assertEqual(process.returncode, 0, process.stderr)
            self.assertEqual(process.stdout.splitlines()[1:],
                             [f"library: {windows_path(library)}"])
            process = run("--library", windows_path(library), env=env)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertRegex(process.stdout.rstrip("\n"), RESULT)

    def test_slash_and_dash_question_mark_are_the_help(self):
        helped = run("--help").stdout
        self.assertIn(USAGE_LINE, helped.splitlines())
        for arguments in (["/?"], ["-?"], ["-?", "-n", "0"],
                          ["-n", "0", "/?"], *HELP_AND_ERRORS):
            with self.subTest(arguments=arguments):
                process = run(*arguments)
                self.assertEqual(process.returncode, 0, process.stderr)
                self.assertEqual(process.stdout, helped)

    def test_help_speaks_of_ctrl_c_and_ctrl_break_not_signals(self):
        helped = run("--help").stdout
        for unwanted in ("SIGTERM", "SIGINT", "143", "Excludes"):
            self.assertNotIn(unwanted, helped)
        self.assertIn("Ctrl+Break", helped)
        for status in (0, 1, 2, 3, 4, 5, 130):
            self.assertRegex(helped, rf"(?m)^ +{status}  \w")

    def test_version_fails_as_the_run_would_without_a_library(self):
        with tempfile.TemporaryDirectory() as directory:
            process = run("--version", "--library", "missing.dll",
                          cwd=directory)
            tried = windows_path(os.path.join(directory, "missing.dll"))
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertRegex(process.stdout, VERSION_LINE[:-1] + "\r?\n$")
        [line] = error_lines(process)
        self.assertRegex(line, rf"^velkarin: cannot load {re.escape(tried)}: "
                         r".+ \(error 126\)$")

    def test_not_a_rate_is_named_and_never_printed(self):
        for results, arguments, value in [("nan", [], "NaN"),
                                          ("inf", ["--json"], "+infinity"),
                                          ("-inf", ["-t", "2"], "-infinity")]:
            with self.subTest(results=results):
                process = run("--library", ARGS.scripted, *arguments,
                              env=scripted_env(results))
                self.assertEqual(process.returncode, STATUS_NO_COUNTER)
                self.assertEqual(process.stdout, "")
                self.assertEqual(error_lines(process),
                                 [not_a_rate(value).rstrip("\n")])

    def test_a_closed_pipe_is_a_broken_pipe(self):
        for arguments in (["-n", "2"], ["--json"], ["--help"]):
            with self.subTest(arguments=arguments):
                with closed_pipe() as stdout:
                    process = run_wine_directly(
                        "--library", ARGS.scripted, *arguments,
                        stdout=stdout, env=scripted_env("2400"))
                self.assertEqual(process.returncode, STATUS_FAILED,
                                 process.stderr)
                self.assertEqual(error_lines(process),
                                 ["velkarin: write error: Broken pipe"])

    def test_bad_value(self):
        process = run("-n", "x")
        self.assertEqual(process.returncode, STATUS_USAGE)
        self.assertRegex(error_lines(process)[0],
                         r"--count: 'x' is not a whole number")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--library", help="the real library, to copy")
    parser.add_argument("--scripted")
    parser.add_argument("--no-export")
    parser.add_argument("--completion")
    parser.add_argument("--manual", help="the built velkarin.1.gz")
    parser.add_argument("--emulator-arg", action="append", default=[])
    parser.add_argument("--sanitized", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
