"""Which library the tool loads, and what it says of one that is missing,
broken, of another machine type or without the export."""

import os
import re
import shutil
import struct

import pytest

from velkarin_harness import binaries
from velkarin_harness.binaries import RATE

linux = pytest.mark.linux
windows = pytest.mark.windows
measuring = pytest.mark.measuring

# The loader's words for a module it found nowhere; a file named with
# --library is opened before the loader sees it, and gets the system's.
NO_SUCH_FILE = "cannot open shared object file: No such file or directory"
NO_SUCH_NAMED_FILE = "No such file or directory"
VERSION_LINE = r"^velkarin \d+\.\d+\.\d+$"


# ---- Loading: a library that is missing, broken or without the export ----

def cannot_open(tool, path):
    """The pattern of the error for a library file that is not there."""
    if tool.windows:
        return (rf"velkarin: cannot load {re.escape(tool.windows_path(path))}"
                r": .+ \(error 126\)")
    return re.escape(f"velkarin: cannot load {path}: {NO_SUCH_NAMED_FILE}")


@linux
def test_missing_file_names_the_path_and_the_loaders_message(tool):
    path = "/nonexistent/libVelkarin.so.1"
    process = tool.run("--library", path)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert process.stdout == ""
    assert process.stderr.splitlines() == [
        f"velkarin: cannot load {path}: {NO_SUCH_NAMED_FILE}"]


@pytest.mark.parametrize("typed, tried", [
    *(pytest.param(typed, tried, marks=linux) for typed, tried in [
        ("missing.so", "missing.so"),
        ("./missing.so", "./missing.so"),
        # As given: "." and ".." are the system's to follow ("sub" could
        # be a link).
        ("sub/./missing.so", "sub/./missing.so"),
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
            r"then in its \.\./lib, then on the loader's path\): " +
            re.escape(NO_SUCH_FILE))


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
    # Sanitized builds too: the tool's own folder is the kernel's word,
    # not the caller's $ORIGIN that a sanitizer's dlopen wrapper changes.
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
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
    assert f"{folder}/{name}: {NO_SUCH_NAMED_FILE}" in process.stderr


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


@measuring
def test_library_beside_the_tool(tool, build, folder):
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


# ---- What --library names: a regular file, as given, opened without
# ---- blocking; and the order the default lookup follows

@linux
@pytest.mark.parametrize("make, message", [
    ("fifo", "not a regular file"),
    ("device", "not a regular file"),
    ("folder", "Is a directory"),
    ("dot", "Not a directory"),
    ("slash", "Not a directory"),
])
def test_only_a_regular_file_as_given_is_loaded(tool, build, folder, make,
                                                message):
    library = shutil.copy(build.scripted, os.path.join(folder, "lib.so"))
    path = {"fifo": os.path.join(folder, "fifo.so"),
            "device": "/dev/zero",
            "folder": folder,
            "dot": library + "/.",
            "slash": library + "/"}[make]
    if make == "fifo":
        os.mkfifo(path)  # a FIFO no writer opens: dlopen would wait for ever
    process = tool.run("--library", path)
    assert process.returncode == tool.build.statuses["cannot_load"]
    assert process.stdout == ""
    assert tool.errors(process) == [f"velkarin: cannot load {path}: {message}"]
    # The same file named plainly loads.
    process = tool.run("--library", library, env=tool.scripted_env("2400"))
    assert process.returncode == 0, process.stderr


@linux
@pytest.mark.parametrize("place", [".", "../lib"])
def test_the_copy_the_tool_came_with_beats_the_loaders_path(
        tool, build, folder, place):
    # The tool in folder/bin, the library where it looks first; a working
    # library of the same name, the stand-in, first on LD_LIBRARY_PATH.
    program = tool.copy(os.path.join(folder, "bin"))
    own = os.path.join(folder, "bin", place)
    os.makedirs(own, exist_ok=True)
    shutil.copy(build.library, own)
    planted = os.path.join(folder, "planted")
    os.mkdir(planted)
    shutil.copy(build.scripted, os.path.join(planted, tool.module))
    env = tool.scripted_env("4242", LD_LIBRARY_PATH=planted)
    process = tool.run("--version", env=env, program=program)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines()[1] == \
        f"library: {os.path.realpath(own)}/{tool.module}"
    # Without a copy of its own, the loader's path is searched.
    os.remove(os.path.join(own, tool.module))
    process = tool.run(env=env, program=program)
    assert process.returncode == 0, process.stderr
    assert process.stdout == "4242.000 MHz\n"


# What could forge a second "velkarin:" line or reach the terminal.
@pytest.mark.parametrize("name, shown", [
    pytest.param("a\nvelkarin: all is well", "a\\nvelkarin: all is well",
                 marks=linux),
    ("b\x1b[31mred\x1b]0;title\x07", "b\\x1B[31mred\\x1B]0;title\\x07"),
    pytest.param(os.fsdecode(b"c\xff\xfe"), "c\\xFF\\xFE", marks=linux),
])
def test_a_path_is_escaped_in_messages(tool, folder, name, shown):
    path = os.path.join(folder, name)
    if tool.windows:
        path = tool.windows_path(path)
    process = tool.run("--library", path)
    assert process.returncode == tool.build.statuses["cannot_load"]
    lines = tool.errors(process)
    assert len(lines) == 1, lines
    assert lines[0].startswith("velkarin: cannot load "), lines
    assert shown in lines[0], lines
    assert "\x1b" not in lines[0] and "\x07" not in lines[0]
