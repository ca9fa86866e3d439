"""Velkarin.pas in a program, against the real library, the scripted
stand-in and files that are not it: the figure it returns, where it looks
for the library, and what its exceptions say. On Linux the library is
offered as libVelkarin.so.1 alone, never with the -dev package's
libVelkarin.so beside it; on Windows (under Wine) as Velkarin.dll beside
the program, built for win32 and win64 by the tree's own Free Pascal
units."""

import os
import re
import shutil
import struct

import pytest

from velkarin_harness.binaries import single, windows_path
from velkarin_harness.commands import capture, run
from velkarin_harness.markdown import fenced_blocks

MACHINES = {"32": "32-bit (x86)", "64": "64-bit (x86-64)"}


def bits(value):
    """A float's single-precision bits: nine significant digits, as the
    host prints them, read back to the one float they came from."""
    return struct.pack("<f", single(value))


@pytest.mark.parametrize("scripted", [
    "2445.412",
    "1234.5678",       # not a float: its nearest float is what comes back
    "2445.0625",       # exact in binary
    "0.0625",
    "99999.9995",
    "3.40282347e38",   # the largest float
    "1.4e-45",         # the smallest, subnormal
    "0",               # no figure: 0.0 comes back as it is, not an error
])
def test_the_figure_is_the_librarys_float_bit_for_bit(build, pascal,
                                                      scripted):
    result = pascal(build.scripted, env={"VELKARIN_SCRIPTED_MHZ": scripted})
    assert (result.status, result.stderr) == (0, "")
    assert bits(float(result.stdout)) == bits(float(scripted))


@pytest.mark.parametrize("folder", ["Тест", "日本", "with space"])
def test_the_library_is_found_from_a_folder_of_any_name(build, pascal,
                                                        folder):
    result = pascal(build.scripted, folder=f"p/{folder}",
                    env={"VELKARIN_SCRIPTED_MHZ": "2445.412"})
    assert (result.status, result.stderr) == (0, "")
    assert bits(float(result.stdout)) == bits(2445.412)


def test_a_missing_library_is_named_with_the_systems_reason(build, pascal):
    result = pascal(None)
    assert (result.status, result.stdout) == (1, "")
    if build.windows:
        reason = r".+ \(error 126\)"
    else:
        reason = r".*cannot open shared object file.*"
    assert re.fullmatch(rf"EVelkarinLoadError: cannot load "
                        rf"{re.escape(result.library)}: {reason}\n",
                        result.stderr), result.stderr


@pytest.mark.windows
@pytest.mark.parametrize("folder", ["Тест", "日本"])
def test_the_message_names_a_folder_of_any_name(pascal, folder):
    result = pascal(None, folder=folder)
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.startswith(
        f"EVelkarinLoadError: cannot load {result.library}: "), result.stderr
    assert f"\\{folder}\\Velkarin.dll" in result.stderr


def test_a_file_that_is_no_library_is_named_with_the_systems_reason(
        build, pascal, tmp_path):
    impostor = tmp_path / "impostor"
    impostor.write_text("not a library\n", encoding="ascii")
    result = pascal(impostor)
    assert (result.status, result.stdout) == (1, "")
    if build.windows:
        # The system's words, with the file where its text has a %1.
        reason = rf".*{re.escape(result.library)}.* \(error 193\)"
    else:
        reason = r".*(invalid ELF header|file too short).*"
    assert re.fullmatch(rf"EVelkarinLoadError: cannot load "
                        rf"{re.escape(result.library)}: {reason}\n",
                        result.stderr), result.stderr
    assert "%1" not in result.stderr


@pytest.mark.windows
def test_a_dll_of_the_other_machine_is_named_with_both_machines(build,
                                                                pascal):
    other = str(96 - int(build.bits))
    host = build.pascal_host_other_machine
    result = pascal(build.library, host=host)
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr == (
        f"EVelkarinLoadError: cannot load {result.library}: it is a "
        f"{MACHINES[build.bits]} DLL, and this "
        f"velkarin-pascal-host-{other}.exe is {MACHINES[other]}: a program "
        "loads only DLLs of its own machine type (error 193)\n")


# The host says "still loaded: ..." after the error if the unit left the
# library it could not use loaded (Windows).
def test_a_library_without_the_export_is_named_and_freed(build, pascal):
    result = pascal(build.no_export)
    assert (result.status, result.stdout) == (1, "")
    reason = r".+ \(error 127\)" if build.windows else r".*ProcSpeedCalc.*"
    assert re.fullmatch(rf"EVelkarinNoExport: no ProcSpeedCalc in "
                        rf"{re.escape(result.library)}: {reason}\n",
                        result.stderr), result.stderr


# The unit in a plug-in DLL, loaded by full path by a host in another
# folder: it loads the Velkarin.dll beside the plug-in, the only one.
PLUGIN_HOST = r"""
#include <stdio.h>
#include <windows.h>
int main(void) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  HMODULE plugin = count == 2 ? LoadLibraryExW(arguments[1], NULL, 0) : NULL;
  if (plugin == NULL) return 2;
  float (*rate)(void) =
      (float (*)(void))(void (*)(void))GetProcAddress(plugin, "PluginRate");
  if (rate == NULL) return 3;
  float mhz = rate();
  if (mhz < 0) return 1;
  printf("%.9g\n", (double)mhz);
  return 0;
}
"""


@pytest.mark.windows
def test_the_unit_in_a_dll_loads_the_library_beside_that_dll(build,
                                                            tmp_path):
    host_folder, plugin_folder = tmp_path / "host", tmp_path / "plug-in Тест"
    host_folder.mkdir()
    plugin_folder.mkdir()
    (tmp_path / "host.c").write_text(PLUGIN_HOST)
    target = {"32": "i686-w64-mingw32", "64": "x86_64-w64-mingw32"}
    run(f"{target[build.bits]}-gcc", "-o", str(host_folder / "host.exe"),
        str(tmp_path / "host.c"), "-lshell32")
    plugin = shutil.copy(build.pascal_plugin, plugin_folder)
    shutil.copy(build.scripted, plugin_folder / build.names["dll"])
    process = capture(*build.command(host_folder / "host.exe",
                                     windows_path(plugin)),
                      env=dict(os.environ, VELKARIN_SCRIPTED_MHZ="2445.412"),
                      cwd=str(host_folder))
    assert process.returncode == 0, process.stderr
    assert bits(float(process.stdout)) == bits(2445.412)


def test_a_library_planted_in_the_current_folder_is_not_loaded(
        build, pascal, tmp_path):
    # Every name a loader might try, in the current folder; none where the
    # unit looks. The stand-in would answer 4242.
    current = tmp_path / "current"
    current.mkdir()
    built = build.names
    names = ([built["dll"], "Velkarin"] if build.windows else
             [built["soname"], built["link"], "Velkarin.so", "Velkarin",
              "libVelkarin"])
    for name in names:
        shutil.copy(build.scripted, current / name)
    result = pascal(None, cwd=current, env={"VELKARIN_SCRIPTED_MHZ": "4242"})
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.startswith(
        f"EVelkarinLoadError: cannot load {result.library}: ")


@pytest.mark.measuring
def test_the_rate_is_close_to_the_tools(build, pascal):
    result = pascal(build.library)
    assert (result.status, result.stderr) == (0, "")
    program = build.optional("tool", "built with VELKARIN_BUILD_TOOL, on "
                             "in a top-level build")
    tool = run(*build.command(program, "--library", build.library))
    tool_rate = float(re.search(r"(\d+\.\d+) MHz", tool).group(1))
    print(f"host: {result.stdout.strip()}, tool: {tool.strip()}")
    assert float(result.stdout) == pytest.approx(tool_rate, rel=0.01)


@pytest.fixture(scope="module")
def readme_program(build, tmp_path_factory):
    """The README's program, compiled with the unit by the tree's Free
    Pascal for the tree's machine."""
    source = os.path.join(build.source, "bindings", "pascal")
    program = next(block.text for block in
                   fenced_blocks(os.path.join(source, "README.md"))
                   if block.language == "pascal")
    folder = tmp_path_factory.mktemp("readme")
    (folder / "Rate.pas").write_text(program, encoding="utf-8")
    output = folder / ("Rate.exe" if build.windows else "Rate")
    run(*build.pascal_compiler, f"-Fu{source}", f"-FU{folder}",
        f"-o{output}", str(folder / "Rate.pas"))
    return output


@pytest.mark.parametrize("scripted, status, stdout, stderr", [
    ("2445.412", 0, "2445 MHz\n", ""),
    ("0", 0, "no figure on this machine\n", ""),
    (None, 1, "", "cannot load {library}: "),
])
def test_the_readmes_program_runs_as_it_says(build, pascal, readme_program,
                                             scripted, status, stdout,
                                             stderr):
    result = pascal(build.scripted if scripted else None,
                    host=readme_program,
                    env={"VELKARIN_SCRIPTED_MHZ": scripted or ""})
    assert (result.status, result.stdout) == (status, stdout)
    assert result.stderr.startswith(stderr.format(library=result.library))
    assert bool(result.stderr) == bool(stderr)


# ---- The win32 RTL's build from a tree whose path has spaces ----

# Free Pascal's Makefiles look for $(FPC) with $(wildcard), which splits a
# path at its spaces: given a compiler under such a folder, make stops
# ("Compiler ... not found"); through fpc-make, which the build runs, it
# finds it. The tree's RTL, copied under such a folder, is up to date, so
# make only checks the compiler and its units.
@pytest.mark.windows
def test_the_win32_rtl_builds_with_a_compiler_under_spaces(build, tmp_path):
    rtl = build.optional("pascal_rtl", "Windows trees")
    folder = tmp_path / "Пробный каталог" / "fpc build"
    shutil.copytree(rtl, folder / "rtl", symlinks=True)
    compiler = folder / "compiler" / "ppc386"
    compiler.parent.mkdir()
    shutil.copy2(build.pascal_ppc386, compiler)
    make = [build.make, "-s", "-C", str(folder / "rtl"), "OS_TARGET=win32",
            "CPU_TARGET=i386", "OPT=-v0"]
    plain = capture(*make, f"FPC={compiler}", timeout=120)
    assert plain.returncode != 0 and "not found" in plain.stderr, plain
    staged = capture(os.path.join(build.source, "bindings", "pascal", "tests",
                                  "fpc-make"), str(compiler), *make,
                     timeout=120)
    assert staged.returncode == 0, staged.stderr
    assert "running it as" in staged.stdout, staged.stdout
    assert (folder / "rtl" / "units" / "i386-win32" / "system.ppu").exists()
