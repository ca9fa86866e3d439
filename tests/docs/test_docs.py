"""Every command and code block of the docs, run as written.

  test_docs.py --source DIR

Reads the fenced blocks of README.md, docs/*.md and CONTRIBUTING.md, and
the indented blocks of packaging/windows/README.txt.in. Each block is
either run (or compiled) here, or listed in BLOCKS with the reason it is
not; a block that is neither, or a listed block the docs no longer have,
fails the test, so the docs cannot drift from the code unseen.

Blocks run in a scratch copy of the source tree, where the README's first
command builds build/release as a user would; what the docs install into
system places goes into scratch prefixes instead, and each such change to
a block is written out in BLOCKS. Windows snippets are compiled with
MinGW-w64 (-Wall -Wextra -Werror), both targets, against an import library
made from Velkarin.def as the build makes it. The bindings' READMEs are
left to the bindings' own tests.
"""

import argparse
import glob
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from commands import files_under, run  # noqa: E402

ARGS = None
RESULT = re.compile(r"^\d+\.\d{3} MHz\n$")
MINGW = ("i686-w64-mingw32", "x86_64-w64-mingw32")
WARNINGS = ("-Wall", "-Wextra", "-Werror")


class Block:
    def __init__(self, path, info, text):
        self.path = path  # relative to the source tree
        self.info = info
        self.text = text
        self.first = next(line.strip() for line in text.splitlines()
                          if line.strip())

    def __repr__(self):
        return f"{self.path}: {self.first!r}"


def markdown_blocks(source, path):
    with open(os.path.join(source, path), encoding="utf-8") as file:
        text = file.read()
    return [Block(path, match.group(1), match.group(2))
            for match in re.finditer(r"^```(\w*)\n(.*?)^```$", text,
                                     re.MULTILINE | re.DOTALL)]


def indented_blocks(source, path):
    """Runs of lines indented by four spaces or more, after a blank line:
    the plain-text readme's commands and code. Its two-space tables (the
    folder's contents, the tool's options) are lists, not blocks."""
    with open(os.path.join(source, path), encoding="utf-8") as file:
        lines = file.read().splitlines()
    blocks, current, previous = [], None, ""
    for line in lines:
        if line.startswith("    ") and (current is not None or
                                        not previous.strip()):
            current = (current or []) + [line[4:]]
        elif not line.strip() and current is not None:
            current.append("")
        else:
            if current:
                blocks.append(Block(path, "", "\n".join(current).strip() +
                                    "\n"))
            current = None
        previous = line
    if current:
        blocks.append(Block(path, "", "\n".join(current).strip() + "\n"))
    return blocks


def doc_blocks(source):
    paths = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md"] + sorted(
        os.path.relpath(path, source)
        for path in glob.glob(os.path.join(source, "docs", "*.md")))
    blocks = [block for path in paths for block in
              markdown_blocks(source, path)]
    return blocks + indented_blocks(source,
                                    "packaging/windows/README.txt.in")


class Skip:
    def __init__(self, reason):
        self.reason = reason


TEST_RUN = Skip("the full test run, of which this test is a part")
DELPHI = Skip("Delphi for Windows: there is no Delphi here, and Debian's "
              "Free Pascal has no Windows units to compile it with")
WINDOWS_PACKAGE = Skip(
    "needs a Windows installation's CMake package; the windows-x86 and "
    "windows-x64 presets' velkarin_install test configures its consumers "
    "with -DVelkarin_DIR against one")

# (file, first line of the block) -> the method that runs it, or Skip.
BLOCKS = {
    ("README.md", "./scripts/setup-debian --build && cmake --preset release "
     "&& cmake --build --preset release && build/release/bin/velkarin"):
        "readme_commands",
    ("README.md", "#include <dlfcn.h>"): "readme_sample",
    ("README.md", "cc -Wall -Wextra -I Application/Velkarin/include "
     "clockrate.c -o build/clockrate"): "readme_sample_build",
    ("README.md", "cmake --install build/release --prefix /usr/local && "
     "ldconfig"): "install_release",
    ("README.md", "find_package(Velkarin 1 REQUIRED)"): "cmake_installed",
    ("README.md", "cc app.c $(pkg-config --cflags --libs velkarin)"):
        "pkg_config",
    ("README.md", "include(FetchContent)"): "fetch_content",
    ("README.md", "cmake --preset deb && cmake --build --preset deb && "
     "cpack --preset deb"):
        Skip("builds the deb preset and installs system packages: "
             "tests/packaging builds the packages with these three commands "
             "from a copy of the sources and checks them; this machine's "
             "packages are left alone"),
    ("README.md", "cmake --preset windows-x64 && cmake --build --preset "
     "windows-x64"):
        Skip("builds the windows-x64 preset, tests and all: the Windows "
             "presets' velkarin_install test makes and checks the zip"),
    ("docs/building.md", "cmake -S . -B build/plain "
     "-DCMAKE_BUILD_TYPE=Release && cmake --build build/plain"):
        "plain_build",
    ("docs/building.md", "#include <stdio.h>"): "app_c",
    ("docs/building.md", "cmake_minimum_required(VERSION 3.25)"):
        "cmake_project",
    ("docs/building.md", "cc app.c -o app $(pkg-config --cflags --libs "
     "velkarin)"): "pkg_config",
    ("docs/building.md", "import ctypes"): "python_ctypes",
    ("CONTRIBUTING.md", "build/linux/bin/velkarin-bench                  "
     "        # about 40 s; see --help"):
        Skip("takes about 40 s; bench/tests runs the benchmark briefly "
             "and checks its options"),
    ("docs/building.md", "cc app.c -o app -DVELKARIN_STATIC "
     "-I<prefix>/include <prefix>/lib/libVelkarin.a"): "static_archive",
    ("docs/building.md", "cmake --install build/release --component Runtime "
     "--prefix /usr/local"): "install_runtime",
    ("docs/building.md", "cd build/release && cpack"): "cpack_release",
    ("docs/tool.md", "Usage: velkarin [-n N | -t N] [--json] "
     "[--library PATH]"): "tool_usage",
    ("docs/tool.md", "build/release/bin/velkarin -n 3 --json"): "tool_json",
    ("docs/tool.md", '{"count": 3, "results_mhz": [2445.4119, 2445.412, '
     '2445.412], "median_mhz": 2445.412, "minimum_mhz": 2445.4119, '
     '"maximum_mhz": 2445.412, "spread_ppm": 0.0998361887814474, '
     '"interrupted": false}'): "tool_json_output",
    ("docs/windows.md", "#include <windows.h>"): "windows_unit",
    ("docs/windows.md", "function ProcSpeedCalc: Single; stdcall; external "
     "'Velkarin.dll';"):
        DELPHI,
    ("CONTRIBUTING.md", "./scripts/test-all"): TEST_RUN,
    ("CONTRIBUTING.md", 'VELKARIN_PRESETS="linux windows-x86" '
     "./scripts/test-all"): TEST_RUN,
    ("CONTRIBUTING.md", "cmake --preset linux && cmake --build --preset "
     "linux -j6 && ctest --preset linux -j6 -R velkarin_docs"):
        Skip("builds the linux preset and runs this very test"),
    ("packaging/windows/README.txt.in",
     "float __cdecl ProcSpeedCalc(void);"): "windows_declaration",
    ("packaging/windows/README.txt.in",
     r"cl /I include app.c lib\Velkarin.lib"):
        Skip("Visual Studio's compiler: the Windows presets' "
             "velkarin_install test links a consumer the Microsoft way, "
             "with clang and lld-link against Velkarin.lib"),
    ("packaging/windows/README.txt.in",
     "gcc -I include app.c -L lib -lVelkarin"): "mingw_link",
    ("packaging/windows/README.txt.in",
     "cmake -S . -B build -DVelkarin_DIR=<this folder>/lib/cmake/Velkarin"):
        WINDOWS_PACKAGE,
    ("packaging/windows/README.txt.in",
     "find_package(Velkarin 1 REQUIRED CONFIG)"): WINDOWS_PACKAGE,
    ("packaging/windows/README.txt.in", "wchar_t path[MAX_PATH + 16];  "
     "/* room for the DLL's name */"): "windows_loading",
    ("packaging/windows/README.txt.in", 'LoadLibraryExW(L"Velkarin.dll", '
     "NULL, LOAD_LIBRARY_SEARCH_APPLICATION_DIR)"): "windows_expression",
    ("packaging/windows/README.txt.in",
     "ProcSpeedCalcFn ProcSpeedCalc = (ProcSpeedCalcFn)(void (*)(void))"):
        "windows_lookup",
    ("packaging/windows/README.txt.in", "function ProcSpeedCalc: Single; "
     "stdcall; external 'Velkarin.dll';"):
        DELPHI,
}


def entry(block):
    return BLOCKS.get((block.path, block.first))


class Listing(unittest.TestCase):
    """Every block is run or listed, and every listed block is there."""

    def test_every_block_is_run_or_listed(self):
        unlisted = [block for block in doc_blocks(ARGS.source)
                    if entry(block) is None]
        self.assertEqual(unlisted, [], "blocks in the docs that no test "
                         "runs: run them in test_docs.py, or list them with "
                         "the reason they are not run")

    def test_every_listed_block_is_in_the_docs(self):
        present = {(block.path, block.first)
                   for block in doc_blocks(ARGS.source)}
        self.assertEqual(sorted(set(BLOCKS) - present), [])


class Docs(unittest.TestCase):
    """The blocks, file by file in the order a reader meets them, in one
    scratch copy of the source tree built as the README's first command
    builds it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="velkarin-docs-")
        cls.source = os.path.join(cls.scratch, "source")
        shutil.copytree(ARGS.source, cls.source, symlinks=True,
                        ignore=cls.not_sources)
        cls.prefix = os.path.join(cls.scratch, "prefix")
        cls.env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="6")
        cls.env.pop("LD_LIBRARY_PATH", None)
        cls.env.pop("PKG_CONFIG_PATH", None)
        cls.blocks = doc_blocks(cls.source)
        cls.app_source = next(block.text for block in cls.blocks
                         if entry(block) == "app_c")
        cls.outputs = {}
        cls.projects = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @staticmethod
    def not_sources(directory, names):
        top = os.path.abspath(directory) == os.path.abspath(ARGS.source)
        return [name for name in names
                if name in (".git", "__pycache__") or
                (top and name == "build")]

    # ---- Helpers ----

    def shell(self, text, cwd=None, env=None):
        return run("sh", "-ec", text, cwd=cwd or self.source,
                   env=env or self.env)

    def installed_env(self):
        """As if the scratch prefix were a system one: the loader and
        pkg-config look there."""
        return dict(self.env, LD_LIBRARY_PATH=os.path.join(self.prefix, "lib"),
                    PKG_CONFIG_PATH=os.path.join(self.prefix, "lib",
                                                 "pkgconfig"))

    def project(self, cmakelists):
        """A scratch folder holding app.c and, if given, CMakeLists.txt."""
        Docs.projects += 1
        folder = os.path.join(self.scratch, f"project-{self.projects}")
        os.makedirs(folder)
        with open(os.path.join(folder, "app.c"), "w",
                  encoding="utf-8") as file:
            file.write(self.app_source)
        if cmakelists is not None:
            with open(os.path.join(folder, "CMakeLists.txt"), "w",
                      encoding="utf-8") as file:
                file.write(cmakelists)
        return folder

    def build_and_run(self, cmakelists, *options):
        """Configures and builds the project, runs its app, once as written
        and once with the comment's Velkarin::Static in place."""
        variants = {"shared": cmakelists}
        if "# or Velkarin::Static" in cmakelists:
            variants["static"] = re.sub(r"Velkarin::Velkarin\)\s*# or "
                                        r"Velkarin::Static",
                                        "Velkarin::Static)", cmakelists)
        for name, text in variants.items():
            with self.subTest(variant=name):
                folder = self.project(text)
                build = os.path.join(folder, "build")
                run("cmake", "-S", folder, "-B", build, "-G", "Ninja",
                    *options, env=self.env)
                run("cmake", "--build", build, env=self.env)
                needed = run("readelf", "-d", os.path.join(build, "app"))
                self.assertEqual("[libVelkarin.so.1]" in needed,
                                 name == "shared")
                self.assertRegex(run(os.path.join(build, "app"),
                                     env=self.env), RESULT)

    def mingw_compile(self, unit, *extra):
        """Compiles a translation unit for both Windows targets."""
        path = os.path.join(self.scratch, "windows.c")
        with open(path, "w", encoding="utf-8") as file:
            file.write(unit)
        for target in MINGW:
            with self.subTest(target=target):
                run(f"{target}-gcc", *WARNINGS, "-I",
                    os.path.join(self.source, "Application", "Velkarin",
                                 "include"), "-c", path, "-o",
                    os.path.join(self.scratch, f"windows-{target}.o"),
                    *extra)

    # ---- README.md ----

    def readme_commands(self, block):
        # Only the first line: the second is the full test run, which runs
        # this test.
        first, second = block.text.splitlines()
        self.assertEqual(second, "./scripts/test-all")
        self.assertRegex(self.shell(first), r"\d+\.\d{3} MHz\n$")

    def readme_sample(self, block):
        # Saved where the README says, the repository root.
        with open(os.path.join(self.source, "clockrate.c"), "w",
                  encoding="utf-8") as file:
            file.write(block.text)
        run("cc", *WARNINGS, "-fsyntax-only", "-I",
            os.path.join(self.source, "Application", "Velkarin", "include"),
            os.path.join(self.source, "clockrate.c"))

    def readme_sample_build(self, block):
        self.assertRegex(self.shell(block.text), RESULT)

    def install_release(self, block):
        # Into the scratch prefix, not the machine's /usr/local; ldconfig
        # there makes the soname links only, touching no system cache.
        text = block.text.replace("/usr/local", self.prefix).replace(
            "ldconfig", f"ldconfig -n {self.prefix}/lib")
        self.shell(text)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "include",
                                                    "Velkarin.h")))

    def cmake_installed(self, block):
        self.build_and_run(
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(app LANGUAGES C)\n"
            "add_executable(app app.c)\n" + block.text,
            f"-DCMAKE_PREFIX_PATH={self.prefix}")

    def pkg_config(self, block):
        folder = self.project(None)
        self.shell(block.text, cwd=folder, env=self.installed_env())
        programs = [name for name in ("a.out", "app", "app-static")
                    if os.path.exists(os.path.join(folder, name))]
        self.assertTrue(programs)
        for name in programs:
            with self.subTest(program=name):
                self.assertRegex(run(os.path.join(folder, name),
                                     env=self.installed_env()), RESULT)
        if "app-static" in programs:
            self.assertNotIn("NEEDED", run(
                "readelf", "-d", os.path.join(folder, "app-static")))

    def fetch_content(self, block):
        # The working tree rather than a commit of the repository.
        text = block.text.replace(
            "GIT_REPOSITORY <url-or-path-of-this-repository> GIT_TAG main",
            f"SOURCE_DIR {self.source}")
        self.assertNotEqual(text, block.text)
        self.build_and_run(
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(app LANGUAGES C)\n"
            "add_executable(app app.c)\n" + text)

    # ---- docs/building.md ----

    def plain_build(self, block):
        self.shell(block.text)
        self.assertRegex(run(os.path.join(self.source, "build", "plain",
                                          "bin", "velkarin"), env=self.env),
                         RESULT)

    def app_c(self, block):
        run("cc", *WARNINGS, "-fsyntax-only", "-I",
            os.path.join(self.source, "Application", "Velkarin", "include"),
            "-x", "c", "-", input=block.text)

    def cmake_project(self, block):
        self.build_and_run(block.text, f"-DCMAKE_PREFIX_PATH={self.prefix}")

    def python_ctypes(self, block):
        self.assertRegex(run(sys.executable, "-c", block.text,
                             cwd=self.source, env=self.env), RESULT)

    def static_archive(self, block):
        folder = self.project(None)
        self.shell(block.text.replace("<prefix>", self.prefix), cwd=folder)
        program = os.path.join(folder, "app")
        self.assertNotIn("libVelkarin", run("readelf", "-d", program))
        self.assertRegex(run(program, env=self.env), RESULT)

    def install_runtime(self, block):
        # Into a scratch prefix of its own, not /usr/local.
        prefix = os.path.join(self.scratch, "runtime")
        self.shell(block.text.replace("/usr/local", prefix))
        self.assertEqual(files_under(prefix), {"lib/libVelkarin.so.1",
                                               "lib/libVelkarin.so.1.0.0"})

    def cpack_release(self, block):
        self.shell(block.text)
        self.assertTrue(glob.glob(os.path.join(
            self.source, "build", "release", "packages",
            "velkarin-*-linux-x86_64.tar.gz")))

    # ---- docs/tool.md ----

    def tool_usage(self, block):
        tool = os.path.join(self.source, "build", "release", "bin",
                            "velkarin")
        self.assertIn(block.text, run(tool, "--help", env=self.env))

    def tool_json(self, block):
        self.outputs["json"] = self.shell(block.text)

    def tool_json_output(self, block):
        shown = json.loads(block.text)
        printed = json.loads(self.outputs["json"])
        self.assertEqual(list(shown), list(printed))
        self.assertEqual((shown["count"], len(shown["results_mhz"])),
                         (printed["count"], len(printed["results_mhz"])))

    # ---- docs/windows.md and the Windows readme ----

    def windows_unit(self, block):
        self.mingw_compile(block.text)

    def windows_declaration(self, block):
        # The readme's declaration agrees with the header's in type and
        # calling convention (on x86 a __stdcall one would conflict); the
        # header's dllimport is left out, as for the static archive.
        self.mingw_compile("#include <Velkarin.h>\n" + block.text,
                           "-DVELKARIN_STATIC")

    def windows_loading(self, block):
        self.mingw_compile(
            "#include <windows.h>\n#include <wchar.h>\n\n"
            "HMODULE Snippet(void);\n"
            "HMODULE Snippet(void) {\n" + block.text + "  return module;\n}\n")

    def windows_lookup(self, block):
        self.mingw_compile(
            "#include <windows.h>\n\n#include <Velkarin.h>\n\n"
            "ProcSpeedCalcFn Snippet(HMODULE module);\n"
            "ProcSpeedCalcFn Snippet(HMODULE module) {\n" + block.text +
            "  return ProcSpeedCalc;\n}\n")

    def windows_expression(self, block):
        self.mingw_compile(
            "#include <windows.h>\n\n"
            "HMODULE Snippet(void);\n"
            "HMODULE Snippet(void) { return " + block.text.strip() +
            "; }\n")

    def mingw_link(self, block):
        # In a folder laid out as the zip is, with the import library made
        # from Velkarin.def as the build makes it; gcc is MinGW-w64's.
        for target in MINGW:
            with self.subTest(target=target):
                folder = self.project(None)
                shutil.copytree(os.path.join(self.source, "Application",
                                             "Velkarin", "include"),
                                os.path.join(folder, "include"))
                os.makedirs(os.path.join(folder, "lib"))
                run(f"{target}-dlltool", "-d",
                    os.path.join(self.source, "Application", "Velkarin",
                                 "Velkarin.def"),
                    "-l", os.path.join(folder, "lib", "libVelkarin.dll.a"))
                command = re.sub(r"^gcc ", f"{target}-gcc ", block.text)
                self.shell(command, cwd=folder)
                imports = run("objdump", "-p", os.path.join(folder, "a.exe"))
                self.assertIn("DLL Name: Velkarin.dll", imports)

    # ---- The blocks in order ----

    def test_blocks_run_as_written(self):
        # In one test, in the order the files are read: later blocks use
        # what earlier ones built and installed, as a reader's would.
        for block in self.blocks:
            action = entry(block)
            if action is None or isinstance(action, Skip):
                continue
            with self.subTest(block=block):
                getattr(self, action)(block)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--list", action="store_true",
                        help="print each block and how it is run, then exit")
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    if ARGS.list:
        for block in doc_blocks(ARGS.source):
            action = entry(block)
            how = ("NOT LISTED" if action is None else
                   f"not run: {action.reason}" if isinstance(action, Skip)
                   else f"run: {action}")
            print(f"{block.path}: {block.first[:60]}\n    {how}")
        return
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
