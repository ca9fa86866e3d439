"""The velkarin Python package as its users get it: the wheel that the
CMake target 'wheel' leaves in packages/, its contents and tags, and (on
Linux) the package installed by pip into a fresh virtual environment and
run from a folder outside the source tree. Classes are run by name from
ctest, so the one-second measurements can run on their own.

  test_python.py --python PY --packages DIR --version V --platform TAG
                 --library LIB --license FILE
                 [--objdump OBJDUMP --tool TOOL --scripted LIB
                  --no-export LIB] [unittest arguments]
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

# The build script is read from the source tree, which stays as it was.
sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "..", "..", "tests", "support"))
from binaries import pe_machine, single  # noqa: E402
from commands import capture, files_under, run  # noqa: E402

ARGS = None

STATUS_FAILED, STATUS_USAGE, STATUS_CANNOT_LOAD = 1, 2, 3
STATUS_NO_EXPORT, STATUS_NO_COUNTER = 4, 5
RESULT = re.compile(r"^(\d+\.\d{3}) MHz\n$")


def load_build_script():
    found = importlib.util.spec_from_file_location(
        "build_wheel", os.path.join(SOURCE, "build_wheel.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def wheel_path():
    return os.path.join(ARGS.packages, f"velkarin-{ARGS.version}-py3-none-"
                        f"{ARGS.platform}.whl")


def library_name():
    return "Velkarin.dll" if ARGS.platform.startswith("win") \
        else "libVelkarin.so.1"


class Wheel(unittest.TestCase):
    """What the wheel holds and how it is tagged."""

    @classmethod
    def setUpClass(cls):
        cls.wheel = zipfile.ZipFile(wheel_path())
        cls.info = f"velkarin-{ARGS.version}.dist-info"

    @classmethod
    def tearDownClass(cls):
        cls.wheel.close()

    def test_tags_name_the_platform_of_the_library_inside(self):
        lines = self.wheel.read(f"{self.info}/WHEEL").decode().splitlines()
        self.assertIn("Root-Is-Purelib: false", lines)
        self.assertEqual([line for line in lines if line.startswith("Tag:")],
                         [f"Tag: py3-none-{platform}"
                          for platform in ARGS.platform.split(".")])

    def test_holds_the_package_its_metadata_and_licence_only(self):
        package = os.path.join(SOURCE, "src", "velkarin")
        sources = {f"velkarin/{name}" for name in files_under(package)
                   if "__pycache__" not in name}
        metadata = {f"{self.info}/{name}" for name in
                    ("METADATA", "WHEEL", "RECORD", "top_level.txt",
                     "LICENSE")}
        library = f"velkarin/{library_name()}"
        self.assertEqual(set(self.wheel.namelist()),
                         sources | metadata | {library})
        for name in sources:
            with open(os.path.join(SOURCE, "src", name), "rb") as file:
                self.assertEqual(self.wheel.read(name), file.read(), name)
        with open(ARGS.library, "rb") as file:
            self.assertEqual(self.wheel.read(library), file.read())
        with open(ARGS.license, "rb") as file:
            self.assertEqual(self.wheel.read(f"{self.info}/LICENSE"),
                             file.read())
        metadata = self.wheel.read(f"{self.info}/METADATA").decode()
        self.assertIn(f"\nVersion: {ARGS.version}\n", metadata)

    def test_record_lists_every_file_with_its_hash_and_size(self):
        record = f"{self.info}/RECORD"
        listed = {}
        for line in self.wheel.read(record).decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            listed[name] = (digest, size)
        self.assertEqual(set(listed), set(self.wheel.namelist()))
        self.assertEqual(listed.pop(record), ("", ""))
        for name, (digest, size) in listed.items():
            data = self.wheel.read(name)
            expected = base64.urlsafe_b64encode(
                hashlib.sha256(data).digest()).rstrip(b"=").decode()
            self.assertEqual((digest, size), (f"sha256={expected}",
                                              str(len(data))), name)

    def test_the_library_is_what_the_tag_promises(self):
        data = self.wheel.read(f"velkarin/{library_name()}")
        if ARGS.platform.startswith("win"):
            self.assertEqual(pe_machine(data), {
                "win32": 0x014C, "win_amd64": 0x8664}[ARGS.platform])
            return
        # manylinux_2_17: no glibc symbol version newer than 2.17.
        self.assertEqual(data[:4], b"\x7fELF")
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, library_name())
            with open(path, "wb") as file:
                file.write(data)
            symbols = run(ARGS.objdump, "-T", path)
        versions = {tuple(int(part) for part in found.split("."))
                    for found in re.findall(r"\bGLIBC_([\d.]+)\b", symbols)}
        self.assertTrue(versions, symbols)
        self.assertLessEqual(max(versions), (2, 17), symbols)

    def test_two_builds_give_the_same_bytes_and_leave_the_sources_alone(self):
        before = files_under(SOURCE)
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH",
                                   load_build_script().DEFAULT_EPOCH))
        with tempfile.TemporaryDirectory() as scratch:
            # Files copied now carry times other than the first build's.
            built = run(ARGS.python, os.path.join(SOURCE, "build_wheel.py"),
                        "--library", ARGS.library, "--license", ARGS.license,
                        "--stage", os.path.join(scratch, "stage"),
                        "--output", os.path.join(scratch, "out")
                        ).splitlines()[-1]
            self.assertEqual(os.path.basename(built),
                             os.path.basename(wheel_path()))
            with open(built, "rb") as again, open(wheel_path(), "rb") as first:
                self.assertEqual(again.read(), first.read())
        self.assertEqual({entry.date_time for entry in self.wheel.infolist()},
                         {time.gmtime(epoch)[:6]})
        self.assertEqual(files_under(SOURCE), before)


class Installed:
    """A fresh virtual environment with the wheel installed by pip, no
    index; commands run from an empty folder outside the source tree."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.venv = os.path.join(cls.scratch.name, "venv")
        run(ARGS.python, "-m", "venv", cls.venv)
        cls.python = os.path.join(cls.venv, "bin", "python")
        run(cls.python, "-m", "pip", "install", "--no-index", "--quiet",
            "--disable-pip-version-check", wheel_path())
        cls.folder = os.path.join(cls.scratch.name, "empty")
        os.mkdir(cls.folder)
        cls.installed = os.path.dirname(cls.python_of(
            "import velkarin; print(velkarin.library_path())").strip())

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def python_of(cls, code, **keywords):
        return run(cls.python, "-c", code, cwd=cls.folder, **keywords)

    def command(self, *arguments, package=None, env=None, cwd=None, **keys):
        """python -m velkarin, from the installed package or from a copy of
        it in package (a folder put first on the module path)."""
        env = dict(env or os.environ)
        env.pop("PYTHONPATH", None)
        if package:
            env["PYTHONPATH"] = package
        return capture(self.python, "-m", "velkarin", *arguments, env=env,
                       cwd=cwd or self.folder, timeout=60, **keys)

    @classmethod
    def package_copy(cls, library):
        """A copy of the installed package in a new folder, its library
        replaced by the file library, by bytes, or (None) by nothing."""
        folder = tempfile.mkdtemp(dir=cls.scratch.name)
        package = os.path.join(folder, "velkarin")
        shutil.copytree(cls.installed, package,
                        ignore=shutil.ignore_patterns("__pycache__"))
        path = os.path.join(package, "libVelkarin.so.1")
        os.remove(path)
        if isinstance(library, bytes):
            with open(path, "wb") as file:
                file.write(library)
        elif library is not None:
            shutil.copyfile(library, path)
        return folder, path

    @staticmethod
    def plant(folder, library):
        """library as libVelkarin.so.1 in folder; an environment with that
        folder and the current directory on the loader's path."""
        shutil.copyfile(library, os.path.join(folder, "libVelkarin.so.1"))
        return dict(os.environ, LD_LIBRARY_PATH=f".:{folder}")


class Package(Installed, unittest.TestCase):
    """The installed package over stand-ins of the library, which answer
    at once: its output and statuses against the tool's."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scripted, _ = cls.package_copy(ARGS.scripted)

    # VELKARIN_SCRIPTED_MHZ: every rule of the tool's number text (plain
    # or exponent, whichever is shorter; the fewest digits; 2**87, whose
    # nearest 8 digits do not read back but others do), and what is not a
    # rate.
    RESULTS = ["2445.412", "2596.1301", "100", "0.1", "16777217", "1e10",
               "1e-07", "3.4028235e38", "1.5474251e26", "1.4e-45",
               "1234567.9", "0.001", "0", "-2400", "inf", "-inf", "nan"]

    def test_prints_and_exits_as_the_tool_does(self):
        for results in self.RESULTS:
            for arguments in ([], ["--json"]):
                with self.subTest(results=results, arguments=arguments):
                    env = dict(os.environ, VELKARIN_SCRIPTED_MHZ=results)
                    tool = capture(ARGS.tool, "--library", ARGS.scripted,
                                   *arguments, env=env, timeout=60)
                    ours = self.command(*arguments, package=self.scripted,
                                        env=env)
                    self.assertEqual(
                        (ours.returncode, ours.stdout, ours.stderr),
                        (tool.returncode, tool.stdout, tool.stderr))
                    if ours.returncode == 0 and arguments:
                        report = json.loads(ours.stdout)
                        self.assertEqual(single(report["results_mhz"][0]),
                                         single(float(results)))
        # The table reaches both failures.
        self.assertEqual(self.command(package=self.scripted, env=dict(
            os.environ, VELKARIN_SCRIPTED_MHZ="0")).returncode,
            STATUS_NO_COUNTER)

    LOAD_FAILURES = [
        # the package's library, the status, the reason the loader gives
        ("missing", STATUS_CANNOT_LOAD, r"cannot open shared object file: "
         r"No such file or directory"),
        ("text", STATUS_CANNOT_LOAD, r"invalid ELF header"),
        ("empty", STATUS_CANNOT_LOAD, r"file too short"),
        ("no export", STATUS_NO_EXPORT, r"undefined symbol: ProcSpeedCalc"),
    ]

    def test_a_library_that_cannot_be_loaded_is_named_with_the_reason(self):
        libraries = {"missing": None, "text": b"not a library\n" * 100,
                     "empty": b"", "no export": ARGS.no_export}
        # With a working stand-in in the current directory and on the
        # loader's path: neither is ever tried instead.
        for library, status, reason in self.LOAD_FAILURES:
            with self.subTest(library=library):
                package, path = self.package_copy(libraries[library])
                with tempfile.TemporaryDirectory() as current:
                    env = self.plant(current, ARGS.scripted)
                    env.update(VELKARIN_SCRIPTED_MHZ="4242",
                               PYTHONPATH=package)
                    # Imported without the library; the call says why.
                    caught = capture(self.python, "-c", "\n".join([
                        "import velkarin",
                        "try:",
                        "    velkarin.proc_speed_calc()",
                        "except velkarin.LibraryError as error:",
                        "    print(type(error).__name__,",
                        "          isinstance(error, OSError))",
                        "    print(error.path)",
                        "    print(error)"]), env=env, cwd=current,
                        timeout=60)
                    process = self.command(env=env, package=package,
                                           cwd=current)
                what = "no ProcSpeedCalc in" if status == STATUS_NO_EXPORT \
                    else "cannot load"
                kind = "MissingExportError" \
                    if status == STATUS_NO_EXPORT else "LibraryError"
                lines = caught.stdout.splitlines()
                self.assertEqual(caught.returncode, 0, caught.stderr)
                self.assertEqual(lines[:2], [f"{kind} True", path])
                self.assertRegex(lines[2], rf"^{what} {re.escape(path)}: "
                                 rf".*{reason}$")
                self.assertEqual(process.returncode, status, process.stdout)
                self.assertEqual(process.stdout, "")
                self.assertEqual(process.stderr, f"velkarin: {lines[2]}\n")

    def test_a_library_in_the_current_directory_is_not_loaded(self):
        # The package's own stand-in answers; the planted one, with no
        # ProcSpeedCalc, would fail.
        with tempfile.TemporaryDirectory() as current:
            env = self.plant(current, ARGS.no_export)
            env["VELKARIN_SCRIPTED_MHZ"] = "2400"
            process = self.command(package=self.scripted, env=env,
                                   cwd=current)
        self.assertEqual((process.returncode, process.stdout, process.stderr),
                         (0, "2400.000 MHz\n", ""))

    USAGE_ERRORS = [
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["extra"], "unrecognized arguments: extra"),
        (["--json=yes"], "argument --json: ignored explicit argument 'yes'"),
    ]

    def test_a_bad_option_is_a_usage_error_before_any_call(self):
        env = dict(os.environ, VELKARIN_SCRIPTED_MHZ="2400",
                   VELKARIN_SCRIPTED_ANNOUNCE="1")
        for arguments, message in self.USAGE_ERRORS:
            with self.subTest(arguments=arguments):
                process = self.command(*arguments, package=self.scripted,
                                       env=env)
                self.assertEqual(process.returncode, STATUS_USAGE)
                self.assertEqual(process.stdout, "")
                self.assertEqual(process.stderr.splitlines(), [
                    "usage: python -m velkarin [-h] [--json]",
                    f"velkarin: error: {message}"])
        process = self.command("--help", package=self.scripted, env=env)
        self.assertEqual((process.returncode, process.stderr), (0, ""))
        for status in (0, 1, 2, 3, 4, 5, 130):
            self.assertRegex(process.stdout, rf"(?m)^ +{status}  \w")

    def test_lost_output_is_a_write_error_as_the_tools(self):
        env = dict(os.environ, VELKARIN_SCRIPTED_MHZ="2400",
                   VELKARIN_SCRIPTED_ANNOUNCE="1")
        for output in ("/dev/full", "closed"):
            for arguments in ([], ["--json"]):
                with self.subTest(output=output, arguments=arguments):
                    results = []
                    for command in ([ARGS.tool, "--library", ARGS.scripted],
                                    [self.python, "-m", "velkarin"]):
                        command = [*command, *arguments]
                        ours = dict(env, PYTHONPATH=self.scripted)
                        if output == "closed":
                            process = capture("sh", "-c", 'exec "$@" >&-',
                                              "sh", *command, env=ours,
                                              cwd=self.folder, stdout=None)
                        else:
                            with open(output, "w") as stdout:
                                process = capture(*command, env=ours,
                                                  cwd=self.folder,
                                                  stdout=stdout)
                        results.append((process.returncode, process.stderr))
                    self.assertEqual(results[1], results[0])
                    self.assertEqual(results[0][0], STATUS_FAILED)

    def test_ctrl_c_during_the_call_ends_it_quietly_with_130(self):
        env = dict(os.environ, VELKARIN_SCRIPTED_MHZ="2400",
                   VELKARIN_SCRIPTED_ANNOUNCE="1",
                   VELKARIN_SCRIPTED_DELAY_S="1", PYTHONPATH=self.scripted)
        process = subprocess.Popen(
            [self.python, "-m", "velkarin"], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=env, cwd=self.folder)
        try:
            self.assertEqual(process.stderr.readline(), "scripted: call 1\n")
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=60)
        finally:
            process.kill()
            process.wait()
        self.assertEqual((process.returncode, stdout, stderr), (130, "", ""))


class Measuring(Installed, unittest.TestCase):
    """The installed package measuring with its own library: a second a
    call."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        report = json.loads(run(ARGS.tool, "--json"))
        cls.tool_mhz = report["results_mhz"][0]

    def assertCloseToTheTool(self, mhz):
        self.assertGreater(mhz, 0)
        self.assertLess(abs(mhz / self.tool_mhz - 1), 0.01,
                        (mhz, self.tool_mhz))

    def test_a_call_returns_the_float_the_library_returned(self):
        found = json.loads(self.python_of("\n".join([
            "import json, time, velkarin",
            "start = time.monotonic()",
            "mhz = velkarin.proc_speed_calc()",
            "print(json.dumps([repr(mhz), time.monotonic() - start]))"])))
        mhz, seconds = float(found[0]), found[1]
        self.assertCloseToTheTool(mhz)
        self.assertEqual(mhz, single(mhz))
        self.assertGreaterEqual(seconds, 0.99)

    def test_four_threads_calling_at_once_overlap(self):
        found = json.loads(self.python_of("\n".join([
            "import json, threading, time, velkarin",
            "results = []",
            "start = threading.Barrier(4)",
            "def measure():",
            "    start.wait()",
            "    results.append(velkarin.proc_speed_calc())",
            "threads = [threading.Thread(target=measure) for _ in range(4)]",
            "began = time.monotonic()",
            "for thread in threads: thread.start()",
            "for thread in threads: thread.join()",
            "print(json.dumps([results, time.monotonic() - began]))"])))
        results, seconds = found
        self.assertEqual(len(results), 4)
        for mhz in results:
            self.assertCloseToTheTool(mhz)
        # Each call keeps its thread for a second; one after another would
        # take four.
        self.assertGreaterEqual(seconds, 0.99)
        self.assertLess(seconds, 2.5)

    def test_the_command_prints_one_figure_from_its_own_library(self):
        # A stand-in that would answer 4242 waits in the current directory
        # and on the loader's path.
        with tempfile.TemporaryDirectory() as current:
            env = self.plant(current, ARGS.scripted)
            env["VELKARIN_SCRIPTED_MHZ"] = "4242"
            text = self.command(env=env, cwd=current)
            report = self.command("--json", env=env, cwd=current)
        self.assertEqual((text.returncode, text.stderr), (0, ""))
        figure = RESULT.match(text.stdout)
        self.assertIsNotNone(figure, text.stdout)
        self.assertCloseToTheTool(float(figure.group(1)))

        self.assertEqual((report.returncode, report.stderr), (0, ""))
        found = json.loads(report.stdout)
        self.assertEqual(list(found), [
            "count", "results_mhz", "median_mhz", "minimum_mhz",
            "maximum_mhz", "spread_ppm", "interrupted"])
        mhz = found["results_mhz"][0]
        self.assertIsInstance(mhz, float)
        self.assertCloseToTheTool(mhz)
        self.assertEqual(found, {
            "count": 1, "results_mhz": [mhz], "median_mhz": mhz,
            "minimum_mhz": mhz, "maximum_mhz": mhz, "spread_ppm": 0,
            "interrupted": False})
        self.assertIs(type(found["count"]), int)
        self.assertIs(found["interrupted"], False)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", required=True,
                        help="the interpreter that builds the wheel and "
                        "makes the virtual environment")
    parser.add_argument("--packages", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--objdump")
    parser.add_argument("--tool")
    parser.add_argument("--scripted")
    parser.add_argument("--no-export")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
