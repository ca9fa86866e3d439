"""The sample host (VelkarinHost.cs with Velkarin.cs, compiled by mcs) run
by Mono, as an application that adds the file by hand runs: the figure it
prints against the scripted stand-in, bit for bit; what it says when the
library is missing or has no export; where it looks, and that nothing in
the current folder is ever followed. The library is offered as
libVelkarin.so.1 alone, in a folder on LD_LIBRARY_PATH, as the runtime
package installs it, or beside the program."""

import os
import re
import shutil
import zipfile

import pytest

from velkarin_harness.binaries import single
from velkarin_harness.commands import capture, run

pytestmark = pytest.mark.linux


@pytest.fixture
def host(build, tmp_path):
    """host(library_path=None, beside=None, results=None, cwd=None): the
    finished run of the host copied into an application folder of its own,
    with `beside` copied next to it under the soname."""
    app = tmp_path / "app"
    app.mkdir()
    program = shutil.copy(build.dotnet_host, app)

    def run_host(library_path=None, beside=None, results=None, cwd=None,
                 arguments=(), **environment):
        if beside:
            shutil.copy(beside, app / build.names["soname"])
        env = dict(os.environ, **environment)
        env.pop("LD_LIBRARY_PATH", None)
        if library_path:
            env["LD_LIBRARY_PATH"] = str(library_path)
        if results is not None:
            env["VELKARIN_SCRIPTED_MHZ"] = results
        return capture(build.mono, program, *arguments, env=env,
                       cwd=cwd or app, timeout=60)
    return run_host


def offered(build, library, folder):
    """A folder holding `library` under the soname and nothing else."""
    folder.mkdir(exist_ok=True)
    shutil.copy(library, folder / build.names["soname"])
    return folder


@pytest.mark.parametrize("results", [
    "2445.412",
    "1234.5678",   # not a float: its nearest float is what comes back
    "2445.0625",
    "0.0625",
    "99999.9995",
    "1e-45",       # the least float above zero
])
def test_the_figure_is_the_libraries_bit_for_bit(build, host, tmp_path,
                                                 results):
    process = host(offered(build, build.scripted, tmp_path / "lib"),
                   results=results)
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""
    assert single(float(process.stdout)) == single(float(results))


@pytest.mark.parametrize("results", ["0", "nan", "inf", "-inf", "-2445"])
def test_no_figure(build, host, tmp_path, results):
    process = host(offered(build, build.scripted, tmp_path / "lib"),
                   results=results)
    assert process.returncode == 1, process.stdout
    assert (process.stdout, process.stderr) == ("", "no figure\n")


def test_failures_name_the_file_and_why(build, host, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    process = host(empty)
    assert process.returncode == 1, process.stdout
    app = os.path.dirname(os.path.realpath(process.args[1]))
    soname, link = build.names["soname"], build.names["link"]
    assert process.stderr == (
        f"System.DllNotFoundException: cannot load {soname}: no {soname} or "
        f"{link} in {app}, {app}/runtimes/linux-x64/native, nor through the "
        f"system's loader ({soname}: cannot open shared object file: No such "
        "file or directory). Install the libvelkarin1 package, or copy the "
        f"Velkarin NuGet package's runtimes/linux-x64/native/{link} (the "
        "linux-x64 one, for this process) beside the program, or name the "
        "file with Velkarin.NativeMethods.SetLibraryFile\n")

    library = offered(build, build.no_export, tmp_path / "no-export")
    process = host(library)
    assert process.returncode == 1, process.stdout
    # The system's loader found it by its soname, on LD_LIBRARY_PATH.
    assert process.stderr == (
        "System.EntryPointNotFoundException: no ProcSpeedCalc in "
        f"{build.names['soname']}: {library / build.names['soname']}: "
        "undefined symbol: ProcSpeedCalc\n")


@pytest.mark.parametrize("where", ["library path", "beside"])
def test_library_path_names_the_file_loaded(build, host, tmp_path, where):
    # Through the system's loader too, the file it found by the soname.
    soname = build.names["soname"]
    library = offered(build, build.scripted, tmp_path / "lib")
    if where == "beside":
        process = host(beside=library / soname, results="2445.5",
                       arguments=["--path"])
        loaded = str(tmp_path / "app" / soname)
    else:
        process = host(library, results="2445.5", arguments=["--path"])
        loaded = str(library / soname)
    assert (process.returncode, process.stderr) == (0, "")
    assert process.stdout == f"2445.5\n{loaded}\n"


def test_the_library_beside_the_program_comes_first(build, host, tmp_path):
    # One on the library path answers 2222; the one beside the host 1111.
    shutil.copy(build.scripted, tmp_path / "beside.so")
    process = host(offered(build, build.no_export, tmp_path / "lib"),
                   beside=tmp_path / "beside.so", results="1111")
    assert process.returncode == 0, process.stderr
    assert process.stdout == "1111\n"


def test_nothing_in_the_current_folder_is_followed(build, host, planted,
                                                   planted_figure, tmp_path,
                                                   require):
    # The library nowhere else: Mono's own probing would follow a .la file
    # here, or load one of the copies.
    empty = tmp_path / "empty"
    empty.mkdir()
    strace = require("strace", "to see what the host opens")
    trace = tmp_path / "trace"
    process = capture(strace, "-f", "-e", "trace=open,openat,stat,"
                      "newfstatat,access", "-o", str(trace), build.mono,
                      build.dotnet_host, cwd=planted,
                      env=dict(os.environ, LD_LIBRARY_PATH=str(empty),
                               VELKARIN_SCRIPTED_MHZ=planted_figure),
                      timeout=60)
    assert process.returncode == 1, process.stdout
    assert process.stdout == ""
    assert "DllNotFoundException" in process.stderr
    opened = trace.read_text()
    assert "velkarin-dotnet-host.exe" in opened  # strace saw the host
    relative = [line for line in opened.splitlines()
                if re.search(r'(AT_FDCWD, |\()"[^/"]*[Vv]elkarin', line)]
    assert relative == []

    # With the library on the loader's path, that one is loaded.
    process = host(offered(build, build.scripted, tmp_path / "lib"),
                   results="2445.5", cwd=planted)
    assert (process.returncode, process.stdout) == (0, "2445.5\n"), \
        process.stderr


@pytest.mark.measuring
def test_rate_is_close_to_the_tools(build, host, tmp_path):
    library = offered(build, os.path.realpath(build.library),
                      tmp_path / "lib")
    process = host(library)
    program = build.optional("tool", "built with VELKARIN_BUILD_TOOL, on "
                             "in a top-level build")
    tool = run(program, "--library",
               str(library / build.names["soname"]))
    assert process.returncode == 0, process.stderr
    rate = float(process.stdout)
    tool_rate = float(re.fullmatch(r"(\d+\.\d{3}) MHz\n", tool).group(1))
    print(f"host: {rate}, tool: {tool.strip()}")
    assert rate / tool_rate == pytest.approx(1.0, abs=0.01)


@pytest.fixture
def site(build, package, tmp_path):
    """site(where): an ASP.NET-like site under tmp_path/site, run by a
    launcher that shadow-copies assemblies into tmp_path/cache. Its
    Site.exe and the package's .NET Framework assembly are in `where`:
    "bin" or "" (the site's own folder), with the scripted stand-in in bin;
    or "plug-in", a folder of its own outside the site that holds the
    stand-in too, from which the launcher runs Site.exe by its path."""
    shadow = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "shadow")
    root = tmp_path / "site"
    (root / "bin").mkdir(parents=True)
    launcher = tmp_path / "Launcher.exe"
    run(build.mcs, "-nologo", "-warnaserror", f"-out:{launcher}",
        os.path.join(shadow, "Launcher.cs"))

    def run_site(where):
        plugin = where == "plug-in"
        folder = tmp_path / where if plugin else root / where
        folder.mkdir(exist_ok=True)
        with zipfile.ZipFile(package) as archive:
            (folder / "Velkarin.Interop.dll").write_bytes(
                archive.read("lib/net40/Velkarin.Interop.dll"))
        run(build.mcs, "-nologo", "-warnaserror", f"-out:{folder / 'Site.exe'}",
            f"-r:{folder / 'Velkarin.Interop.dll'}",
            os.path.join(shadow, "Site.cs"))
        library = (folder if plugin else root / "bin") / build.names["soname"]
        shutil.copy(build.scripted, library)
        process = capture(build.mono, str(launcher), str(root),
                          str(tmp_path / "cache"),
                          *([str(folder / "Site.exe")] if plugin else []),
                          cwd=tmp_path, timeout=60,
                          env=dict(os.environ, VELKARIN_SCRIPTED_MHZ="2445.5"))
        return process, library
    return run_site


# In bin, the assembly's own original folder (its CodeBase) finds it; in
# the site's folder, only the domain's private folder (RelativeSearchPath);
# a plug-in's folder is neither the site's nor a private one: only its
# CodeBase leads there.
@pytest.mark.parametrize("where", ["bin", "", "plug-in"])
def test_a_shadow_copied_assembly_finds_the_library_where_it_came_from(
        build, site, tmp_path, where):
    process, library = site(where)
    assert (process.returncode, process.stderr) == (0, ""), process.stdout
    copied, rate, loaded = process.stdout.splitlines()
    # The binding's assembly was loaded from the shadow copy, which holds
    # no library.
    assert copied.startswith(str(tmp_path / "cache") + "/")
    assert copied.endswith("/Velkarin.Interop.dll")
    assert (rate, loaded) == ("2445.500 MHz", str(library))


def test_the_net40_build_runs_no_continuation_on_its_threads(build, package,
                                                            tmp_path):
    # Without RunContinuationsAsynchronously, the pool completes the task.
    program = tmp_path / "Continuations.exe"
    with zipfile.ZipFile(package) as archive:
        (tmp_path / "Velkarin.Interop.dll").write_bytes(
            archive.read("lib/net40/Velkarin.Interop.dll"))
    run(build.mcs, "-nologo", "-warnaserror", f"-out:{program}",
        f"-r:{tmp_path / 'Velkarin.Interop.dll'}",
        os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     "asynchrony", "Continuations.cs"))
    shutil.copy(build.scripted, tmp_path / build.names["soname"])
    process = capture(build.mono, str(program), cwd=tmp_path, timeout=60,
                      env=dict(os.environ, VELKARIN_SCRIPTED_MHZ="2445.5"))
    assert (process.returncode, process.stderr) == (0, ""), process.stdout
    after, cancelling = process.stdout.splitlines()
    assert after.startswith("after the await: thread '")
    assert "Velkarin measurement" not in after
    took = float(re.fullmatch(r"Cancel\(\) took (\d+\.\d+) s",
                              cancelling)[1])
    assert took < 0.25
