"""The velkarin wheel as the CMake target 'wheel' leaves it in packages/:
what it holds, how it is tagged, that it is built alike twice, that the
package inside is typed, and what the package knows before it loads a
library (a Windows DLL's machine type; the loader's reason). Against every
tree that builds the wheel: the Linux one and both Windows ones."""

import base64
import errno
import hashlib
import importlib.util
import json
import os
import re
import shutil
import struct
import sys
import time
import zipfile

import pytest

from velkarin_harness.binaries import pe_machine
from velkarin_harness.commands import capture, files_under, missing, run

X86, X86_64 = 0x014C, 0x8664


@pytest.fixture(scope="session")
def contents(wheel):
    with zipfile.ZipFile(wheel) as archive:
        yield archive


@pytest.fixture(scope="session")
def info(build):
    return f"velkarin-{build.release['python']}.dist-info"


@pytest.fixture(scope="session")
def binding(build):
    """The binding's folder in the source tree."""
    return os.path.join(build.source, "bindings", "python")


def test_tags_name_the_platform_of_the_library_inside(build, contents, info):
    lines = contents.read(f"{info}/WHEEL").decode().splitlines()
    assert "Root-Is-Purelib: false" in lines
    assert [line for line in lines if line.startswith("Tag:")] == [
        f"Tag: py3-none-{platform}"
        for platform in build.wheel_platform.split(".")]


def test_holds_the_package_its_version_metadata_and_licence_only(
        build, binding, contents, info, library_name):
    sources = {f"velkarin/{name}" for name in
               files_under(os.path.join(binding, "src", "velkarin"))
               if "__pycache__" not in name}
    metadata = {f"{info}/{name}" for name in
                ("METADATA", "WHEEL", "RECORD", "top_level.txt", "LICENSE")}
    library = f"velkarin/{library_name}"
    version = "velkarin/_version.py"
    statuses = "velkarin/_statuses.py"
    assert set(contents.namelist()) == \
        sources | metadata | {library, version, statuses}
    for name in sources:
        with open(os.path.join(binding, "src", name), "rb") as file:
            assert contents.read(name) == file.read(), name
    with open(build.library, "rb") as file:
        assert contents.read(library) == file.read()
    with open(os.path.join(build.source, "LICENSE"), "rb") as file:
        assert contents.read(f"{info}/LICENSE") == file.read()
    assert f"\nVersion: {build.release['python']}\n" in \
        contents.read(f"{info}/METADATA").decode()
    # Its description's install commands are that system's.
    metadata = contents.read(f"{info}/METADATA").decode()
    assert ("env\\Scripts\\python -m velkarin" in metadata) == build.windows
    assert ("env/bin/python -m velkarin" in metadata) != build.windows
    # The system the library inside is for, and no other.
    systems = re.findall(r"(?m)^Classifier: (Operating System :: .*)$",
                         contents.read(f"{info}/METADATA").decode())
    assert systems == ["Operating System :: Microsoft :: Windows"
                       if build.windows else
                       "Operating System :: POSIX :: Linux"]
    # The project's version, the one copy of it.
    assert re.findall(r'(?m)^__version__ = "(.*)"$',
                      contents.read(version).decode()) == [build.release['python']]
    # The CLI's statuses: the numbers of the project's table, for the
    # outcomes python -m velkarin has.
    written = re.findall(r"(?m)^([A-Z_]+) = (\d+)$",
                         contents.read(statuses).decode())
    assert {name.lower(): int(number) for name, number in written} == {
        name: build.statuses[name] for name in (
            "ok", "failed", "usage", "cannot_load", "no_export", "no_figure",
            "interrupted")}


def test_record_lists_every_file_with_its_hash_and_size(contents, info):
    record = f"{info}/RECORD"
    listed = {}
    for line in contents.read(record).decode().splitlines():
        name, digest, size = line.rsplit(",", 2)
        listed[name] = (digest, size)
    assert set(listed) == set(contents.namelist())
    assert listed.pop(record) == ("", "")
    for name, (digest, size) in listed.items():
        data = contents.read(name)
        expected = base64.urlsafe_b64encode(
            hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, size) == (f"sha256={expected}", str(len(data))), name


def test_the_library_is_what_the_tag_promises(build, contents, library_name,
                                              tmp_path):
    data = contents.read(f"velkarin/{library_name}")
    if build.windows:
        assert pe_machine(data) == {
            "win32": X86, "win_amd64": X86_64}[build.wheel_platform]
        return
    # manylinux_2_17: no glibc symbol version newer than 2.17.
    assert data[:4] == b"\x7fELF"
    path = tmp_path / library_name
    path.write_bytes(data)
    symbols = run(build.objdump, "-T", str(path))
    versions = {tuple(int(part) for part in found.split("."))
                for found in re.findall(r"\bGLIBC_([\d.]+)\b", symbols)}
    assert versions, symbols
    assert max(versions) <= (2, 17), symbols


def load_build_script(binding):
    found = importlib.util.spec_from_file_location(
        "build_wheel", os.path.join(binding, "build_wheel.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_two_builds_give_the_same_bytes_and_leave_the_sources_alone(
        build, binding, wheel, contents, tmp_path):
    before = files_under(binding)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH",
                               load_build_script(binding).DEFAULT_EPOCH))
    # The first build's statuses, checked against the build's by the test
    # of the wheel's contents.
    statuses = json.dumps({
        name.lower(): int(number) for name, number in re.findall(
            r"(?m)^([A-Z_]+) = (\d+)$",
            contents.read("velkarin/_statuses.py").decode())})
    # Files copied now carry times other than the first build's.
    built = run(build.wheel_python, os.path.join(binding, "build_wheel.py"),
                "--version", build.release['python'], "--statuses", statuses,
                "--library", build.library,
                "--license", os.path.join(build.source, "LICENSE"),
                "--stage", str(tmp_path / "stage"),
                "--output", str(tmp_path / "out")).splitlines()[-1]
    assert os.path.basename(built) == os.path.basename(wheel)
    with open(built, "rb") as again, open(wheel, "rb") as first:
        assert again.read() == first.read()
    assert {entry.date_time for entry in contents.infolist()} == \
        {time.gmtime(epoch)[:6]}
    assert files_under(binding) == before


@pytest.mark.parametrize("library", [None, "the tree's"])
def test_pip_wheel_of_the_folder_stops_at_once_and_leaves_it_clean(
        build, binding, library_name, library, tmp_path):
    # A scratch copy of the folder as it is in the source tree; with the
    # library put in by hand, the version is still missing.
    folder = tmp_path / "python"
    shutil.copytree(binding, folder, ignore=shutil.ignore_patterns(
        "__pycache__", "*.egg-info", "build"))
    if library:
        shutil.copyfile(build.library,
                        folder / "src" / "velkarin" / library_name)
    before = files_under(folder)
    process = capture(
        build.wheel_python, "-m", "pip", "wheel", "--no-index", "--no-deps",
        "--no-build-isolation", "--disable-pip-version-check",
        "--wheel-dir", str(tmp_path / "wheels"), str(folder), cwd=tmp_path,
        env=dict(os.environ, PIP_NO_CACHE_DIR="1"))
    assert process.returncode != 0
    missing = ("has no _version.py" if library else
               "needs exactly one of libVelkarin.so.1 and Velkarin.dll, "
               "found neither")
    assert f"velkarin: src/velkarin {missing}: build the wheel with the " \
        "CMake target 'wheel'" in process.stdout + process.stderr
    assert files_under(folder) == before


def test_the_package_is_typed(build, unpacked, tmp_path):
    # mypy over the package as it ships, for the system of the wheel's
    # library: the Windows wheels' branches are checked too.
    if importlib.util.find_spec("mypy") is None:
        missing("mypy not found: install Debian's python3-mypy")
    process = capture(
        sys.executable, "-m", "mypy", "--strict", "--no-incremental",
        "--cache-dir", os.devnull,
        "--platform", "win32" if build.windows else "linux",
        "-p", "velkarin", cwd=unpacked,
        env=dict(os.environ, MYPYPATH=str(unpacked)), timeout=120)
    assert process.returncode == 0, process.stdout + process.stderr


# ---- What the package says before and after loading ----

def pe_image(machine, dll=True, offset=0x80):
    """The headers of a PE file of the machine type, as far as the check
    reads them."""
    image = bytearray(offset + 24)
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, offset)
    image[offset:offset + 4] = b"PE\0\0"
    struct.pack_into("<H", image, offset + 4, machine)
    struct.pack_into("<H", image, offset + 22, 0x2102 if dll else 0x0102)
    return bytes(image)


@pytest.mark.windows
@pytest.mark.parametrize("interpreter", [X86, X86_64],
                         ids=["python-x86", "python-x86-64"])
def test_a_dll_of_another_machine_is_refused_naming_both(
        build, package, interpreter):
    with open(build.library, "rb") as file:
        image = file.read(65536)
    dll = pe_machine(image)
    error = package._machine_error(build.library, image, interpreter)
    if interpreter == dll:
        assert error is None
        return
    names = {X86: "32-bit (x86)", X86_64: "64-bit (x86-64)"}
    print(error)  # the message, for whoever reads the test's log
    assert isinstance(error, package.LibraryError)
    assert str(error) == (
        f"cannot load {build.library}: it is a {names[dll]} DLL, and this "
        f"Python is {names[interpreter]}: a process loads only DLLs of its "
        "own machine type (error 193)")
    assert (error.errno, error.filename) == (errno.ENOEXEC, build.library)


# _open as a Windows Python runs it, with Windows' loader patched in (no
# Windows Python here): a DLL of the other machine is refused before the
# loader sees it; one of the Python's own machine goes to the loader.
@pytest.mark.windows
@pytest.mark.parametrize("same_machine", [False, True],
                         ids=["other-machine", "same-machine"])
def test_open_on_windows_checks_the_machine_before_loading(
        build, package, monkeypatch, same_machine):
    with open(build.library, "rb") as file:
        dll = pe_machine(file.read(4096))
    interpreter = dll if same_machine else {X86: X86_64, X86_64: X86}[dll]
    loaded = []
    monkeypatch.setattr(package.sys, "platform", "win32")
    monkeypatch.setattr(package, "_interpreter_machine", lambda: interpreter)
    monkeypatch.setattr(package.ctypes, "CDLL",
                        lambda path: loaded.append(path) or "module")
    if same_machine:
        assert package._open(build.library) == "module"
        assert loaded == [build.library]
        return
    with pytest.raises(package.LibraryError) as raised:
        package._open(build.library)
    assert loaded == []
    assert (raised.value.errno, raised.value.filename) == \
        (errno.ENOEXEC, build.library)
    assert "(error 193)" in str(raised.value)


@pytest.mark.parametrize("image, interpreter, reason", [
    (pe_image(X86_64), X86, "it is a 64-bit (x86-64) DLL, and this Python "
     "is 32-bit (x86)"),
    (pe_image(X86, offset=0x3F0), X86_64, "it is a 32-bit (x86) DLL, and "
     "this Python is 64-bit (x86-64)"),
    (pe_image(X86, dll=False), X86_64, "it is a 32-bit (x86) program, and "
     "this Python is 64-bit (x86-64)"),
    (pe_image(0x01C2), X86, "it is a DLL of machine type 0x01C2, and this "
     "Python is 32-bit (x86)"),
    (pe_image(X86_64), 0xAA64, "it is a 64-bit (x86-64) DLL, and this "
     "Python is 64-bit (ARM64)"),
    # Same machine, or not a PE file at all: the loader says what it says.
    (pe_image(X86_64), X86_64, None),
    (pe_image(X86_64)[:-2], X86, None),
    (b"MZ" + bytes(0x3E), X86, None),
    (b"\x7fELF" + bytes(60), X86, None),
    (b"", X86, None),
])
def test_the_machine_check_reads_the_headers_alone(
        package, image, interpreter, reason):
    found = package._wrong_machine(image, interpreter)
    if reason is None:
        assert found is None
    else:
        assert found == f"{reason}: a process loads only DLLs of its own " \
            "machine type (error 193)"


@pytest.mark.parametrize("error, reason", [
    (OSError("/p/libVelkarin.so.1: invalid ELF header"),
     "invalid ELF header"),
    (AttributeError("/p/libVelkarin.so.1: undefined symbol: ProcSpeedCalc"),
     "undefined symbol: ProcSpeedCalc"),
    # A dependency that is missing is named: it is not the file.
    (OSError("libm.so.6: cannot open shared object file"),
     "libm.so.6: cannot open shared object file"),
    # Windows' text for error 193, as ctypes gives it.
    (OSError(errno.ENOEXEC, "%1 is not a valid Win32 application."),
     "it is not a valid Win32 application."),
])
def test_the_loaders_reason_names_the_file_once(package, error, reason):
    assert package._reason(error, "/p/libVelkarin.so.1") == reason
