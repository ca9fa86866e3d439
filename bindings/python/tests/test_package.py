"""The velkarin package as its users get it on Linux: installed by pip
from the wheel into a fresh virtual environment, run from a folder outside
the source tree; over stand-ins of the library, which answer at once, and
(marked `measuring`) over its own library, a second a call."""

import errno
import json
import os
import re
import signal
import subprocess
import struct

import pytest

from velkarin_harness.binaries import RATE_LINE, single
from velkarin_harness.commands import capture, limit, run

pytestmark = pytest.mark.linux

PROG = "python -m velkarin"


def bits(value):
    return struct.pack("<d", value)


@pytest.fixture(scope="session")
def scripted(build, installed):
    """A copy of the package whose library is the scripted stand-in, which
    answers VELKARIN_SCRIPTED_MHZ."""
    return installed.package_copy(build.scripted)[0]


def scripted_env(results="2400", **settings):
    return dict(os.environ, VELKARIN_SCRIPTED_MHZ=results,
                VELKARIN_SCRIPTED_ANNOUNCE="1", **settings)


# ---- The command and the call over the scripted stand-in ----

# VELKARIN_SCRIPTED_MHZ, read by the stand-in as a float32: ordinary
# figures, the largest and smallest floats, one that a float32 cannot hold
# (16777217), powers of ten that it holds only approximately.
FIGURES = ["2445.412", "2596.1301", "100", "0.1", "16777217", "1e10",
           "1e-07", "3.4028235e38", "1.5474251e26", "1.4e-45", "1234567.9",
           "0.001"]


@pytest.mark.parametrize("results", FIGURES)
def test_the_command_prints_the_figure_the_library_returned(
        installed, scripted, results):
    mhz = single(float(results))
    env = scripted_env(results)
    text = installed.command(package=scripted, env=env)
    report = installed.command("--json", package=scripted, env=env)
    call = "scripted: call 1\n"
    assert (text.returncode, text.stderr) == (0, call)
    figure = RATE_LINE.match(text.stdout)
    assert figure, text.stdout
    assert abs(float(figure.group(1)) - mhz) <= 0.0005
    # JSON: the float32 exactly, widened to a double, bit for bit.
    assert (report.returncode, report.stderr) == (0, call)
    found = json.loads(report.stdout)
    assert list(found) == ["mhz"]
    assert bits(found["mhz"]) == bits(mhz), (report.stdout, mhz)


@pytest.mark.parametrize("results", FIGURES)
def test_a_call_returns_the_float32_exactly(installed, scripted, results):
    found = installed.python_of(
        "import velkarin; print(velkarin.proc_speed_calc().hex())",
        package=scripted, env=scripted_env(results), stderr=subprocess.PIPE)
    assert float.fromhex(found.strip()) == single(float(results))


@pytest.mark.parametrize("results, says", [
    ("0", "no figure: no high-resolution counter, or a read of it failed"),
    ("-0", "no figure: no high-resolution counter, or a read of it failed"),
    ("-2400", "no figure: ProcSpeedCalc returned -2400.0, not a clock rate"),
    ("inf", "no figure: ProcSpeedCalc returned inf, not a clock rate"),
    ("-inf", "no figure: ProcSpeedCalc returned -inf, not a clock rate"),
    ("nan", "no figure: ProcSpeedCalc returned nan, not a clock rate"),
])
@pytest.mark.parametrize("arguments", [[], ["--json"]])
def test_no_figure_is_said_with_its_status(build, installed, scripted,
                                           results, says, arguments):
    process = installed.command(*arguments, package=scripted,
                                env=scripted_env(results))
    assert (process.returncode, process.stdout, process.stderr) == \
        (build.statuses["no_figure"], "",
         f"scripted: call 1\n{PROG}: {says}\n")


LOAD_FAILURES = [
    # the package's library, errno, the reason the loader gives
    ("missing", errno.ENOENT,
     r"cannot open shared object file: No such file or directory"),
    ("text", errno.ENOEXEC, r"invalid ELF header"),
    ("empty", errno.ENOEXEC, r"file too short"),
    ("no export", None, r"undefined symbol: ProcSpeedCalc"),
]

# Python run by the tests: the error of one call, as JSON.
CAUGHT = """\
import json, velkarin
try:
    velkarin.proc_speed_calc()
except velkarin.LibraryError as error:
    print(json.dumps([type(error).__name__, isinstance(error, OSError),
                      error.errno, error.strerror, error.filename,
                      error.path, str(error)]))
"""


def library_of(build, library):
    return {"missing": None, "text": b"not a library\n" * 100, "empty": b"",
            "no export": build.no_export, "scripted": build.scripted}[library]


@pytest.mark.parametrize("library, number, reason", LOAD_FAILURES)
def test_a_library_that_cannot_be_loaded_is_named_once_with_the_reason(
        build, installed, tmp_path, library, number, reason):
    package, path = installed.package_copy(library_of(build, library))
    # With a working stand-in in the current directory and on the loader's
    # path: neither is ever tried instead.
    env = installed.plant(tmp_path, build.scripted)
    env.update(VELKARIN_SCRIPTED_MHZ="4242", PYTHONPATH=str(package))
    # Imported without the library; the call says why.
    caught = capture(installed.python, "-c", CAUGHT, env=env, cwd=tmp_path,
                     timeout=60)
    process = installed.command(env=env, package=package, cwd=tmp_path)

    assert caught.returncode == 0, caught.stderr
    kind, an_oserror, found_errno, strerror, filename, found_path, message = \
        json.loads(caught.stdout)
    missing_export = library == "no export"
    assert (kind, an_oserror) == (
        "MissingExportError" if missing_export else "LibraryError", True)
    assert (found_errno, filename, found_path) == (number, path, path)
    assert re.search(rf"{reason}$", strerror), strerror
    what = "no ProcSpeedCalc in" if missing_export else "cannot load"
    assert message == f"{what} {path}: {strerror}"
    assert message.count(path) == 1, message
    status = build.statuses["no_export" if missing_export else "cannot_load"]
    assert (process.returncode, process.stdout, process.stderr) == \
        (status, "", f"{PROG}: {message}\n")


RETRY = """\
import os, shutil, velkarin
path = velkarin.library_path()
try:
    velkarin.proc_speed_calc()
except velkarin.LibraryError as error:
    print(type(error).__name__)
shutil.copyfile(os.environ["RIGHT_LIBRARY"], path + ".new")
os.replace(path + ".new", path)
print(velkarin.proc_speed_calc().hex())
"""


@pytest.mark.parametrize("library, kind", [
    ("no export", "MissingExportError"), ("missing", "LibraryError"),
    ("text", "LibraryError")])
def test_after_a_failed_load_the_next_call_loads_the_file_again(
        build, installed, library, kind):
    # The right file put in place at the same path, in the same process:
    # had the first stayed loaded, dlopen would give it back.
    package, _ = installed.package_copy(library_of(build, library))
    found = installed.python_of(RETRY, package=package, env=scripted_env(
        "2445.412", RIGHT_LIBRARY=build.scripted), stderr=subprocess.PIPE)
    assert found.splitlines() == [kind, single(2445.412).hex()]


PICKLED = """\
import concurrent.futures, json, pickle, velkarin

def call():
    return velkarin.proc_speed_calc()

def fields(error):
    return [type(error).__name__, error.errno, error.strerror,
            error.filename, error.path, str(error)]

if __name__ == "__main__":
    try:
        call()
    except velkarin.LibraryError as raised:
        error = raised
    again = pickle.loads(pickle.dumps(error))
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        try:
            pool.submit(call).result()
        except velkarin.LibraryError as raised:
            from_worker = raised
    print(json.dumps([fields(error), fields(again), fields(from_worker)]))
"""


@pytest.mark.parametrize("library", ["missing", "no export"])
def test_the_error_pickles_and_reaches_the_parent_from_a_worker(
        build, installed, library):
    package, _ = installed.package_copy(library_of(build, library))
    raised, again, from_worker = json.loads(
        installed.python_of(PICKLED, package=package,
                            stderr=subprocess.PIPE))
    assert raised[0] == ("MissingExportError" if library == "no export"
                         else "LibraryError")
    assert again == raised
    assert from_worker == raised


def test_a_library_in_the_current_directory_is_not_loaded(
        build, installed, scripted, tmp_path):
    # The package's own stand-in answers; the planted one, with no
    # ProcSpeedCalc, would fail.
    env = installed.plant(tmp_path, build.no_export)
    env["VELKARIN_SCRIPTED_MHZ"] = "2400"
    process = installed.command(package=scripted, env=env, cwd=tmp_path)
    assert (process.returncode, process.stdout, process.stderr) == \
        (0, "2400.000 MHz\n", "")


@pytest.mark.parametrize("arguments, message", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["extra"], "unrecognized arguments: extra"),
    (["--json=yes"], "argument --json: ignored explicit argument 'yes'"),
])
def test_a_bad_option_is_a_usage_error_before_any_call(
        build, installed, scripted, arguments, message):
    process = installed.command(*arguments, package=scripted,
                                env=scripted_env())
    assert process.returncode == build.statuses["usage"]
    assert process.stdout == ""
    assert process.stderr.splitlines() == [
        f"usage: {PROG} [-h] [--json] [--version]",
        f"{PROG}: error: {message}"]


def test_help_and_version_answer_without_a_call(build, installed, scripted):
    env = scripted_env()
    process = installed.command("--help", package=scripted, env=env)
    assert (process.returncode, process.stderr) == (0, "")
    # The project's numbers, each with its meaning.
    statuses = build.statuses
    for name, meaning in [
            ("ok", "the figure was printed"),
            ("failed", "it could not be written"), ("usage", "a bad option"),
            ("cannot_load", "the library cannot be loaded"),
            ("no_export", "it has no ProcSpeedCalc"),
            ("no_figure", "no figure"), ("interrupted", "interrupted")]:
        assert f"{statuses[name]} {meaning}" in " ".join(
            process.stdout.split()), process.stdout
    process = installed.command("--version", package=scripted, env=env)
    assert (process.returncode, process.stdout, process.stderr) == \
        (0, f"velkarin {build.release['python']}\n", "")
    assert installed.python_of(
        "import velkarin; print(velkarin.__version__)").strip() == \
        build.release['python']


@pytest.mark.parametrize("output", ["/dev/full", "closed"])
@pytest.mark.parametrize("arguments", [[], ["--json"]])
def test_lost_output_is_said_with_the_failed_status(build, installed,
                                                    scripted, output,
                                                    arguments):
    env = installed.environment(scripted, scripted_env())
    command = [installed.python, "-m", "velkarin", *arguments]
    if output == "closed":
        # Found before a second is spent measuring for it: no call.
        process = capture("sh", "-c", 'exec "$@" >&-', "sh", *command,
                          env=env, cwd=installed.folder, stdout=None)
        said = f"{PROG}: cannot write the figure: {os.strerror(errno.EBADF)}"
    else:
        with open(output, "w") as stdout:
            process = capture(*command, env=env, cwd=installed.folder,
                              stdout=stdout)
        said = ("scripted: call 1\n"
                f"{PROG}: cannot write the figure: "
                f"{os.strerror(errno.ENOSPC)}")
    assert (process.returncode, process.stderr) == \
        (build.statuses["failed"], said + "\n")


def test_ctrl_c_during_the_call_ends_it_quietly_as_interrupted(
        build, installed, scripted):
    env = installed.environment(scripted, scripted_env(
        VELKARIN_SCRIPTED_DELAY_S="1"))
    process = subprocess.Popen(
        [installed.python, "-m", "velkarin"], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=env, cwd=installed.folder)
    try:
        assert process.stderr.readline() == "scripted: call 1\n"
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=limit(60))
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, stdout, stderr) == \
        (build.statuses["interrupted"], "", "")


# ---- Over its own library: a second a call ----

@pytest.fixture(scope="session")
def tool_mhz(build):
    """The velkarin tool's figure for this machine, the one to be near."""
    tool = build.optional("tool", "built with VELKARIN_BUILD_TOOL, on in a "
                          "top-level build")
    return json.loads(run(tool, "--json"))["results_mhz"][0]


def near(mhz, tool_mhz):
    return mhz > 0 and abs(mhz / tool_mhz - 1) < 0.01


@pytest.mark.measuring
def test_a_call_returns_the_float_the_library_returned(installed, tool_mhz):
    found = json.loads(installed.python_of("\n".join([
        "import json, time, velkarin",
        "start = time.monotonic()",
        "mhz = velkarin.proc_speed_calc()",
        "print(json.dumps([mhz.hex(), time.monotonic() - start]))"])))
    mhz, seconds = float.fromhex(found[0]), found[1]
    assert near(mhz, tool_mhz), (mhz, tool_mhz)
    assert mhz == single(mhz)
    assert seconds >= 0.99


@pytest.mark.measuring
def test_four_threads_calling_at_once_overlap(installed, tool_mhz):
    results, seconds = json.loads(installed.python_of("\n".join([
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
    assert len(results) == 4
    for mhz in results:
        assert near(mhz, tool_mhz), (mhz, tool_mhz)
    # Each call keeps its thread for a second; one after another would
    # take four.
    assert 0.99 <= seconds < 2.5


@pytest.mark.measuring
def test_the_command_prints_one_figure_from_its_own_library(
        build, installed, tool_mhz, tmp_path):
    # A stand-in that would answer 4242 waits in the current directory and
    # on the loader's path.
    env = installed.plant(tmp_path, build.scripted)
    env["VELKARIN_SCRIPTED_MHZ"] = "4242"
    text = installed.command(env=env, cwd=tmp_path)
    report = installed.command("--json", env=env, cwd=tmp_path)
    assert (text.returncode, text.stderr) == (0, "")
    figure = RATE_LINE.match(text.stdout)
    assert figure, text.stdout
    assert near(float(figure.group(1)), tool_mhz)
    assert (report.returncode, report.stderr) == (0, "")
    (mhz,) = json.loads(report.stdout).values()
    assert json.loads(report.stdout) == {"mhz": mhz}
    assert isinstance(mhz, float) and near(mhz, tool_mhz)
    assert mhz == single(mhz)
