"""The velkarin tool run as a user runs it: a process, its output, its exit
status. Classes are run by name from ctest, so the one-second measurements
can run on their own and the rest alongside other tests.

  test_tool.py --tool PATH [--scripted LIB] [--no-export LIB]
               [--emulator-arg ARG]... [--sanitized] [unittest arguments]
"""

import argparse
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None

RESULT = re.compile(r"^\d+\.\d{3} MHz$")
STATUS_OK, STATUS_USAGE, STATUS_CANNOT_LOAD, STATUS_NO_EXPORT = 0, 2, 3, 4
STATUS_NO_COUNTER = 5


def run(*arguments, env=None, cwd=None, tool=None, stderr=subprocess.PIPE):
    command = ARGS.emulator_arg + [tool or ARGS.tool, *arguments]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=stderr,
                          text=True, env=env, cwd=cwd, timeout=120,
                          check=False)


def scripted_env(results):
    return dict(os.environ, VELKARIN_SCRIPTED_MHZ=results)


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
                self.assertTrue(any(line.startswith("usage: velkarin")
                                    for line in lines), process.stderr)

    def test_help_lists_the_options_and_exit_statuses(self):
        process = run("--help")
        self.assertEqual(process.returncode, 0, process.stderr)
        for option in ("-n,--count", "-t,--threads", "--json", "--library",
                       "--version"):
            self.assertIn(option, process.stdout)
        for status in range(6):
            self.assertRegex(process.stdout, rf"(?m)^  {status}  \w")

    def test_version(self):
        process = run("--version")
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertRegex(process.stdout, r"^velkarin \d+\.\d+\.\d+\n$")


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
        with tempfile.TemporaryDirectory() as directory:
            alone = shutil.copy(ARGS.tool, directory)
            env = dict(os.environ)
            env.pop("LD_LIBRARY_PATH", None)
            process = run(env=env, tool=alone)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertRegex(process.stderr,
                         r"^velkarin: cannot load libVelkarin\.so\.1 \(beside "
                         r"velkarin, then on the loader's path\): "
                         r"libVelkarin\.so\.1: cannot open shared object "
                         r"file: No such file or directory\n$")

    def test_library_without_the_export(self):
        process = run("--library", ARGS.no_export)
        self.assertEqual(process.returncode, STATUS_NO_EXPORT)
        self.assertEqual(process.stdout, "")
        self.assertRegex(process.stderr,
                         rf"^velkarin: no ProcSpeedCalc in "
                         rf"{re.escape(ARGS.no_export)}: .*undefined symbol: "
                         r"ProcSpeedCalc\n$")

    def test_a_bare_file_name_is_a_file_in_the_current_directory(self):
        directory, name = os.path.split(ARGS.no_export)
        # Found through the current directory, not the loader's path: it
        # loads, and then lacks the export.
        process = run("--library", name, cwd=directory)
        self.assertEqual(process.returncode, STATUS_NO_EXPORT, process.stderr)
        process = run("--library", name, cwd=tempfile.gettempdir())
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertIn(f"./{name}: cannot open", process.stderr)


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
        ("2445.414", 2, 2445.414, 0.0),
    ]

    def test_summary_of_a_sequence(self):
        for results, count, median, spread in self.SUMMARIES:
            with self.subTest(results=results):
                values = [float(v) for v in results.split(",")]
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

                report = json.loads(
                    self.scripted(results, "-n", str(count), "--json").stdout)
                self.assertEqual(report["results_mhz"], expected)
                self.assertEqual(report["count"], count)
                self.assertAlmostEqual(report["median_mhz"], median, places=3)
                self.assertEqual(report["minimum_mhz"], min(expected))
                self.assertEqual(report["maximum_mhz"], max(expected))
                self.assertAlmostEqual(report["spread_ppm"], spread, places=2)

    def test_no_counter_is_an_error_wherever_it_comes(self):
        cases = [
            ("0", []),
            ("0", ["--json"]),
            ("2400,0", ["-n", "3"]),  # after one result
            ("2400,0,2400", ["-t", "3"]),
        ]
        for results, arguments in cases:
            with self.subTest(results=results, arguments=arguments):
                process = self.scripted(results, *arguments)
                self.assertEqual(process.returncode, STATUS_NO_COUNTER)
                self.assertEqual(process.stderr, "velkarin: no high-resolution "
                                 "performance counter on this machine\n")
                self.assertNotIn("count", process.stdout)
                self.assertNotIn("{", process.stdout)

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
        self.assertEqual(len(report["results_mhz"]), 2)
        self.assertGreater(report["wall_time_s"], 0.99)

    def test_library_beside_the_tool(self):
        if ARGS.sanitized:
            # The sanitizers' dlopen interceptor is the loader's caller, so
            # the tool's RUNPATH is not searched.
            self.skipTest("sanitized build")
        with tempfile.TemporaryDirectory() as directory:
            tool = shutil.copy(ARGS.tool, directory)
            shutil.copy(ARGS.library, directory)
            env = dict(os.environ)
            env.pop("LD_LIBRARY_PATH", None)
            process = run(env=env, tool=tool)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertRegex(process.stdout.rstrip("\n"), RESULT)


class Wine(unittest.TestCase):
    """The Windows tool under Wine."""

    def test_default_is_one_result(self):
        process = run()
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertEqual(error_lines(process), [])
        self.assertRegex(process.stdout.rstrip("\n"), RESULT)

    def test_missing_library(self):
        process = run("--library", "missing.dll")
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD)
        self.assertEqual(process.stdout, "")
        self.assertEqual(len(error_lines(process)), 1, process.stderr)
        self.assertRegex(error_lines(process)[0],
                         r"^velkarin: cannot load missing\.dll: .+ "
                         r"\(error 126\)$")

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
    parser.add_argument("--emulator-arg", action="append", default=[])
    parser.add_argument("--sanitized", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
