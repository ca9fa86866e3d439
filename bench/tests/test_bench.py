"""velkarin-bench run as a user runs it: a process, its report, its exit
status. Classes are run by name from ctest, so the one-second runs can run
on their own and the rest alongside other tests.

  test_bench.py --bench PATH [--scripted LIB] [--no-export LIB]
                [unittest arguments]

With --scripted (the tool's stand-in for the library, which answers at
once with VELKARIN_SCRIPTED_MHZ), the aims and the affinity count are
checked in a fraction of a second.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "support"))
from commands import limit, run, stopped  # noqa: E402

# Parsed before the classes, whose skips depend on what was given.
_parser = argparse.ArgumentParser()
_parser.add_argument("--bench", required=True)
_parser.add_argument("--scripted")
_parser.add_argument("--no-export")
ARGS, REST = _parser.parse_known_args()

STATUS_ALL_MET, STATUS_AIM_MISSED, STATUS_USAGE, STATUS_FAILED = 0, 1, 2, 3
BUSY_THREAD = "velkarin-busy"
BUSY_ROW = r"\| \d+ other processors? busy \|"
# A terminal's width, which the report keeps to but where a path is longer.
COLUMNS = 100


def bench(*arguments, prefix=(), timeout=120, **keywords):
    """The finished run, its output and its errors apart."""
    return run(*prefix, ARGS.bench, *arguments, check=False,
               stderr=subprocess.PIPE, timeout=timeout, **keywords)


def scripted(*arguments, results="1000", prefix=(), cwd=None, library=None):
    """A quick run on the stand-in: every call returns `results`."""
    env = dict(os.environ, VELKARIN_SCRIPTED_MHZ=results)
    return bench("--library", library or ARGS.scripted,
                 "--reference-seconds", "0.1", *arguments, env=env,
                 prefix=prefix, cwd=cwd)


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


class Usage(unittest.TestCase):
    """Options and values refused before anything is loaded or measured."""

    def test_each_bad_option_or_value_is_a_usage_error(self):
        with tempfile.NamedTemporaryFile() as not_a_dir:
            cases = [
                (["-k"], r"-k: 1 required K missing"),
                (["-k", "0"], r"-k: '0' is not a whole number in 1\.\.1000"),
                (["-k", "1001"], r"-k: '1001' is not a whole number"),
                (["-k", "2.5"], r"-k: '2\.5' is not a whole number"),
                (["-k", "ten"], r"-k: 'ten' is not a whole number"),
                (["-k", "1e1"], r"-k: '1e1' is not a whole number"),
                (["-k", " 5"], r"-k: ' 5' is not a whole number"),
                (["-k", "+5"], r"-k: '\+5' is not a whole number"),
                (["-k", "0x10"], r"-k: '0x10' is not a whole number"),
                (["--reference-seconds", "0"],
                 r"--reference-seconds: '0' is not a decimal number in "
                 r"0\.1\.\.600"),
                (["--reference-seconds", "0.09"], r"'0\.09' is not a decimal"),
                (["--reference-seconds", "601"], r"'601' is not a decimal"),
                (["--reference-seconds", "1e1"], r"'1e1' is not a decimal"),
                (["--reference-seconds", " 5"], r"' 5' is not a decimal"),
                (["--reference-seconds", "5 "], r"'5 ' is not a decimal"),
                (["--reference-seconds", ".5"], r"'\.5' is not a decimal"),
                (["--reference-seconds", "5."], r"'5\.' is not a decimal"),
                (["--reference-seconds", "1.2.3"], r"'1\.2\.3' is not a"),
                (["--reference-seconds", "+5"], r"'\+5' is not a decimal"),
                (["--reference-seconds", "0x10"], r"'0x10' is not a decimal"),
                (["--reference-seconds", "nan"], r"'nan' is not a decimal"),
                (["--reference-seconds", "inf"], r"'inf' is not a decimal"),
                (["--csv"], r"--csv: 1 required DIR missing"),
                (["--csv", ""], r"--csv: the value is empty"),
                (["--csv", not_a_dir.name], r"is not a directory"),
                (["--csv", not_a_dir.name + "/sub"], r"cannot make directory"),
                (["--library"], r"--library: 1 required PATH missing"),
                (["--library", ""], r"--library: the value is empty"),
                (["--load"], r"not expected: --load"),
                (["extra"], r"not expected: extra"),
            ]
            for arguments, message in cases:
                with self.subTest(arguments=arguments):
                    process = bench(*arguments, timeout=10)
                    self.assertEqual(process.returncode, STATUS_USAGE,
                                     process.stderr)
                    self.assertEqual(process.stdout, "")
                    lines = process.stderr.splitlines()
                    self.assertRegex(lines[0], "^velkarin-bench: .*" + message)
                    self.assertEqual(lines[1][:21], "usage: velkarin-bench")

    def test_help_names_the_options_and_the_exit_statuses(self):
        process = bench("--help", timeout=10)
        self.assertEqual(process.returncode, 0, process.stderr)
        usage = bench("-k", timeout=10).stderr.splitlines()[1]
        self.assertIn(usage + "\n", process.stdout)  # the same line
        for text in ["-k K", "--no-load", "--csv DIR",
                     "--reference-seconds S", "--library PATH",
                     "1  the report was printed and an aim was missed",
                     "3  the measurement failed"]:
            self.assertIn(text, process.stdout)


class Failures(unittest.TestCase):
    """No report, status 3, and a message saying the measurement failed."""

    def assertFailed(self, process, message):
        self.assertEqual(process.returncode, STATUS_FAILED, process.stderr)
        self.assertEqual(process.stdout, "")
        self.assertRegex(process.stderr,
                         "velkarin-bench: measurement failed: " + message)

    def test_missing_library(self):
        self.assertFailed(bench("--library", "/nonexistent/libVelkarin.so.1",
                                timeout=10),
                          "cannot load /nonexistent/libVelkarin.so.1")

    @unittest.skipUnless(ARGS.no_export, "no stand-in without it")
    def test_library_without_the_export(self):
        self.assertFailed(bench("--library", ARGS.no_export, timeout=10),
                          "no ProcSpeedCalc in ")

    @unittest.skipUnless(ARGS.scripted, "no scripted stand-in")
    def test_no_counter_is_not_a_figure(self):
        # The stand-in returns 0.0, the library's answer without a counter.
        self.assertFailed(scripted(results=""),
                          r"ProcSpeedCalc returned 0\.0: no high-resolution")

    @unittest.skipUnless(ARGS.scripted and os.path.exists("/dev/full"),
                         "no scripted stand-in or no /dev/full")
    def test_a_report_that_cannot_be_written(self):
        env = dict(os.environ, VELKARIN_SCRIPTED_MHZ="1000")
        with open("/dev/full", "w") as full:
            process = bench("--library", ARGS.scripted, "-k", "1",
                            "--reference-seconds", "0.1", "--no-load",
                            stdout=full, env=env, timeout=60)
        self.assertEqual(process.returncode, STATUS_FAILED, process.stderr)
        self.assertIn("measurement failed: cannot write the report: ",
                      process.stderr)


@unittest.skipUnless(ARGS.scripted, "no scripted stand-in")
class Scripted(unittest.TestCase):
    """Runs on the stand-in: a fraction of a second each."""

    def test_a_library_far_from_the_reference_misses_the_aims(self):
        process = scripted("-k", "3", "--no-load", results="1000")
        self.assertEqual(process.returncode, STATUS_AIM_MISSED, process.stderr)
        self.assertIn("| Idle | 3 | 1000.000000 |", process.stdout)
        missed = missed_aims(process.stdout)
        self.assertTrue(any(line.startswith("| Median error within 0.5 ppm")
                            for line in missed), process.stdout)
        self.assertTrue(any(line.startswith("| Every concurrent result")
                            for line in missed), process.stdout)
        self.assertRegex(process.stdout, r"\n\d of 6 aims missed\.\n")

    def test_results_that_disagree_miss_the_spread_aim(self):
        # The stand-in cycles through its script; the real reference lies
        # far from both, so the idle spread alone is (2500-2400)/reference.
        process = scripted("-k", "2", "--no-load", results="2400,2500")
        self.assertEqual(process.returncode, STATUS_AIM_MISSED, process.stderr)
        self.assertTrue(any(line.startswith("| Spread within 0.5 ppm")
                            for line in missed_aims(process.stdout)))

    def test_no_load_leaves_the_load_aims_unmeasured(self):
        process = scripted("-k", "1", "--no-load")
        self.assertIn("busy threads: none (`--no-load`)", process.stdout)
        self.assertNotRegex(process.stdout, BUSY_ROW)
        self.assertNotIn("busy threads on", process.stdout)
        self.assertEqual(process.stdout.count("not measured (`--no-load`)"),
                         2)

    def test_nothing_is_written_without_csv(self):
        with tempfile.TemporaryDirectory() as cwd:
            process = scripted("-k", "1", "--no-load", cwd=cwd)
            self.assertEqual(process.returncode, STATUS_AIM_MISSED,
                             process.stderr)
            self.assertEqual(os.listdir(cwd), [])

    @unittest.skipUnless(shutil.which("taskset"), "taskset is not installed")
    def test_processors_are_counted_from_the_affinity_mask(self):
        # One noun a count, singular for 1 alone, in the report and in the
        # progress lines.
        available = sorted(os.sched_getaffinity(0))
        cases = [
            # processors, calls a row, rows of the report, progress lines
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
        ]
        for n, k, rows, progress in cases:
            if n > len(available):
                continue
            with self.subTest(processors=n, calls=k):
                process = scripted("-k", str(k),
                                   prefix=taskset(available[:n]))
                self.assertEqual(process.returncode, STATUS_AIM_MISSED,
                                 process.stderr)
                self.assertIn(f"\n- Usable processors (affinity mask): {n}\n",
                              process.stdout)
                for row in rows:
                    self.assertIn(row, process.stdout)
                for line in progress:
                    self.assertIn(f"velkarin-bench: {line}\n",
                                  process.stderr)
                self.assertRegex(process.stdout,
                                 r"\n\d of 6 aims missed\.\n")

    def test_report_fits_a_terminal_but_for_a_long_path(self):
        # The stand-in under a folder name longer than the terminal: its
        # path, which no line break may split, is the one line over.
        with tempfile.TemporaryDirectory() as folder:
            deep = os.path.join(folder, "a-folder-" + "x" * COLUMNS)
            os.mkdir(deep)
            library = os.path.join(deep, os.path.basename(ARGS.scripted))
            shutil.copy(ARGS.scripted, library)
            process = scripted("-k", "2", library=library)
        self.assertEqual(process.returncode, STATUS_AIM_MISSED, process.stderr)
        wide = [line for line in process.stdout.splitlines()
                if len(line) > COLUMNS]
        self.assertEqual(wide, [f"- Library: `{library}`"])
        # Every table whole: each row has its header's columns.
        found = tables(process.stdout)
        self.assertGreaterEqual(len(found), 6, process.stdout)
        for table in found:
            with self.subTest(table=table[0]):
                self.assertRegex(table[1], r"^\|(-+:?\|)+$")
                for line in table:
                    self.assertEqual(line.count("|"), table[0].count("|"),
                                     line)


class Watched:
    """A run whose threads' names are sampled every few milliseconds from
    /proc/PID/task/*/comm while it lasts."""

    def __init__(self, *arguments, prefix=()):
        self.names = set()
        self.process = subprocess.Popen(
            [*prefix, ARGS.bench, *arguments], stdout=subprocess.PIPE,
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


class Measuring(unittest.TestCase):
    """The real library: one call a row and a one-second reference."""

    def setUp(self):
        # Two processors where taskset can say so: fewer threads to watch,
        # and the same run on any machine.
        available = sorted(os.sched_getaffinity(0))
        self.prefix = (taskset(available[:2]) if shutil.which("taskset")
                       else [])

    def assertReport(self, watched):
        # Printed either way; status 1 exactly when an aim says no.
        self.assertIn(watched.returncode, (STATUS_ALL_MET, STATUS_AIM_MISSED),
                      watched.stderr)
        self.assertEqual(watched.returncode == STATUS_AIM_MISSED,
                         bool(missed_aims(watched.stdout)), watched.stdout)
        self.assertIn("| Idle | 1 |", watched.stdout)
        self.assertRegex(watched.stdout, r"(?m)^- Clocksource: `[\w-]+`$")
        # In prose, wrapped.
        self.assertIn("agreement with the operating system's raw clock",
                      " ".join(watched.stdout.split()))

    def test_with_load_busy_threads_run_and_csv_is_written(self):
        out = tempfile.mkdtemp()
        try:
            watched = Watched("-k", "1", "--reference-seconds", "1", "--csv",
                              out, prefix=self.prefix)
            self.assertReport(watched)
            self.assertIn(BUSY_THREAD, watched.names)
            self.assertRegex(watched.stdout, BUSY_ROW + r" 1 \|")
            with open(os.path.join(out, "calls.csv")) as csv:
                rows = [line.split(",")[0] for line in csv.read().splitlines()]
            self.assertEqual(rows[0], "row")
            for row in ["idle", "busy", "oversubscribed", "at_once"]:
                self.assertIn(row, rows)
            with open(os.path.join(out, "uptime.csv")) as csv:
                lines = csv.read().splitlines()
            self.assertEqual(len(lines), 7)  # header and six rows
            self.assertTrue(lines[6].startswith("62,"))
            if shutil.which("gnuplot"):
                with open(os.path.join(out, "uptime.png"), "rb") as png:
                    self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        finally:
            shutil.rmtree(out)

    def test_no_load_starts_no_busy_thread(self):
        watched = Watched("-k", "1", "--reference-seconds", "1", "--no-load",
                          prefix=self.prefix)
        self.assertReport(watched)
        self.assertNotIn(BUSY_THREAD, watched.names)
        self.assertGreater(len(watched.names), 0)  # the watch saw the run
        self.assertIn("busy threads: none (`--no-load`)", watched.stdout)
        self.assertNotRegex(watched.stdout, BUSY_ROW)
        self.assertNotIn("busy threads on", watched.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *REST], verbosity=2)
