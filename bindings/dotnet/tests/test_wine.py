"""The consumer's self-contained Windows publishes run under Wine: .NET 10
itself, the binding's Windows loader and the DLL of each machine, with
Wine's own mscoree enabled (velkarin_harness.wine.DOTNET_OVERRIDES says
why)."""

import os
import shutil

import pytest

from velkarin_harness import wine as wine_harness
from velkarin_harness.binaries import RATE_LINE, windows_path

pytestmark = pytest.mark.linux

MACHINES = {"win-x86": "32-bit (x86)", "win-x64": "64-bit (x86-64)"}
WHAT_TO_DO = {
    rid: f"Copy the Velkarin NuGet package's runtimes\\{rid}\\native\\"
         f"Velkarin.dll (the {rid} one, for this process) beside the program, "
         "or name the file with Velkarin.NativeMethods.SetLibraryFile"
    for rid in MACHINES}


@pytest.fixture(scope="session")
def wine(build, require):
    """wine(program, cwd): the finished run of a Windows program under Wine,
    in a prefix of this tree's own, made on first use (about 20 s), whose
    server ends with the suite."""
    require("wine", "to run the Windows publishes")
    prefix = wine_harness.Prefix(
        os.path.join(build.dotnet_home, "wine"),
        overrides=wine_harness.DOTNET_OVERRIDES)

    def run_wine(program, cwd):
        return prefix.run(program, cwd=cwd)
    yield run_wine
    prefix.stop()


# Each test below may be the first to ask for a publish (restoring .NET's
# Windows runtime packs) and the first to make the Wine prefix: 400 s.


@pytest.mark.measuring
@pytest.mark.timeout(400)
@pytest.mark.parametrize("rid", ["win-x86", "win-x64"])
def test_publish_prints_the_rate(windows_publish, wine, tmp_path, rid):
    process = wine(windows_publish(rid) / "Consumer.exe", cwd=tmp_path)
    assert process.returncode == 0, process.stdout + process.stderr
    assert RATE_LINE.match(process.stdout), process.stdout


@pytest.mark.timeout(400)
@pytest.mark.parametrize("rid, other", [("win-x64", "win-x86"),
                                        ("win-x86", "win-x64")])
def test_a_dll_of_the_other_machine_names_both(windows_publish, wine,
                                              tmp_path, rid, other):
    out = tmp_path / "out"
    shutil.copytree(windows_publish(rid), out)
    shutil.copy(windows_publish(other) / "Velkarin.dll", out)
    process = wine(out / "Consumer.exe", cwd=tmp_path)
    assert process.returncode != 0
    assert process.stdout == ""
    assert (
        "Unhandled exception. System.BadImageFormatException: cannot load "
        f"{windows_path(out)}\\Velkarin.dll: it is a {MACHINES[other]} DLL, and "
        f"this process is {MACHINES[rid]}: a program loads only DLLs of its "
        f"own machine type (error 193). {WHAT_TO_DO[rid]}"
    ) in process.stderr.splitlines()


@pytest.mark.timeout(400)
def test_a_dll_in_the_current_folder_is_not_loaded(windows_publish, wine,
                                                   tmp_path):
    out = tmp_path / "out"
    shutil.copytree(windows_publish("win-x64"), out)
    current = tmp_path / "current"
    current.mkdir()
    os.rename(out / "Velkarin.dll", current / "Velkarin.dll")
    process = wine(out / "Consumer.exe", cwd=current)
    assert process.returncode != 0
    assert process.stdout == ""
    # The folders looked in, System32 last, each by its full path.
    assert (
        "Unhandled exception. System.DllNotFoundException: cannot load "
        f"Velkarin.dll: no Velkarin.dll in {windows_path(out)}, "
        f"{windows_path(out)}\\runtimes\\win-x64\\native, "
        f"C:\\windows\\system32. {WHAT_TO_DO['win-x64']}"
    ) in process.stderr.splitlines()


@pytest.mark.timeout(400)
def test_a_file_that_is_no_dll_is_named_in_the_systems_words(
        windows_publish, wine, tmp_path):
    # Windows' text for error 193 holds an insert, "%1", for the file.
    out = tmp_path / "out"
    shutil.copytree(windows_publish("win-x64"), out)
    (out / "Velkarin.dll").write_text("not a DLL\n" * 100, encoding="ascii")
    process = wine(out / "Consumer.exe", cwd=tmp_path)
    assert process.returncode != 0
    dll = f"{windows_path(out)}\\Velkarin.dll"
    assert (
        f"Unhandled exception. System.DllNotFoundException: cannot load {dll}:"
        f" Bad EXE format for {dll}. (error 193)"
    ) in process.stderr.splitlines(), process.stderr


# A publish of its own, then the run: 400 s, as above.
@pytest.mark.measuring
@pytest.mark.timeout(400)
def test_library_path_is_the_module_windows_loaded(project, dotnet_command,
                                                    wine, tmp_path):
    loaded = project("loaded")
    out = loaded / "out"
    dotnet_command("publish", "-r", "win-x86", "--self-contained", "-o",
                   str(out), cwd=loaded, timeout=280)
    process = wine(out / "Loaded.exe", cwd=tmp_path)
    assert process.returncode == 0, process.stdout + process.stderr
    rate, path = process.stdout.splitlines()
    assert RATE_LINE.match(rate + "\n"), rate
    assert path == f"{windows_path(out)}\\Velkarin.dll"
