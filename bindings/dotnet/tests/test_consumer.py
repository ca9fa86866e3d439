"""Applications that take the package as .NET developers do, by
PackageReference from the build tree's packages/ folder, outside the
source tree: a .NET 10 program (consumer/, whose Program.cs is the README's
program) run on Linux and published for Windows, and a .NET Framework one
(framework/). None of them ever loads a file planted in the current folder.
"""

import os
import re
import shutil
import zipfile

import pytest

from velkarin_harness.markdown import fenced_blocks
from velkarin_harness.binaries import RATE_LINE, pe_machine
from velkarin_harness.commands import capture, run

pytestmark = pytest.mark.linux

README = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "README.md")


def initialised(stderr):
    """The libVelkarin files the dynamic loader initialised (LD_DEBUG)."""
    return re.findall(r"calling init: (\S*[Vv]elkarin\S*)", stderr)


def no_velkarin_on_the_system():
    cache = run("ldconfig", "-p")
    assert "libVelkarin" not in cache, "a Velkarin library is installed"


def test_program_is_the_readmes(project):
    block = next(block.text for block in fenced_blocks(README)
                 if block.language == "csharp")
    program = (project("consumer") / "Program.cs").read_text(encoding="utf-8")
    assert program == block


# A restore and a build of the consumer, then the run: 180 s.
@pytest.mark.measuring
@pytest.mark.timeout(180)
def test_dotnet_run_prints_the_rate_from_the_package(
        project, dotnet_command, planted, planted_figure):
    no_velkarin_on_the_system()
    consumer = project("consumer")
    scripted = {"VELKARIN_SCRIPTED_MHZ": planted_figure}
    output = dotnet_command("run", "--project", str(consumer), cwd=planted,
                            env=scripted)
    print(output)
    assert RATE_LINE.match(output.splitlines()[-1] + "\n"), output
    assert not output.startswith(planted_figure)

    # The program itself, as dotnet run started it: the library the loader
    # initialised is the package's, in the build's output.
    program = consumer / "bin" / "Debug" / "net10.0" / "Consumer"
    process = capture(str(program), cwd=planted,
                      env=dict(os.environ, LD_DEBUG="libs", **scripted))
    assert process.returncode == 0, process.stderr[-3000:]
    assert RATE_LINE.match(process.stdout)
    assert initialised(process.stderr) == [str(
        program.parent / "runtimes" / "linux-x64" / "native" /
        "libVelkarin.so")]


# A publish for linux-x64, then the run: 180 s.
@pytest.mark.measuring
@pytest.mark.timeout(180)
def test_linux_publish_loads_the_library_beside_the_program(
        build, project, dotnet_command, planted, planted_figure):
    consumer = project("consumer")
    out = consumer / "out"
    dotnet_command("publish", "-r", "linux-x64", "--self-contained", "false",
                   "-o", str(out), cwd=consumer)
    with open(out / "libVelkarin.so", "rb") as published, \
            open(os.path.realpath(build.library), "rb") as built:
        assert published.read() == built.read()
    process = capture(str(out / "Consumer"), cwd=planted,
                      env=dict(os.environ, LD_DEBUG="libs",
                               VELKARIN_SCRIPTED_MHZ=planted_figure))
    assert process.returncode == 0, process.stderr[-3000:]
    assert RATE_LINE.match(process.stdout)
    assert initialised(process.stderr) == [str(out / "libVelkarin.so")]


# The first self-contained publish restores .NET's Windows runtime packs.
@pytest.mark.timeout(300)
@pytest.mark.parametrize("rid, bits, machine", [
    ("win-x86", 0, 0x014C),
    ("win-x64", 1, 0x8664),
])
def test_windows_publish_puts_the_dll_of_its_machine_beside_the_program(
        build, package, windows_publish, rid, bits, machine):
    out = windows_publish(rid)
    dll = (out / "Velkarin.dll").read_bytes()
    assert pe_machine(dll) == machine
    assert pe_machine((out / "Consumer.exe").read_bytes()) == machine
    with open(build.nuget_windows_dlls[bits], "rb") as built:
        assert dll == built.read()
    with zipfile.ZipFile(package) as archive:
        assert (out / "Velkarin.Interop.dll").read_bytes() == archive.read(
            "lib/netstandard2.0/Velkarin.Interop.dll")
    assert not (out / "runtimes").exists()


# (PlatformTarget, where each DLL lands in the output, by machine type)
FRAMEWORK_LAYOUTS = [
    ("AnyCPU", {"runtimes/win-x86/native/Velkarin.dll": 0x014C,
                "runtimes/win-x64/native/Velkarin.dll": 0x8664}),
    ("x86", {"Velkarin.dll": 0x014C}),
    ("x64", {"Velkarin.dll": 0x8664}),
]


# A .NET Framework build against the reference assemblies: 120 s.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("platform, dlls", FRAMEWORK_LAYOUTS)
def test_framework_output_holds_the_dlls_where_the_binding_looks(
        build, package, project, dotnet_command, platform, dlls):
    framework = project("framework")
    out = framework / "out"
    dotnet_command("build", f"-p:PlatformTarget={platform}", "-o", str(out),
                   cwd=framework)
    files = {str(path.relative_to(out)) for path in out.rglob("*")
             if path.is_file()}
    assert files == {"Framework.exe", "Framework.exe.config",
                     "Framework.pdb", "Velkarin.Interop.dll", *dlls}
    for name, machine in dlls.items():
        assert pe_machine((out / name).read_bytes()) == machine, name
    with zipfile.ZipFile(package) as archive:
        assert (out / "Velkarin.Interop.dll").read_bytes() == archive.read(
            "lib/net40/Velkarin.Interop.dll")


# A .NET Framework build, then Mono's run: 120 s.
@pytest.mark.timeout(120)
def test_framework_build_runs_on_mono(build, project, dotnet_command,
                                     planted):
    # The package's .NET Framework 4.0 assembly on a runtime: Mono, with the
    # library beside the program.
    framework = project("framework")
    out = framework / "out"
    dotnet_command("build", "-o", str(out), cwd=framework)
    shutil.copy(build.scripted, out / build.names["soname"])
    process = capture(build.mono, str(out / "Framework.exe"), cwd=planted,
                      env=dict(os.environ, VELKARIN_SCRIPTED_MHZ="2445.412"))
    assert (process.returncode, process.stdout, process.stderr) == (
        0, "2445.412 MHz\n", "")
