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

BINDING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The binding's README and the page NuGet shows: each opens with the
# consumer's program.
READMES = [os.path.join(BINDING, "README.md"),
           os.path.join(BINDING, "nuget", "README.md")]


def initialised(stderr):
    """The libVelkarin files the dynamic loader initialised (LD_DEBUG)."""
    return re.findall(r"calling init: (\S*[Vv]elkarin\S*)", stderr)


def no_velkarin_on_the_system():
    cache = run("ldconfig", "-p")
    assert "libVelkarin" not in cache, "a Velkarin library is installed"


@pytest.mark.parametrize("readme", READMES,
                         ids=lambda path: os.path.relpath(path, BINDING))
def test_program_is_the_readmes(project, readme):
    block = next(block.text for block in fenced_blocks(readme)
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
        # .NET 10 takes the package's .NET 8 build.
        assert (out / "Velkarin.Interop.dll").read_bytes() == archive.read(
            "lib/net8.0/Velkarin.Interop.dll")
    assert not (out / "runtimes").exists()


LINUX_SO = "runtimes/linux-x64/native/libVelkarin.so"

# (PlatformTarget, the package's own native files or not, where each
# native file lands in the output: a DLL by its machine type, the Linux
# library, copied for Mono because the build is not on Windows, as None)
FRAMEWORK_LAYOUTS = [
    ("AnyCPU", "true", {"runtimes/win-x86/native/Velkarin.dll": 0x014C,
                        "runtimes/win-x64/native/Velkarin.dll": 0x8664,
                        LINUX_SO: None}),
    ("x86", "true", {"Velkarin.dll": 0x014C}),
    ("x64", "true", {"Velkarin.dll": 0x8664, LINUX_SO: None}),
    ("AnyCPU", "false", {}),
    ("x64", "false", {}),
]


# A .NET Framework build against the reference assemblies: 120 s.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("platform, native, files", FRAMEWORK_LAYOUTS)
def test_framework_output_holds_the_libraries_where_the_binding_looks(
        build, package, project, dotnet_command, platform, native, files):
    framework = project("framework")
    out = framework / "out"
    dotnet_command("build", f"-p:PlatformTarget={platform}",
                   f"-p:VelkarinIncludeNativeLibraries={native}", "-o",
                   str(out), cwd=framework)
    found = {str(path.relative_to(out)) for path in out.rglob("*")
             if path.is_file()}
    assert found == {"Framework.exe", "Framework.exe.config",
                     "Framework.pdb", "Velkarin.Interop.dll", *files}
    for name, machine in files.items():
        if machine is None:
            with open(os.path.realpath(build.library), "rb") as built:
                assert (out / name).read_bytes() == built.read()
        else:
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
        0, f"2445.412 MHz\n{out / build.names['soname']}\n", "")


# A .NET Framework build, then Mono's run: 120 s.
@pytest.mark.measuring
@pytest.mark.timeout(120)
def test_framework_build_made_on_linux_runs_on_mono_as_it_is(
        build, project, dotnet_command, planted, planted_figure):
    # Nothing copied by hand: the package's targets put the Linux library
    # in the output.
    no_velkarin_on_the_system()
    framework = project("framework")
    out = framework / "out"
    output = dotnet_command("build", "-o", str(out), cwd=framework)
    process = capture(build.mono, str(out / "Framework.exe"), cwd=planted,
                      env=dict(os.environ,
                               VELKARIN_SCRIPTED_MHZ=planted_figure))
    print(output, process.stdout, process.stderr)
    assert (process.returncode, process.stderr) == (0, "")
    rate, loaded = process.stdout.splitlines()
    assert RATE_LINE.match(rate + "\n")
    assert loaded == str(out / LINUX_SO)


# (name, the publish's properties): each with warnings as errors, so that a
# trimming, AOT or single-file warning from the package fails it.
PUBLISHES = [
    ("single-file", ["-p:PublishSingleFile=true", "--self-contained"]),
    ("single-file, self-extracting",
     ["-p:PublishSingleFile=true",
      "-p:IncludeNativeLibrariesForSelfExtract=true", "--self-contained"]),
    ("trimmed", ["-p:PublishTrimmed=true", "--self-contained"]),
    ("NativeAOT", ["-p:PublishAot=true"]),
]


# A self-contained publish (NativeAOT: a compile with clang and lld), then
# the run: 240 s.
@pytest.mark.measuring
@pytest.mark.timeout(240)
@pytest.mark.parametrize("name, properties", PUBLISHES,
                         ids=[name for name, _ in PUBLISHES])
def test_publish_with_warnings_as_errors_runs(
        build, project, dotnet_command, planted, planted_figure, tmp_path,
        name, properties):
    consumer = project("consumer")
    out = consumer / "out"
    output = dotnet_command("publish", "-r", "linux-x64", *properties,
                            "-p:TreatWarningsAsErrors=true", "-o", str(out),
                            cwd=consumer, timeout=230)
    print(output)
    assert re.search(r"\bwarning\b", output) is None, output
    extracted = tmp_path / "extracted"
    process = capture(str(out / "Consumer"), cwd=planted,
                      env=dict(os.environ, LD_DEBUG="libs",
                               DOTNET_BUNDLE_EXTRACT_BASE_DIR=str(extracted),
                               VELKARIN_SCRIPTED_MHZ=planted_figure))
    assert process.returncode == 0, process.stderr[-3000:]
    assert RATE_LINE.match(process.stdout)
    loaded, = initialised(process.stderr)
    if "IncludeNativeLibrariesForSelfExtract" in " ".join(properties):
        # Inside the bundle, and taken out of it on the first run.
        assert not (out / "libVelkarin.so").exists()
        assert loaded.startswith(str(extracted) + "/")
        assert loaded.endswith("/libVelkarin.so")
    else:
        assert loaded == str(out / "libVelkarin.so")
    with open(loaded, "rb") as file, \
            open(os.path.realpath(build.library), "rb") as built:
        assert file.read() == built.read()


HAS = ("The package has the library for Windows (x86 and x64) and Linux "
       "with glibc (x64)")
OWN = ("name it with Velkarin.NativeMethods.SetLibraryFile (with "
       "VelkarinIncludeNativeLibraries=false, which also ends this warning)")
RIDS = "win-x86, win-x64, linux-x64"


def processor_warning(rid):
    return ("The Velkarin library runs on x86 processors only: it reads "
            "their time-stamp counter, and cannot be built for "
            f"RuntimeIdentifier '{rid}'. This program will fail to load it "
            f"at run time. {HAS}: publish for one of {RIDS}.")


def musl_warning(rid):
    return ("The Velkarin package's Linux library is built for glibc, which "
            "musl's loader cannot load: a program for RuntimeIdentifier "
            f"'{rid}' will fail to load it at run time. {HAS}: publish for "
            f"one of {RIDS}, or build the library on the musl system and "
            f"{OWN}.")


def graph_warning(rid):
    return (f"No Velkarin native library reaches the output for "
            f"RuntimeIdentifier '{rid}': NuGet's RID graph for this build "
            f"leads it to none of the package's {RIDS} (.NET 8 and later know "
            "only portable RIDs). This program will fail to load it at run "
            f"time. {HAS}: publish for one of those, or build the library "
            f"(for Windows or Linux, on x86) and {OWN}.")


# (project, RID or None, the warning, or None for a quiet build). The
# .NET Framework build takes NuGet's whole RID graph, so that a legacy or
# distribution RID gets the library of its system; .NET 8 and later take
# the portable RIDs alone. musl's RIDs lead to the glibc library.
RID_CASES = [
    ("consumer", None, None),
    ("framework", None, None),
    ("framework", "win7-x64", None),
    ("framework", "win10-x86", None),
    ("framework", "ubuntu.22.04-x64", None),
    ("consumer", "win7-x64", graph_warning),
    ("consumer", "ubuntu.22.04-x64", graph_warning),
    ("consumer", "osx-x64", graph_warning),
    ("consumer", "linux-arm64", processor_warning),
    ("consumer", "win-arm64", processor_warning),
    ("consumer", "osx-arm64", processor_warning),
    ("consumer", "linux-musl-x64", musl_warning),
    ("framework", "alpine.3.18-x64", musl_warning),
]
NATIVE = {"Velkarin.dll", "libVelkarin.so"}


# A build, framework-dependent where it names a RID (no runtime packs to
# restore): 120 s.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("name, rid, warning", RID_CASES,
                         ids=[f"{name}-{rid}" for name, rid, _ in RID_CASES])
def test_velkarin001_warns_where_no_library_reaches_the_output(
        project, dotnet_command, name, rid, warning):
    folder = project(name)
    out = folder / "out"
    chosen = ["-r", rid, "--self-contained", "false",
              "-p:UseAppHost=false"] if rid else []
    output = dotnet_command("build", *chosen, "-o", str(out), cwd=folder)
    print(output)
    warnings = set(re.findall(r"warning VELKARIN001: ([^\[]*) \[", output))
    assert warnings == ({warning(rid)} if warning else set())
    landed = {path.name for path in out.rglob("*") if path.name in NATIVE}
    # Quiet: a library of the package is there; warned: none is, but for
    # musl, whose is one it cannot load.
    if warning in (None, musl_warning):
        assert landed, "no native library in the output"
    else:
        assert landed == set()


# (the property, whether the build fails): TreatWarningsAsErrors is the
# compiler's, and leaves MSBuild's warnings alone.
AS_ERRORS = [
    ("WarningsAsErrors=VELKARIN001", True),
    ("MSBuildTreatWarningsAsErrors=true", True),
    ("TreatWarningsAsErrors=true", False),
]


# A build for a RID without a library: 120 s.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("setting, fails", AS_ERRORS,
                         ids=[setting for setting, _ in AS_ERRORS])
def test_velkarin001_as_an_error(project, dotnet_command, setting, fails):
    consumer = project("consumer")
    process = dotnet_command("build", "-r", "linux-arm64", "--self-contained",
                             "false", "-p:UseAppHost=false", f"-p:{setting}",
                             cwd=consumer, check=False)
    print(process.stdout)
    kind = "error" if fails else "warning"
    assert (process.returncode != 0) == fails
    assert re.search(rf"\b{kind} VELKARIN001: The Velkarin library runs on "
                     "x86 processors only", process.stdout), process.stdout


# A publish and a build leaving the package's native files out: 120 s.
@pytest.mark.timeout(120)
def test_the_native_files_can_be_left_out(build, project, dotnet_command,
                                          planted):
    consumer = project("consumer")
    out = consumer / "out"
    dotnet_command("publish", "-r", "linux-x64", "--self-contained", "false",
                   "-p:VelkarinIncludeNativeLibraries=false", "-o", str(out),
                   cwd=consumer)
    assert not (out / "libVelkarin.so").exists()
    assert "libVelkarin" not in (out / "Consumer.deps.json").read_text()
    process = capture(str(out / "Consumer"), cwd=planted,
                      env={k: v for k, v in os.environ.items()
                           if k != "LD_LIBRARY_PATH"})
    assert process.returncode != 0
    assert (
        "Unhandled exception. System.DllNotFoundException: cannot load "
        "libVelkarin.so.1: no libVelkarin.so.1 or libVelkarin.so in "
        f"{out}, {out}/runtimes/linux-x64/native, nor through the system's "
        "loader (libVelkarin.so.1: cannot open shared object file: No such "
        "file or directory). Install the libvelkarin1 package, or copy the "
        "Velkarin NuGet package's runtimes/linux-x64/native/libVelkarin.so "
        "(the linux-x64 one, for this process) beside the program, or name "
        "the file with Velkarin.NativeMethods.SetLibraryFile"
    ) in process.stderr.splitlines(), process.stderr

    # A build with no runtime identifier: no runtimes folder in its output.
    built = consumer / "built"
    dotnet_command("build", "-p:VelkarinIncludeNativeLibraries=false", "-o",
                   str(built), cwd=consumer)
    assert (built / "Consumer.dll").exists()
    assert not (built / "runtimes").exists()


# A restore and a build, then nine measurements: 120 s.
@pytest.mark.measuring
@pytest.mark.timeout(120)
def test_measurements_at_once_overlap_and_a_cancelled_one_ends_at_once(
        project, dotnet_command, require):
    # On two processors at most, as a small CI machine has: each call holds
    # its own thread, so the pool's slow growth holds none up. Calls that
    # each last a second and end within two seconds together overlapped.
    taskset = require("taskset", "to run the program on two processors")
    overlap = project("overlap")
    dotnet_command("build", "-o", str(overlap / "out"), cwd=overlap)
    process = capture(taskset, "-c", "0,1", str(overlap / "out" / "Overlap"),
                      "8", timeout=60)
    print(process.stdout)
    assert process.returncode == 0, process.stderr
    *rates, together, cancelled, after, cancelling = \
        process.stdout.splitlines()
    assert len(rates) == 8
    for rate in rates:
        assert RATE_LINE.match(rate + "\n"), rate
    seconds = float(re.fullmatch(r"8 at once: (\d+\.\d\d) s", together)[1])
    assert 1.0 <= seconds < 2.0
    # The measurement itself takes a second; the wait ended before.
    waited = float(re.fullmatch(r"cancelled after (\d+\.\d\d) s",
                                cancelled)[1])
    assert waited < 1.0
    # The code after an await, not on the measurement's thread; a Cancel()
    # that runs none of it, while it sleeps half a second.
    assert after.startswith("after the await: thread '"), after
    assert "Velkarin measurement" not in after
    assert after.endswith(", the pool's"), after
    took, slept = map(float, re.fullmatch(
        r"Cancel\(\) took (\d+\.\d+) s, the code after the await "
        r"(\d+\.\d+) s", cancelling).groups())
    assert slept >= 0.5
    assert took < 0.25
