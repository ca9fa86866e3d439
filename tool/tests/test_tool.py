"""The velkarin tool run as a user runs it: a process, its output, its exit
status, against the tree the suite is given (a Windows tool under Wine).
Tests marked `measuring` call the real library, a second a call; the rest
answer at once over the stand-ins."""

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
import time

import pytest

from velkarin_harness import binaries, commands, wine
from velkarin_harness.binaries import RATE, single
from velkarin_harness.commands import limit

linux = pytest.mark.linux
windows = pytest.mark.windows
measuring = pytest.mark.measuring

USAGE_LINE = ("Usage: velkarin [-n N | -t N] [--json | --prometheus] "
              "[-o FILE] [--library PATH]")
VERSION_LINE = r"^velkarin \d+\.\d+\.\d+$"
NO_SUCH_FILE = "cannot open shared object file: No such file or directory"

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


def assert_report(report, expected, build):
    assert sorted(report) == sorted(expected)
    if build.windows and build.bits == "32":
        # The 32-bit tool works out its doubles (the median of an even
        # count, the spread) in the x87's wider registers: the last bit
        # may differ from Python's double arithmetic.
        expected = {key: pytest.approx(value, rel=1e-15)
                    if isinstance(value, float) and value != single(value)
                    else value for key, value in expected.items()}
    assert {key: read_back(report[key], expected[key])
            for key in report} == expected


def not_a_rate(value):
    return f"velkarin: ProcSpeedCalc returned {value}, not a clock rate\n"


@pytest.fixture
def closed_pipe():
    """The writing end of a pipe whose reader has gone."""
    reader, writer = os.pipe()
    os.close(reader)
    yield writer
    os.close(writer)


# ---- Usage: options and values the tool refuses, before loading ----

@pytest.mark.parametrize("arguments, message", [
    # The number rules are the host kit's (tests/HostKitTest.cpp): here
    # only that each option has them, with its own range, and that their
    # message reaches the user.
    (["-n", "0"], r"--count: '0' is not a whole number in 1\.\.3600"),
    (["-n"], r"--count: 1 required N missing"),
    (["-t", "257"], r"--threads: '257' is not a whole number in 1\.\.256"),
    (["-n", "2", "-t", "2"], r"excludes"),
    (["-n", "2", "-n", "3"], r"--count"),
    (["--library", ""], r"--library: the path is empty"),
    (["--prometheus", "-t", "2"], r"excludes"),
    (["--prometheus", "--json"], r"excludes"),
    (["-o", ""], r"--output: the path is empty"),
    (["--output"], r"--output: 1 required FILE missing"),
    (["--bogus"], r"not expected: --bogus"),
    (["extra"], r"not expected: extra"),
])
def test_each_bad_option_or_value_is_a_usage_error(tool, arguments, message):
    process = tool.run(*arguments)
    assert process.returncode == tool.build.statuses["usage"], process.stderr
    assert process.stdout == ""
    lines = tool.errors(process)
    assert re.search("^velkarin: .*" + message, lines[0])
    assert USAGE_LINE in lines


# What the help says of a stop request and the statuses, in each system's
# words: Windows has Ctrl+C and Ctrl+Break, and no signals. The statuses
# by name, their numbers the build's; the benchmark's own are not the
# tool's.
TOOL_STATUSES = ["ok", "failed", "usage", "cannot_load", "no_export",
                 "no_figure", "interrupted"]
HELP_WORDS = {
    "Linux": (TOOL_STATUSES + ["terminated"], ["SIGTERM"], []),
    "Windows": (TOOL_STATUSES, ["Ctrl+Break"], ["SIGTERM", "SIGINT", "143"]),
}


def test_help_lists_the_options_and_exit_statuses(tool, build):
    helped = tool.help()
    for option in ("-n,--count", "-t,--threads", "--json", "--prometheus",
                   "-o,--output", "--library", "--version"):
        assert option in helped
    names, words, unwanted = HELP_WORDS[build.system]
    statuses = [build.statuses[name] for name in names]
    for status in statuses:
        assert re.search(rf"(?m)^ +{status}  \w", helped), status
    assert set(re.findall(r"(?m)^ +(\d+)  \w", helped)) == \
        {str(status) for status in statuses}
    for word in words:
        assert word in helped
    for word in unwanted:
        assert word not in helped
    # The usage line an error prints, not one of the parser's own.
    assert USAGE_LINE in helped.splitlines()
    assert "[OPTIONS]" not in helped


def test_help_keeps_within_80_columns(tool):
    assert [line for line in tool.help().splitlines() if len(line) > 80] \
        == []


def test_help_says_what_excludes_what_in_its_own_words(tool):
    helped = tool.help()
    for internal in ("Excludes", "Needs", "REQUIRED"):
        assert internal not in helped
    # At the end of the description, whose further lines are indented.
    further = r"(?:\n {20,}\S.*)*"
    assert re.search(rf"(?m)^  -n,--count N +.*{further}not with -t$", helped)
    assert re.search(rf"(?m)^  -t,--threads N +.*{further}not with -n$",
                     helped)


def test_docs_give_the_statuses_of_the_help_in_its_words(tool, build):
    # docs/tool.md describes what the tool defines: each status the help
    # lists, in the help's words and maybe more, and only those, but for
    # the other system's.
    helped = {status: " ".join(meaning.split()) for status, meaning in
              re.findall(r"(?m)^ +(\d+)  (.+(?:\n {7}\S.*)*)", tool.help())}
    with open(os.path.join(build.source, "docs", "tool.md"),
              encoding="utf-8") as file:
        documented = {status: meaning.replace("`", "") for status, meaning in
                      re.findall(r"(?m)^\| (\d+) \| ([^|]+) \|", file.read())}
    for status, meaning in helped.items():
        assert meaning in documented.get(status, ""), status
    elsewhere = "(Linux)" if tool.windows else "(Windows)"
    assert {status for status, meaning in documented.items()
            if elsewhere not in meaning} == set(helped)


@pytest.mark.parametrize("arguments", [
    *HELP_AND_ERRORS,
    # Windows' own spellings of it, there.
    *(pytest.param(arguments, marks=windows) for arguments in
      (["/?"], ["-?"], ["-?", "-n", "0"], ["-n", "0", "/?"])),
])
def test_help_wins_over_other_errors(tool, arguments):
    process = tool.run(*arguments)
    assert process.returncode == tool.build.statuses["ok"], process.stderr
    assert tool.stderr(process) == ""
    assert process.stdout == tool.help()


@pytest.mark.parametrize("spelling", ["/?", "-?"])
def test_the_help_lists_each_spelling_the_tool_takes_for_it(tool, spelling):
    # Windows' tools take /? and -? for help, and so does velkarin.exe; on
    # Linux they are no options, and the help does not name them.
    helped = tool.help()
    (line,) = [line for line in helped.splitlines()
               if line.startswith("  -h,--help ")]
    process = tool.run(spelling)
    if tool.windows:
        assert spelling in line
        assert process.returncode == tool.build.statuses["ok"], process.stderr
        assert process.stdout == helped
    else:
        assert spelling not in helped
        assert process.returncode == tool.build.statuses["usage"]
        assert tool.errors(process)[0] == \
            f"velkarin: The following argument was not expected: {spelling}"


# One option convention everywhere: Windows-style spellings of the
# options are not options, on Windows either.
@pytest.mark.parametrize("arguments, unexpected", [
    (["/json"], "/json"),
    (["/n", "2"], "/n"),
    (["/library:x.dll"], "/library:x.dll"),
])
def test_windows_style_options_are_refused(tool, arguments, unexpected):
    process = tool.scripted("2400", *arguments)
    assert process.returncode == tool.build.statuses["usage"], process.stdout
    assert process.stdout == ""
    assert tool.errors(process)[0].startswith(
        "velkarin: The following argument"), tool.errors(process)
    assert unexpected in tool.errors(process)[0]


# ---- Loading: a library that is missing, broken or without the export ----

def cannot_open(tool, path):
    """The pattern of the error for a library file that is not there."""
    if tool.windows:
        return (rf"velkarin: cannot load {re.escape(tool.windows_path(path))}"
                r": .+ \(error 126\)")
    return re.escape(f"velkarin: cannot load {path}: {NO_SUCH_FILE}")


@linux
def test_missing_file_names_the_path_and_the_loaders_message(tool):
    path = "/nonexistent/libVelkarin.so.1"
    process = tool.run("--library", path)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert process.stdout == ""
    assert process.stderr.splitlines() == [
        f"velkarin: cannot load {path}: {NO_SUCH_FILE}"]


@pytest.mark.parametrize("typed, tried", [
    *(pytest.param(typed, tried, marks=linux) for typed, tried in [
        ("missing.so", "missing.so"),
        ("./missing.so", "missing.so"),
        ("sub/./missing.so", "sub/missing.so"),
        # ".." is the loader's to follow: "sub" could be a link.
        ("sub/../missing.so", "sub/../missing.so")]),
    *(pytest.param(typed, "missing.dll", marks=windows) for typed in
      ("missing.dll", ".\\missing.dll", "./missing.dll")),
])
def test_a_relative_path_is_reported_as_the_absolute_one_tried(
        tool, folder, typed, tried):
    os.mkdir(os.path.join(folder, "sub"))
    process = tool.run("--library", typed, cwd=folder)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert process.stdout == ""
    (line,) = tool.errors(process)
    path = os.path.join(folder, tried)
    if tool.windows:
        path = os.path.normpath(path)
    assert re.fullmatch(cannot_open(tool, path), line), line


def test_a_file_that_is_not_a_library(tool, folder):
    path = os.path.join(folder, "text.dll" if tool.windows else "text.so")
    with open(path, "w") as file:
        file.write("not a shared object\n")
    process = tool.run("--library", path)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert process.stdout == ""
    (line,) = tool.errors(process)
    if tool.windows:
        # The loader's message has its inserts filled in, and the file is
        # named once.
        assert "%1" not in line
        assert line.count(tool.windows_path(path)) == 1, line
        assert line.startswith(f"velkarin: cannot load "
                               f"{tool.windows_path(path)}: "), line
        assert re.search(r"\(error 193\)$", line)
    else:
        assert line.count(path) == 1, line
        assert re.fullmatch(rf"velkarin: cannot load {re.escape(path)}: "
                            r".*(invalid ELF header|file too short)", line)


def beside_the_tool_only(tool, folder):
    """The pattern of the error for a library found nowhere it is looked
    for, with the tool alone in `folder`."""
    if tool.windows:
        tried = tool.windows_path(os.path.join(folder, tool.module))
        return (rf"velkarin: cannot load {re.escape(tried)} "
                r"\(beside velkarin\.exe only\): .+ \(error 126\)")
    return (r"velkarin: cannot load libVelkarin\.so\.1 \(beside velkarin, "
            r"then on the loader's path\): " + re.escape(NO_SUCH_FILE))


def test_no_library_beside_the_tool_or_on_the_loaders_path(tool, folder):
    process = tool.alone(folder)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert process.stdout == ""
    (line,) = tool.errors(process)
    assert re.fullmatch(beside_the_tool_only(tool, folder), line), line


def test_a_library_planted_in_the_current_directory_is_not_loaded(
        tool, build, folder):
    alone = os.path.join(folder, "tool")
    current = os.path.join(folder, "current")
    os.mkdir(current)
    program = tool.copy(alone)
    shutil.copy(build.scripted, os.path.join(current, tool.module))
    env = tool.scripted_env("4242")
    env.pop("LD_LIBRARY_PATH", None)
    process = tool.run(env=env, cwd=current, program=program)
    assert process.returncode == \
        tool.build.statuses["cannot_load"], process.stdout
    assert process.stdout == ""
    (line,) = tool.errors(process)
    assert re.fullmatch(beside_the_tool_only(tool, alone), line), line
    # The stand-in is a working library: named, it is loaded.
    process = tool.run("--library", tool.module, env=env, cwd=current,
                       program=program)
    assert process.returncode == 0, process.stderr
    assert process.stdout == "4242.000 MHz\n"


@linux
def test_library_without_the_export(tool, build):
    process = tool.run("--library", build.no_export)
    assert process.returncode == tool.build.statuses["no_export"]
    assert process.stdout == ""
    assert re.fullmatch(rf"velkarin: no ProcSpeedCalc in "
                        rf"{re.escape(tool.library_path(build.no_export))}: "
                        r"undefined symbol: ProcSpeedCalc\n",
                        process.stderr)


def test_version_names_the_library_it_would_load(tool, build):
    env = dict(os.environ)
    if build.sanitized:
        # The sanitizers' dlopen interceptor hides the tool's RUNPATH.
        env["LD_LIBRARY_PATH"] = os.path.dirname(build.library)
    process = tool.run("--version", env=env)
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert re.search(VERSION_LINE, lines[0])
    assert lines[1:] == [f"library: {tool.library_path(build.library)}"]

    if not tool.windows:
        process = tool.run("--version", "--library", build.no_export)
        assert process.returncode == 0, process.stderr
        assert process.stdout.splitlines()[1] == \
            f"library: {os.path.realpath(build.no_export)}"


@pytest.mark.parametrize("case", [
    "alone",
    pytest.param("a folder", marks=linux),
    "missing",
])
def test_version_fails_as_the_run_would_without_a_library(tool, folder,
                                                          case):
    # The version line, then the error and the status of the run.
    if case == "alone":
        process = tool.alone(os.path.join(folder, "tool"), "--version")
        message = beside_the_tool_only(tool, os.path.join(folder, "tool"))
    elif case == "a folder":
        process = tool.run("--version", "--library", folder)
        message = (rf"velkarin: cannot load {re.escape(folder)}: "
                   r".*Is a directory.*")
    else:
        name = "missing.dll" if tool.windows else "missing.so"
        process = tool.run("--library", name, "--version", cwd=folder)
        message = cannot_open(tool, os.path.join(folder, name))
    assert process.returncode == \
        tool.build.statuses["cannot_load"], process.stdout
    assert re.fullmatch(VERSION_LINE[1:-1] + "\n", process.stdout)
    assert re.fullmatch(message, "\n".join(tool.errors(process)))


@linux
def test_a_bare_file_name_is_a_file_in_the_current_directory(
        tool, build, folder):
    directory, name = os.path.split(build.no_export)
    # Found through the current directory, not the loader's path: it
    # loads, and then lacks the export.
    process = tool.run("--library", name, cwd=directory)
    assert process.returncode == \
        tool.build.statuses["no_export"], process.stderr
    process = tool.run("--library", name, cwd=folder)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert f"{folder}/{name}: cannot open" in process.stderr


# The tool's own machine types, as its messages name them.
MACHINES = {0x14C: "32-bit (x86)", 0x8664: "64-bit (x86-64)"}


def write_pe_header(path, machine, characteristics):
    """A file that is a PE header and nothing more: enough for the loader
    to read its machine type and refuse it."""
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    coff = struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 0, characteristics)
    with open(path, "wb") as file:
        file.write(dos + b"PE\0\0" + coff + bytes(512))


@windows
@pytest.mark.parametrize("machine, characteristics, described", [
    ("other", 0x2000, "a {other} DLL"),
    (0xAA64, 0x2000, "a 64-bit (ARM64) DLL"),
    (0x01C2, 0x2000, "a DLL of machine type 0x01C2"),
    ("other", 0x0002, "a {other} program"),
], ids=["other DLL", "ARM64 DLL", "unknown DLL", "other program"])
def test_a_dll_of_another_machine_type_is_named_with_the_programs(
        tool, folder, machine, characteristics, described):
    with open(tool.path, "rb") as file:
        program = binaries.pe_machine(file.read(4096))
    assert program in MACHINES
    own = MACHINES[program]
    if machine == "other":
        machine = 0x8664 if program == 0x14C else 0x14C
    described = described.format(other=MACHINES.get(machine))
    path = os.path.join(folder, f"{machine:04x}.dll")
    write_pe_header(path, machine, characteristics)
    process = tool.run("--library", path)
    assert process.returncode == tool.build.statuses["cannot_load"]
    (line,) = tool.errors(process)
    assert line == (
        f"velkarin: cannot load {tool.windows_path(path)}: it is "
        f"{described}, and this velkarin.exe is {own}: a program loads only "
        "DLLs of its own machine type (error 193)")


# ---- Scripted: the arithmetic and reports over a stand-in with known
# ---- results, which answers at once

@pytest.mark.parametrize("results, count, median, spread", [
    ("2400,2500,2450", 3, 2450.0, 100 / 2450 * 1e6),
    ("1000,3000,2000,4000", 4, 2500.0, 3000 / 2500 * 1e6),  # even count
    ("2445.414", 2, single(2445.414), 0.0),
    # Four results that all print as 2445.404 in text; the middle two of an
    # even count averaged exactly.
    ("2445.4038,2445.4041,2445.4043,2445.4036", 4,
     (single(2445.4038) + single(2445.4041)) / 2,
     (single(2445.4043) - single(2445.4036))
     / ((single(2445.4038) + single(2445.4041)) / 2) * 1e6),
])
def test_summary_of_a_sequence(tool, results, count, median, spread):
    values = [single(float(v)) for v in results.split(",")]
    expected = [values[i % len(values)] for i in range(count)]
    process = tool.scripted(results, "-n", str(count))
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""  # not a terminal
    lines = process.stdout.splitlines()
    assert lines[:count] == [f"{v:.3f} MHz" for v in expected]
    assert lines[count:] == [
        f"count    {count}",
        f"median   {median:.3f} MHz",
        f"minimum  {min(expected):.3f} MHz",
        f"maximum  {max(expected):.3f} MHz",
        f"spread   {spread:.1f} ppm"]

    # JSON: every figure exactly, the results as the floats the library
    # returned.
    report = json.loads(
        tool.scripted(results, "-n", str(count), "--json").stdout)
    assert_report(report, {
        "count": count, "results_mhz": expected, "median_mhz": median,
        "minimum_mhz": min(expected), "maximum_mhz": max(expected),
        "spread_ppm": spread, "interrupted": False}, tool.build)


NO_COUNTER = ("velkarin: no figure: no high-resolution counter on this "
              "machine, or a read of it failed\n")


@pytest.mark.parametrize("results, arguments, message", [
    ("0", [], NO_COUNTER),
    ("0", ["--json"], NO_COUNTER),
    ("2400,0", ["-n", "3"], NO_COUNTER),  # after one result
    ("2400,0,2400", ["-t", "3"], NO_COUNTER),
    # Not rates either: never printed as figures, and named as what they
    # are.
    ("nan", [], not_a_rate("NaN")),
    ("nan", ["--json"], not_a_rate("NaN")),
    ("-nan", ["-t", "2", "--json"], not_a_rate("NaN")),
    ("inf", [], not_a_rate("+infinity")),
    ("inf", ["--json"], not_a_rate("+infinity")),
    ("2400,-inf", ["-n", "2", "--json"], not_a_rate("-infinity")),
    ("2400,inf", ["-t", "2"], not_a_rate("+infinity")),
    ("-inf", ["-t", "2"], not_a_rate("-infinity")),
    ("-2400", ["--json"], not_a_rate("-2400")),
])
def test_no_counter_is_an_error_wherever_it_comes(tool, results, arguments,
                                                  message):
    process = tool.scripted(results, *arguments)
    assert process.returncode == tool.build.statuses["no_figure"]
    assert tool.stderr(process) == message
    assert "count" not in process.stdout
    if "--json" in arguments or "-t" in arguments or "," not in results:
        assert process.stdout == ""


def test_threads_report_in_the_shape_of_a_sequence(tool):
    process = tool.scripted("2400,2500,2445.414", "-t", "3", "--json")
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout)
    results = sorted(report.pop("results_mhz"))
    assert [single(v) for v in results] == [2400.0, single(2445.414), 2500.0]
    assert report.pop("wall_time_s") >= 0
    assert_report(report, {
        "count": 3, "threads": 3, "median_mhz": single(2445.414),
        "minimum_mhz": 2400.0, "maximum_mhz": 2500.0,
        "spread_ppm": 100 / single(2445.414) * 1e6, "interrupted": False},
        tool.build)


def test_threads_each_report_one_result(tool):
    process = tool.scripted("2400,2500,2600", "-t", "3")
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert [line.split()[:2] for line in lines[:3]] == \
        [["thread", "1"], ["thread", "2"], ["thread", "3"]]
    assert sorted(line.split(maxsplit=2)[2] for line in lines[:3]) == \
        ["2400.000 MHz", "2500.000 MHz", "2600.000 MHz"]
    assert re.search(r"^wall time \d+\.\d{3} s$", lines[3])


def test_the_limits_themselves_are_accepted(tool):
    process = tool.scripted("2400", "-n", "3600", "--json")
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout)["count"] == 3600
    process = tool.scripted("2400", "-t", "256", "--json")
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout)
    assert report["threads"] == 256
    assert report["results_mhz"] == [2400.0] * 256
    # "010" is ten, not eight.
    process = tool.scripted("2400", "-n", "010", "--json")
    assert json.loads(process.stdout)["count"] == 10


def read_terminal(controller):
    """What a pty showed, up to its other end's closing."""
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    return shown.decode()


@linux
def test_progress_only_on_a_terminal(tool):
    controller, terminal = pty.openpty()
    try:
        process = tool.scripted("2400", "-n", "3", stderr=terminal)
        os.close(terminal)
        progress = read_terminal(controller)
    finally:
        os.close(controller)
    assert process.returncode == 0
    for k in (1, 2, 3):
        assert f"\rmeasurement {k} of 3..." in progress
    # Cleared at the end; none of it in the results.
    assert progress.endswith(" \r"), repr(progress)
    assert "measurement" not in process.stdout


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


# ---- Interrupting: SIGINT and SIGTERM in the middle of a run, over the
# ---- scripted stand-in: each call lasts half a second and announces
# ---- itself, so the signal lands while a call is in progress

DELAY_S = 0.5
SCRIPT = "2400,2500,2445.414"


def interrupt(tool, arguments, signal_number, at_call=2, terminal=None):
    """Runs the tool until the call `at_call` has begun, signals it, and
    returns its status, output, error lines and the seconds it took to end
    after the signal. With `terminal` (a pty's two ends), standard error
    is the terminal, and what it showed is the error text."""
    env = tool.scripted_env(SCRIPT, VELKARIN_SCRIPTED_ANNOUNCE="1",
                            VELKARIN_SCRIPTED_DELAY_S=str(DELAY_S))
    process = subprocess.Popen(
        [tool.path, "--library", tool.build.scripted, *arguments],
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
            assert ready, (f"no {awaited!r} within 30 s; the tool had "
                           f"printed {shown!r}")
            chunk = os.read(source, 4096)
            assert chunk, "the tool ended early"
            shown += chunk.decode()
        sent = time.monotonic()
        process.send_signal(signal_number)
        stdout, rest = process.communicate(timeout=limit(30))
        waited = time.monotonic() - sent
        if terminal:
            shown += read_terminal(terminal[0])
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    if terminal:
        return process.returncode, stdout, shown, waited
    return process.returncode, stdout, (shown + rest).splitlines(), waited


@linux
def test_sigint_during_a_sequence_prints_the_summary_so_far(tool):
    status, stdout, stderr, waited = interrupt(tool, ["-n", "5"],
                                               signal.SIGINT)
    assert status == tool.build.statuses["interrupted"]
    # The call in progress ends and counts; no further call begins.
    assert stderr == ["scripted: call 1", "scripted: call 2"]
    assert stdout.splitlines() == [
        "2400.000 MHz",
        "2500.000 MHz",
        "count    2 of 5 (interrupted)",
        "median   2450.000 MHz",
        "minimum  2400.000 MHz",
        "maximum  2500.000 MHz",
        f"spread   {100 / 2450 * 1e6:.1f} ppm"]
    # Three more calls would take one and a half seconds more.
    assert waited < DELAY_S + 1.5


@linux
def test_sigint_during_a_sequence_gives_the_json_so_far(tool):
    status, stdout, stderr, _ = interrupt(tool, ["-n", "5", "--json"],
                                          signal.SIGINT, at_call=3)
    assert status == tool.build.statuses["interrupted"]
    assert len(stderr) == 3, stderr
    results = [2400.0, 2500.0, single(2445.414)]
    assert_report(json.loads(stdout), {
        "count": 3, "results_mhz": results, "median_mhz": results[2],
        "minimum_mhz": 2400.0, "maximum_mhz": 2500.0,
        "spread_ppm": 100 / results[2] * 1e6, "interrupted": True},
        tool.build)


@linux
def test_sigterm_is_terminated_with_the_same_report(tool):
    status, stdout, _, _ = interrupt(tool, ["-n", "5"], signal.SIGTERM)
    assert status == tool.build.statuses["terminated"]
    assert "count    2 of 5 (interrupted)" in stdout.splitlines()


@linux
def test_a_signal_before_the_first_result_ends(tool):
    status, stdout, stderr, _ = interrupt(tool, ["-n", "5", "--json"],
                                          signal.SIGINT, at_call=1)
    assert status == tool.build.statuses["interrupted"]
    assert stderr == ["scripted: call 1"]
    report = json.loads(stdout)
    assert (report["count"], report["interrupted"]) == (1, True)


@linux
def test_sigint_during_threads_waits_for_them_and_prints_nothing(tool):
    status, stdout, stderr, waited = interrupt(tool, ["-t", "3"],
                                               signal.SIGINT, at_call=3)
    assert status == tool.build.statuses["interrupted"]
    assert stdout == ""
    assert sorted(stderr) == [f"scripted: call {k}" for k in (1, 2, 3)]
    assert waited < DELAY_S + 1.5


@linux
def test_the_progress_line_is_cleared_on_a_terminal(tool):
    controller, terminal = pty.openpty()
    try:
        status, stdout, shown, _ = interrupt(
            tool, ["-n", "5"], signal.SIGINT, terminal=(controller, terminal))
    finally:
        os.close(controller)
    assert status == tool.build.statuses["interrupted"]
    assert "\rmeasurement 2 of 5..." in shown
    assert "measurement 3 of 5" not in shown
    # The last thing on the terminal is the cleared line.
    assert shown.endswith("\r" + " " * 40 + "\r"), repr(shown)
    assert "count    2 of 5 (interrupted)" in stdout


# ---- Prometheus: the metrics over the stand-in, as a collector reads
# ---- them

def read_metrics(text):
    """{name: value} of an exposition without labels, checking that each
    sample follows its own # HELP and # TYPE gauge lines."""
    samples, helped, typed = {}, set(), set()
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, words = line[7:].split(" ", 1)
            assert words.strip(), line
            helped.add(name)
        elif line.startswith("# TYPE "):
            assert line.split()[3] == "gauge", line
            typed.add(line.split()[2])
        else:
            name, value = line.split(" ")
            assert name in helped and name in typed, line
            assert name not in samples, line
            samples[name] = float(value)
    return samples


def promtool_clean(require, text):
    """What `promtool check metrics` says of `text`: "" when clean."""
    promtool = require("promtool", "lints the tool's metrics")
    return commands.run(promtool, "check", "metrics", input=text,
                        check=False, timeout=30).stdout


SUMMARY_METRICS = {"velkarin_tsc_measurements", "velkarin_tsc_median_hertz",
                   "velkarin_tsc_minimum_hertz", "velkarin_tsc_maximum_hertz",
                   "velkarin_tsc_spread_ratio"}
ALWAYS_METRICS = {"velkarin_success", "velkarin_timestamp_seconds"}


@pytest.mark.parametrize("results, count", [
    ("2445.414", 1),
    ("2400,2500,2450", 3),
    ("1000,3000,2000,4000", 4),  # the median between two floats
    # Floats whose hertz have six decimals, and one far from the others.
    ("2445.4038,2445.4041,2445.4043,0.015625", 4),
    ("3.4e38", 1),  # the largest floats still read back
])
def test_metrics_read_back_as_the_librarys_floats(tool, require, results,
                                                 count):
    values = [single(float(v)) for v in results.split(",")]
    expected = [values[i % len(values)] for i in range(count)]
    before = time.time()
    arguments = ["--prometheus"] + (["-n", str(count)] if count > 1 else [])
    process = tool.scripted(results, *arguments)
    after = time.time()
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""
    metrics = read_metrics(process.stdout)
    # The last result, in hertz: the float times 10^6, exactly, so that
    # the figure read back and divided by 10^6 is the float again.
    hertz = metrics.pop("velkarin_tsc_hertz")
    assert hertz == expected[-1] * 1e6
    assert single(hertz / 1e6) == expected[-1]
    assert metrics.pop("velkarin_success") == 1
    assert before - 1 <= metrics.pop("velkarin_timestamp_seconds") \
        <= after + 1
    metrics.pop("velkarin_kernel_tsc_hertz", None)  # the machine's own
    if count == 1:
        assert metrics == {}
    else:
        ordered = sorted(expected)
        middle = (ordered[(count - 1) // 2] + ordered[count // 2]) / 2
        assert metrics == {
            "velkarin_tsc_measurements": count,
            "velkarin_tsc_median_hertz": middle * 1e6,
            "velkarin_tsc_minimum_hertz": ordered[0] * 1e6,
            "velkarin_tsc_maximum_hertz": ordered[-1] * 1e6,
            "velkarin_tsc_spread_ratio": pytest.approx(
                (ordered[-1] - ordered[0]) / middle, rel=1e-15)}
    assert promtool_clean(require, process.stdout) == ""


@pytest.mark.parametrize("results, arguments, message", [
    ("0", [], NO_COUNTER),
    ("2400,0", ["-n", "3"], NO_COUNTER),  # after one result
    ("nan", [], not_a_rate("NaN")),
    ("2400,-inf", ["-n", "2"], not_a_rate("-infinity")),
])
def test_no_figure_is_in_the_metrics_and_in_the_status(
        tool, require, results, arguments, message):
    process = tool.scripted(results, "--prometheus", *arguments)
    assert process.returncode == tool.build.statuses["no_figure"]
    assert tool.stderr(process) == message
    metrics = read_metrics(process.stdout)
    metrics.pop("velkarin_kernel_tsc_hertz", None)
    # No rate, no summary: the gauge says why.
    assert set(metrics) == ALWAYS_METRICS
    assert metrics["velkarin_success"] == 0
    assert promtool_clean(require, process.stdout) == ""


def fake_kernel_log(folder, dmesg, journal):
    """A PATH whose dmesg and journalctl print the given text (None: fail
    as where the log is not readable)."""
    for name, text in (("dmesg", dmesg), ("journalctl", journal)):
        with open(os.path.join(folder, name), "w", encoding="ascii") as f:
            if text is None:
                f.write("#!/bin/sh\necho 'not permitted' >&2\nexit 1\n")
            else:
                f.write("#!/bin/sh\ncat <<'EOF'\n" + text + "\nEOF\n")
        os.chmod(os.path.join(folder, name), 0o755)
    return folder + os.pathsep + os.environ["PATH"]


@linux
@pytest.mark.parametrize("dmesg, journal, hertz", [
    ("[    0.000000] tsc: Detected 1065.507 MHz processor", None,
     1065507000),
    # dmesg_restrict: the kernel journal instead.
    (None, "Dec 22 09:14:03 host kernel: tsc: Refined TSC clocksource "
     "calibration: 3000.003 MHz", 3000003000),
    ("", "", None),
    (None, None, None),
])
def test_the_kernels_calibration_from_its_log(tool, folder, dmesg, journal,
                                              hertz):
    path = fake_kernel_log(folder, dmesg, journal)
    process = tool.scripted("2400", "--prometheus", env={"PATH": path})
    assert process.returncode == 0, process.stderr
    # Their complaints stay out of the tool's own error output.
    assert process.stderr == ""
    metrics = read_metrics(process.stdout)
    assert metrics.get("velkarin_kernel_tsc_hertz") == hertz


@linux
def test_a_signal_leaves_no_metrics(tool):
    status, stdout, stderr, _ = interrupt(tool, ["-n", "5", "--prometheus"],
                                          signal.SIGTERM)
    assert status == tool.build.statuses["terminated"]
    assert stdout == ""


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


# ---- Measuring: the real library, a second a call ----


@measuring
def test_default_is_one_result(tool):
    process = tool.run()
    assert process.returncode == 0, process.stderr
    assert tool.errors(process) == []
    assert RATE.search(process.stdout.rstrip("\n"))
    assert process.stdout.count("\n") == 1


@measuring
def test_sequence_with_summary(tool):
    process = tool.run("-n", "3")
    assert process.returncode == 0, process.stderr
    assert tool.stderr(process) == ""
    lines = process.stdout.splitlines()
    assert len(lines) == 8, process.stdout
    for line in lines[:3]:
        assert RATE.search(line)
    assert lines[3] == "count    3"
    values = sorted(float(line.split()[0]) for line in lines[:3])
    assert lines[4] == f"median   {values[1]:.3f} MHz"
    assert lines[5] == f"minimum  {values[0]:.3f} MHz"
    assert lines[6] == f"maximum  {values[2]:.3f} MHz"
    assert re.search(r"^spread   \d+\.\d ppm$", lines[7])


@measuring
def test_threads_measure_at_once(tool):
    started = time.monotonic()
    process = tool.run("-t", "4")
    elapsed = time.monotonic() - started
    assert process.returncode == 0, process.stderr
    lines = process.stdout.splitlines()
    assert len(lines) == 5, process.stdout
    for k, line in enumerate(lines[:4], start=1):
        assert re.search(rf"^thread {k}  \d+\.\d{{3}} MHz$", line)
    wall = float(re.fullmatch(r"wall time (\d+\.\d{3}) s", lines[4])[1])
    # One after another they would take four seconds.
    assert wall >= 0.99
    assert wall < 3.0
    assert elapsed < 3.5


@measuring
def test_json(tool):
    report = json.loads(tool.run("--json").stdout)
    assert report["count"] == 1
    assert len(report["results_mhz"]) == 1
    assert report["results_mhz"][0] > 0
    assert report["median_mhz"] == report["results_mhz"][0]
    assert report["spread_ppm"] == 0
    report = json.loads(tool.run("-t", "2", "--json").stdout)
    assert report["threads"] == 2
    assert report["count"] == 2
    assert len(report["results_mhz"]) == 2
    assert single(report["minimum_mhz"]) == \
        min(single(v) for v in report["results_mhz"])
    assert report["wall_time_s"] > 0.99


@measuring
def test_library_beside_the_tool(tool, build, folder):
    if build.sanitized:
        # The sanitizers' dlopen interceptor is the loader's caller, so the
        # tool's RUNPATH is not searched.
        pytest.skip("sanitized build")
    process = tool.alone(folder, beside=[build.library])
    assert process.returncode == 0, process.stderr
    assert RATE.search(process.stdout.rstrip("\n"))


@measuring
@windows
def test_a_library_path_with_any_characters(tool, build, tmp_path):
    # Wine makes the wide command line from the UTF-8 one.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    folder = tmp_path / "Vélkarin Tëst 測試"
    folder.mkdir()
    typed = tool.windows_path(shutil.copy(build.library, folder))
    process = tool.run("--version", "--library", typed, env=env)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines()[1:] == [f"library: {typed}"]
    process = tool.run("--library", typed, env=env)
    assert process.returncode == 0, process.stderr
    assert RATE.search(process.stdout.rstrip("\n"))


# ---- Completion: the bash completion file, as bash-completion runs it ----

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
COMPLETE = """
    source "$BASH_COMPLETION"
    source "$COMPLETION"
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _velkarin velkarin "${COMP_WORDS[COMP_CWORD]}" \\
        "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\\n' "${COMPREPLY[@]}"
"""


@pytest.fixture
def complete(build):
    """complete(*words, cwd=): what the completion offers for the last."""
    completion = build.completion
    if not os.path.exists(BASH_COMPLETION):
        commands.missing("bash-completion is not installed: install Debian's "
                         "bash-completion")

    def offered(*words, cwd=None):
        env = dict(os.environ, BASH_COMPLETION=BASH_COMPLETION,
                   COMPLETION=completion)
        process = commands.run("bash", "-c", COMPLETE, "bash", "velkarin",
                               *words, check=False, stderr=subprocess.PIPE,
                               env=env, cwd=cwd, timeout=60)
        assert process.returncode == 0, process.stderr
        return sorted(line for line in process.stdout.splitlines() if line)
    return offered


@linux
def test_completion_offers_the_options_of_the_help(tool, complete):
    helped = set(re.findall(r"(?m)^  (-\w|--[\w-]+)(?:,(--[\w-]+))?",
                            tool.help()))
    options = {name for pair in helped for name in pair if name}
    assert set(complete("-")) == options
    assert complete("--li") == ["--library"]


@linux
def test_completion_of_values(complete, folder):
    for name in ("libVelkarin.so.1", "other.dll"):
        open(os.path.join(folder, name), "w").close()
    assert complete("--library", "", cwd=folder) == \
        ["libVelkarin.so.1", "other.dll"]
    # A count is typed, not chosen.
    assert complete("-n", "") == []
    assert complete("--threads", "") == []


# ---- Manual: the page as built, help2man's reading of --help, with the
# ---- examples and the JSON fields of velkarin.h2m

@pytest.fixture(scope="module")
def page(build):
    manual = build.optional("manual", "the page is built where help2man is "
                            "installed")
    with gzip.open(manual, "rt", encoding="utf-8") as file:
        return file.read()


def section(page, title):
    """The troff text of one section, up to the next."""
    match = re.search(rf'(?ms)^\.SH "?{re.escape(title)}"?\n(.*?)(?=^\.SH|\Z)',
                      page)
    assert match is not None, f"no {title} section"
    return match[1]


@linux
def test_manual_describes_every_json_field(tool, page):
    fields = set()
    for arguments in (["-n", "2"], ["-t", "2"]):
        process = tool.scripted("2400", "--json", *arguments)
        assert process.returncode == 0, process.stderr
        fields |= set(json.loads(process.stdout))
    described = set(re.findall(r"(?m)^\.TP\n\.B (\w+)$",
                               section(page, "JSON OUTPUT")))
    assert described == fields


@linux
def test_manual_describes_every_metric(tool, page, folder):
    path = fake_kernel_log(folder, "tsc: Detected 2400.000 MHz processor",
                           None)
    process = tool.scripted("2400", "--prometheus", "-n", "2",
                            env={"PATH": path})
    assert process.returncode == 0, process.stderr
    described = set(re.findall(r"(?m)^\.TP\n\.B (\w+)$",
                               section(page, "PROMETHEUS METRICS")))
    assert described == set(read_metrics(process.stdout))


# The examples as velkarin.h2m gives them to the page.
with open(os.path.join(os.path.dirname(__file__), "..", "velkarin.h2m"),
          encoding="utf-8") as h2m:
    EXAMPLES = re.findall(r"(?m)^\.TP\n\.B (velkarin(?: .*)?)$", h2m.read())


@linux
def test_manual_shows_the_examples(page):
    shown = re.findall(r"(?m)^\.TP\n\.B (velkarin(?: .*)?)$",
                       section(page, "EXAMPLES"))
    assert shown, "no examples"
    assert shown == EXAMPLES


@linux
@pytest.mark.parametrize("example", EXAMPLES)
def test_manual_examples_run_as_written(tool, build, example):
    arguments = shlex.split(example.replace("\\-", "-"))[1:]
    # Over the stand-in, which answers at once; an example that names a
    # library of its own runs beside the real one.
    cwd = None
    if "--library" in arguments:
        cwd = os.path.dirname(build.library)
    else:
        arguments = ["--library", build.scripted, *arguments]
    process = tool.run(*arguments, cwd=cwd, env=tool.scripted_env("2400"))
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""


@linux
def test_manual_has_no_option_parser_internals(page):
    # The words a reader sees, without troff's fonts and escapes.
    text = re.sub(r"\\f[BIR]|\\f\\,|\\/", "", page)
    text = text.replace("\\-", "-")
    for internal in ("Excludes", "Needs", "REQUIRED"):
        assert internal not in text
    assert "summarise; not with -t" in text
    assert "wall time; not with -n" in text
