"""A binding's sample host (bindings/<language>/tests/VelkarinHost.*) run as
a process, the way an application using the binding runs: its output and
exit status against the real library, against stand-ins that script the
result or lack the export, and with no library to find. Every host prints
one figure as the velkarin tool does and exits with the tool's statuses.
The library is always offered as libVelkarin.so.1 alone, in a folder on
LD_LIBRARY_PATH, never with the -dev package's libVelkarin.so beside it.
Classes are run by name from ctest, so the one-second measurement runs on
its own and the rest alongside other tests.

  test_host.py --language NAME --host PROGRAM [--runner RUNNER]
               [--config FILE]
               --tool TOOL --library LIB --scripted LIB --no-export LIB
               [unittest arguments]

--runner runs the host (mono for a .NET program); --config is a file the
host needs beside it (a Mono program's .config, which maps the library's
name to its soname).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "support"))
from commands import run as run_checked  # noqa: E402

ARGS = None
SONAME = "libVelkarin.so.1"
RESULT = re.compile(r"^(\d+\.\d{3}) MHz\n$")
STATUS_USAGE, STATUS_CANNOT_LOAD, STATUS_NO_EXPORT, STATUS_NO_FIGURE = \
    2, 3, 4, 5


def offered(library, directory):
    """A folder holding `library` as libVelkarin.so.1 and nothing else."""
    shutil.copy(library, os.path.join(directory, SONAME))
    return directory


def run_host(library_path, *arguments, env=None, cwd=None,
             beside_config=True):
    """The host copied into an application folder of its own, with the
    library path it is given; the finished process, stdout and stderr
    apart."""
    with tempfile.TemporaryDirectory(prefix="velkarin-app-") as app:
        host = shutil.copy(ARGS.host, app)
        if ARGS.config and beside_config:
            shutil.copy(ARGS.config,
                        os.path.join(app, os.path.basename(host) + ".config"))
        env = dict(env or os.environ, LD_LIBRARY_PATH=library_path)
        return subprocess.run([*ARGS.runner, host, *arguments],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env, cwd=cwd or app,
                              timeout=120, check=False)


def scripted(results):
    return dict(os.environ, VELKARIN_SCRIPTED_MHZ=results)


class Results(unittest.TestCase):
    """The float the library returns, printed as the tool prints it."""

    # Scripted results; the tool's output for each is the expectation.
    CASES = [
        "2445.412",
        "1234.5678",   # not a float: its nearest float is what comes back
        "2445.0625",   # a float exactly between two thousandths: to even
        "2445.1875",   # likewise, upwards
        "0.0625",
        "99999.9995",
    ]

    def test_each_result_is_printed_as_the_tool_prints_it(self):
        with tempfile.TemporaryDirectory() as directory:
            path = offered(ARGS.scripted, directory)
            for results in self.CASES:
                with self.subTest(results=results):
                    process = run_host(path, env=scripted(results))
                    self.assertEqual(process.returncode, 0, process.stderr)
                    tool = run_checked(ARGS.tool, "--library",
                                       os.path.join(path, SONAME),
                                       env=scripted(results))
                    self.assertEqual(process.stdout, tool)
                    self.assertEqual(process.stderr, "")

    def test_no_figure(self):
        with tempfile.TemporaryDirectory() as directory:
            process = run_host(offered(ARGS.scripted, directory),
                               env=scripted("0"))
        self.assertEqual(process.returncode, STATUS_NO_FIGURE, process.stdout)
        self.assertEqual(process.stdout, "")
        self.assertTrue(process.stderr.startswith(
            f"velkarin-{ARGS.language}-host: no figure: "), process.stderr)


class Loading(unittest.TestCase):
    """Where the binding looks for the library, and what it says when the
    library is not there or not usable."""

    def test_failures_name_the_file_and_why(self):
        cases = [
            # what the folder on the library path holds, status, message
            (None, STATUS_CANNOT_LOAD,
             r"cannot load libVelkarin\.so\.1\b.*: .*(cannot open shared "
             r"object file|libVelkarin\.so\.1)"),
            (ARGS.no_export, STATUS_NO_EXPORT,
             r"no ProcSpeedCalc in .*ProcSpeedCalc"),
        ]
        for library, status, message in cases:
            with self.subTest(library=library):
                with tempfile.TemporaryDirectory() as directory:
                    if library:
                        offered(library, directory)
                    process = run_host(directory)
                self.assertEqual(process.returncode, status, process.stdout)
                self.assertEqual(process.stdout, "")
                self.assertRegex(process.stderr,
                                 rf"^velkarin-{ARGS.language}-host: " +
                                 message)

    def test_an_argument_is_refused_before_anything_is_loaded(self):
        process = run_host("/nonexistent", "--json")
        self.assertEqual(process.returncode, STATUS_USAGE, process.stdout)
        self.assertEqual(process.stdout, "")
        self.assertEqual(process.stderr.splitlines(), [
            f"velkarin-{ARGS.language}-host: takes no arguments, not "
            "'--json'"])

    def test_a_library_planted_in_the_current_directory_is_not_loaded(self):
        # Every name a loader might try, in the current directory; none on
        # the library path.
        with tempfile.TemporaryDirectory() as current, \
                tempfile.TemporaryDirectory() as empty:
            for name in (SONAME, "libVelkarin.so", "Velkarin.so", "Velkarin",
                         "libVelkarin"):
                shutil.copy(ARGS.scripted, os.path.join(current, name))
            process = run_host(empty, env=scripted("4242"), cwd=current)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD,
                         process.stdout)
        self.assertEqual(process.stdout, "")

    def test_without_its_config_mono_names_the_missing_dllmap(self):
        if not ARGS.config:
            self.skipTest("the host needs no configuration file")
        with tempfile.TemporaryDirectory() as directory:
            process = run_host(offered(ARGS.scripted, directory),
                               env=scripted("2445"), beside_config=False)
        self.assertEqual(process.returncode, STATUS_CANNOT_LOAD,
                         process.stdout)
        self.assertIn('<dllmap dll="Velkarin" target="libVelkarin.so.1" '
                      'os="linux"/>', process.stderr)


class Measuring(unittest.TestCase):
    """The real library, one second a call."""

    def test_rate_is_close_to_the_tools(self):
        with tempfile.TemporaryDirectory() as directory:
            path = offered(os.path.realpath(ARGS.library), directory)
            process = run_host(path)
            tool = run_checked(ARGS.tool, "--library",
                               os.path.join(path, SONAME))
        self.assertEqual(process.returncode, 0, process.stderr)
        host_rate = float(RESULT.match(process.stdout).group(1))
        tool_rate = float(RESULT.match(tool).group(1))
        print(f"\nhost: {process.stdout.strip()}, tool: {tool.strip()}",
              file=sys.stderr)
        self.assertAlmostEqual(host_rate / tool_rate, 1.0, delta=0.01)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--language", required=True,
                        help="as the host names itself: dotnet, pascal")
    parser.add_argument("--host", required=True)
    parser.add_argument("--runner", action="append", default=[])
    parser.add_argument("--config")
    for option in ("--tool", "--library", "--scripted", "--no-export"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
