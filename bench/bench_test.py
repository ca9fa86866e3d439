#!/usr/bin/env python3
"""velkarin-bench as a user runs it: bad options, --help, one short run.

Usage: bench_test.py PATH/TO/velkarin-bench
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BENCH = None


def run(*args, timeout=90):
    return subprocess.run([BENCH, *args], capture_output=True, text=True,
                          timeout=timeout)


class Options(unittest.TestCase):
    def test_bad_usage_gets_one_line_and_status_2(self):
        with tempfile.NamedTemporaryFile() as not_a_dir:
            cases = [
                (["-k"], "-k wants a value"),
                (["-k", "0"], "-k wants a number from 1 to 1000"),
                (["-k", "1001"], "-k wants a number from 1 to 1000"),
                (["-k", "2.5"], "-k wants a whole number"),
                (["-k", "ten"], "-k wants a number"),
                (["--reference-seconds", "0"], "--reference-seconds wants"),
                (["--reference-seconds", "nan"], "--reference-seconds wants"),
                (["--csv"], "--csv wants a value"),
                (["--csv", not_a_dir.name], "is not a directory"),
                (["--library"], "--library wants a value"),
                (["--load"], "unknown argument '--load'"),
                (["extra"], "unknown argument 'extra'"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = run(*args, timeout=10)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1,
                                     result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_help_prints_usage(self):
        result = run("--help", timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertIn("usage: velkarin-bench", result.stdout)

    def test_missing_library_is_a_failure_not_a_crash(self):
        result = run("--library", "/nonexistent/libVelkarin.so.1",
                     "--reference-seconds", "0.1", timeout=10)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot load /nonexistent/libVelkarin.so.1",
                      result.stderr)


class ShortRun(unittest.TestCase):
    def test_one_call_prints_the_report_and_writes_csv(self):
        out = tempfile.mkdtemp()
        try:
            result = run("-k", "1", "--no-load", "--reference-seconds", "1",
                         "--csv", out)
            self.assertEqual(result.returncode, 0, result.stderr)
            for row in ["| `ProcSpeedCalc`, idle | 1 |",
                        "| `ProcSpeedCalc` under load | skipped",
                        "calls at once |",
                        "| Google Benchmark `CPUInfo::cycles_per_second` |",
                        "| 2^62 |",
                        "| Every large-counter row within 0.5 ppm | "]:
                self.assertIn(row, result.stdout)
            with open(os.path.join(out, "uptime.csv")) as csv:
                lines = csv.read().splitlines()
            self.assertEqual(len(lines), 7)  # header and six rows
            self.assertTrue(lines[6].startswith("62,"))
            if shutil.which("gnuplot"):
                with open(os.path.join(out, "uptime.png"), "rb") as png:
                    self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        finally:
            shutil.rmtree(out)


if __name__ == "__main__":
    BENCH = sys.argv.pop(1)
    unittest.main(verbosity=2)
