"""Every command and code block of the docs, run as written, and the
Windows zip's README.txt followed as written.

Each fenced block of README.md, CONTRIBUTING.md, CHANGELOG.md, docs/*.md
and the bindings' READMEs (bindings/*/README.md, and the page NuGet shows,
bindings/dotnet/nuget/README.md) says in its fence's info string how it is
run (CONTRIBUTING.md, "The docs and their test", has the words):

    ```sh run then=rate        ```c compile as=clockrate.c
    ```json output             ```sh skip: <why, and where it is run>

and each is a test case of its own, named by file and line. A block with
no marker or an unknown one fails, naming its file and line.

The blocks run in one scratch copy of the source tree, in the order a
reader meets them (so later blocks use what earlier ones built, as a
reader's would), where the README's first command builds build/release.
What the docs install into system places goes into scratch prefixes.

README.txt has no fences: against a Windows build tree, the zip that
cpack makes of it is unpacked and each indented block of its README.txt
run there as a command line, MinGW-w64 standing in for gcc and Wine
running the programs.
"""

import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import zipfile

import pytest

from velkarin_harness.commands import files_under, run
from velkarin_harness.binaries import RATE, windows_path
from velkarin_harness.markdown import fenced_blocks

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
MINGW = {"32": "i686-w64-mingw32", "64": "x86_64-w64-mingw32"}
# What every C sample of ours must pass: the docs' blocks and examples/.
STRICT = ("-Wall", "-Wextra", "-Wshadow", "-Werror")
INCLUDE = os.path.join("Application", "Velkarin", "include")


# ---- The blocks and their markers ----

class Block:
    def __init__(self, path, line, language, marker, text):
        self.path = path  # relative to the source tree
        self.line = line  # of the opening fence
        self.language = language
        self.marker = marker
        self.text = text

    @property
    def name(self):
        return f"{self.path}:{self.line}"

    def __repr__(self):
        return self.name


def markdown_blocks(path):
    return [Block(path, *fenced)
            for fenced in fenced_blocks(os.path.join(SOURCE, path))]


DOCS = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md"] + [
    os.path.relpath(path, SOURCE) for pattern in ("docs/*.md",
                                                  "bindings/*/README.md",
                                                  "bindings/*/nuget/README.md")
    for path in sorted(glob.glob(os.path.join(SOURCE, pattern)))]
BLOCKS = [block for path in DOCS for block in markdown_blocks(path)]


class Marker:
    """A fence's info string after the language, read: `skip: <why>`,
    `output` or `output: <command>`, or `run` / `compile` followed by
    options, each `key=value` or a bare `key`."""

    # What each verb takes: the languages, and the options with the values
    # they allow (None: any value). Of the options, only `prefix` may stand
    # alone.
    VERBS = {
        "run": ({"sh", "python", "cmake", "pascal"},
                {"in": {"app"}, "prefix": None, "then": None,
                 "python": None}),
        "compile": ({"c"}, {"as": None}),
    }
    BARE = {"prefix"}

    def __init__(self, block):
        where = f"{block.name}: " + " ".join(
            ["```" + block.language] + ([block.marker] if block.marker else []))
        self.verb, _, rest = block.marker.partition(" ")
        self.verb, colon, after = self.verb.partition(":")
        self.reason = self.command = None
        self.options = {}
        if self.verb == "skip" and colon:
            self.reason = (after + " " + rest).strip()
            if not self.reason:
                pytest.fail(f"{where}: say why the block is skipped, and "
                            "where it is run or checked instead")
            return
        if self.verb == "output":
            if block.language not in ("text", "json", "prometheus"):
                pytest.fail(f"{where}: output blocks are text, json or "
                            "prometheus")
            self.command = (after + " " + rest).strip() if colon else None
            if colon and not self.command:
                pytest.fail(f"{where}: name the command after 'output:'")
            if not colon and rest:
                pytest.fail(f"{where}: unknown words {rest!r}")
            return
        if colon or self.verb not in self.VERBS:
            pytest.fail(f"{where}: no marker, or an unknown one: give the "
                        "fence 'run', 'compile', 'output' or 'skip: <why>' "
                        "(CONTRIBUTING.md, \"The docs and their test\")")
        languages, allowed = self.VERBS[self.verb]
        if block.language not in languages:
            pytest.fail(f"{where}: '{self.verb}' is for "
                        f"{', '.join(sorted(languages))} blocks")
        for word in rest.split():
            key, equals, value = word.partition("=")
            if key not in allowed:
                pytest.fail(f"{where}: unknown option {key!r}")
            if not value and (equals or key not in self.BARE):
                pytest.fail(f"{where}: {key} needs a value ({key}=...)")
            if allowed[key] is not None and value not in allowed[key]:
                pytest.fail(f"{where}: {word!r}: {key} is one of "
                            f"{sorted(allowed[key])}")
            self.options[key] = value
        if "python" in self.options and block.language != "python":
            pytest.fail(f"{where}: python= is for python blocks")
        for check in self.checks:
            if check not in CHECKS:
                pytest.fail(f"{where}: then={check}: no such check; there "
                            f"are {', '.join(sorted(CHECKS))}")

    @property
    def checks(self):
        """The checks `then=` names, one or more, comma-separated."""
        then = self.options.get("then")
        return then.split(",") if then else []


# ---- What a block's run is checked against afterwards (then=NAME) ----

class Ran:
    """What one run block did: its text as run, its output, the folder it
    ran in, its environment and prefix."""

    def __init__(self, text, output, folder, env, prefix):
        self.text, self.output = text, output
        self.folder, self.env, self.prefix = folder, env, prefix


def check_rate(reader, ran):
    """It prints the clock rate last, and no warning on the way."""
    lines = ran.output.rstrip("\n").splitlines()
    assert lines and RATE.match(lines[-1]), ran.output
    assert "warning" not in ran.output.lower(), ran.output


def check_programs(reader, ran):
    """Each program it links (-o NAME, or a.out) prints the rate; one
    linked -static needs no shared library, one linked with the archive
    not libVelkarin, the others libVelkarin.so.1."""
    commands = [line for line in ran.text.splitlines() if line.strip()]
    assert commands
    for command in commands:
        named = re.search(r"\s-o\s+(\S+)", command)
        program = os.path.join(ran.folder,
                               named.group(1) if named else "a.out")
        needed = run("readelf", "-d", program)
        if " -static " in command:
            assert "NEEDED" not in needed, command
        elif "libVelkarin.a" in command:
            assert "libVelkarin" not in needed, command
        else:
            assert f"[{reader.build.names['soname']}]" in needed, command
        assert RATE.match(run(program, env=ran.env).strip()), command


def check_installs_all(reader, ran):
    """The header, the library and the tool, where the block put them."""
    for path in ("include/Velkarin.h",
                 f"lib/{reader.build.names['soname']}", "bin/velkarin"):
        assert os.path.exists(os.path.join(ran.prefix, path)), path


def check_installs_runtime(reader, ran):
    """The shared library and its soname link, and nothing else."""
    names = reader.build.names
    assert files_under(ran.prefix) == {f"lib/{names['soname']}",
                                       f"lib/{names['real']}"}


def check_ignored(reader, ran):
    """What the blocks so far made in the tree is ignored by git, but for
    the files their text says to save there: a clone that follows them
    stays clean."""
    changed = run("git", "status", "--porcelain", "--untracked-files=all",
                  cwd=reader.source).splitlines()
    assert [line for line in changed
            if line[3:] not in reader.saved] == [], changed


def check_builds_tool(reader, ran):
    """The tree it builds (-B DIR) has a tool that prints the rate."""
    (tree,) = re.findall(r"-B\s+(\S+)", ran.text)
    tool = os.path.join(ran.folder, tree, "bin", "velkarin")
    assert RATE.match(run(tool, env=ran.env).strip())


def check_packs_tarball(reader, ran):
    """The release tree's Linux archive."""
    assert glob.glob(os.path.join(reader.source, "build", "release",
                                  "packages",
                                  "velkarin-*-linux-x86_64.tar.gz"))


CHECKS = {
    "rate": check_rate,
    "programs": check_programs,
    "installs-all": check_installs_all,
    "installs-runtime": check_installs_runtime,
    "builds-tool": check_builds_tool,
    "ignored": check_ignored,
    "packs-tarball": check_packs_tarball,
}


# ---- Running the blocks, in reading order ----

class Reader:
    """Runs the blocks as a reader would, each once, in the order of
    BLOCKS, in one scratch copy of the source tree."""

    def __init__(self, build, scratch):
        self.build = build
        # The tree's Free Pascal where it has the Pascal tests, else PATH's.
        self.fpc = build.fpc if build.has("fpc") else "fpc"
        self.scratch = str(scratch)
        self.source = os.path.join(self.scratch, "source")
        shutil.copytree(SOURCE, self.source, symlinks=True,
                        ignore=self.not_sources)
        # A git repository of its own, so that what the blocks make can be
        # checked to be ignored (then=ignored).
        git = ["git", "-c", "user.name=test", "-c", "user.email=test@test"]
        run(*git, "init", "-q", cwd=self.source)
        run(*git, "add", "-A", cwd=self.source)
        run(*git, "commit", "-q", "-m", "the source", cwd=self.source)
        # Debian's python3 first on PATH, as the docs' reader has it
        # (scripts/setup-debian), and no other Python's settings.
        self.env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4",
                        PATH=os.pathsep.join([os.path.dirname(sys.executable),
                                              os.environ["PATH"]]))
        for name in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "PYTHONPATH",
                     "VIRTUAL_ENV"):
            self.env.pop(name, None)
        self.folders = 0
        self.saved = set()  # files a block's text had saved in the tree
        self.outcomes = {}  # block name -> None, or what it failed with
        self.last_output = None

    @staticmethod
    def not_sources(directory, names):
        top = os.path.abspath(directory) == SOURCE
        return [name for name in names
                if name in (".git", "__pycache__") or
                (top and name == "build")]

    def folder(self, name):
        """A new scratch folder."""
        self.folders += 1
        path = os.path.join(self.scratch, f"{self.folders}-{name}")
        os.makedirs(path)
        return path

    def app_folder(self):
        """A new scratch folder holding examples/app.c as app.c, for a
        block that runs in=app and for a CMake project."""
        path = self.folder("app")
        shutil.copy(os.path.join(self.source, "examples", "app.c"), path)
        return path

    def prefix_env(self, prefix):
        """As if the scratch prefix were a system one: the loader and
        pkg-config look there."""
        return dict(self.env, LD_LIBRARY_PATH=os.path.join(prefix, "lib"),
                    PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))

    def reach(self, block):
        """Runs every block up to this one that has not run yet, then this
        one; fails as this block failed, naming earlier failures."""
        for earlier in BLOCKS:
            if earlier.name not in self.outcomes:
                try:
                    self.perform(earlier)
                    self.outcomes[earlier.name] = None
                except Exception as error:  # noqa: BLE001 - kept, reported
                    self.outcomes[earlier.name] = error
            if earlier is block:
                break
        error = self.outcomes[block.name]
        if error is not None:
            failed = [name for name, outcome in self.outcomes.items()
                      if outcome is not None and name != block.name]
            note = (f"\n(blocks before it that failed: {', '.join(failed)})"
                    if failed else "")
            raise AssertionError(f"{block.name}: {error}{note}") from error

    def perform(self, block):
        try:
            marker = Marker(block)
        except pytest.fail.Exception:
            return  # its own test case says what is wrong with it
        if marker.verb == "skip":
            return
        getattr(self, f"{marker.verb}_{block.language}")(block, marker)

    # ---- The verbs ----

    def placed(self, text, marker):
        """The block's text with the scratch prefix for the system's
        places, under `prefix`; ldconfig there makes the soname links
        only, touching no system cache. Returns the text and the prefix."""
        if "prefix" not in marker.options:
            return text, None
        prefix = os.path.join(self.scratch,
                              marker.options["prefix"] or "prefix")
        text = text.replace("/usr/local", prefix).replace("<prefix>", prefix)
        text = re.sub(r"\bldconfig\b", f"ldconfig -n {prefix}/lib", text)
        return text, prefix

    def finish(self, marker, ran):
        self.last_output = ran.output
        for check in marker.checks:
            CHECKS[check](self, ran)

    def run_sh(self, block, marker):
        text, prefix = self.placed(block.text, marker)
        folder = (self.app_folder() if marker.options.get("in") == "app"
                  else self.source)
        env = self.prefix_env(prefix) if prefix else self.env
        output = run("sh", "-ec", text, cwd=folder, env=env)
        self.finish(marker, Ran(text, output, folder, env, prefix))

    def run_python(self, block, marker):
        text, prefix = self.placed(block.text, marker)
        env = self.prefix_env(prefix) if prefix else self.env
        # Debian's python3, or the one python= names in the tree (a virtual
        # environment an earlier block made).
        python = marker.options.get("python")
        python = (os.path.join(self.source, python) if python
                  else sys.executable)
        output = run(python, "-c", text, cwd=self.source, env=env)
        self.finish(marker, Ran(text, output, self.source, env, prefix))

    def run_pascal(self, block, marker):
        # Free Pascal, with the binding's unit from the tree; its compiled
        # units go beside the program, not into the tree.
        text, prefix = self.placed(block.text, marker)
        folder = self.folder("pascal")
        with open(os.path.join(folder, "app.pas"), "w",
                  encoding="utf-8") as file:
            file.write(text)
        run(self.fpc, "-l-", "-v0ew", "-Sew",
            "-Fu" + os.path.join(self.source, "bindings", "pascal"),
            "-FU" + folder, os.path.join(folder, "app.pas"))
        env = self.prefix_env(prefix) if prefix else self.env
        output = run(os.path.join(folder, "app"), env=env)
        self.finish(marker, Ran(text, output, folder, env, prefix))

    def run_cmake(self, block, marker):
        """The block as the CMakeLists.txt of a project beside app.c (a
        fragment after the lines that make it one), configured, built and
        its app run; once as written and once with the comment's
        Velkarin::Static in place."""
        text, prefix = self.placed(block.text, marker)
        # Embedding the working tree rather than a commit of the repository.
        text = text.replace(
            "GIT_REPOSITORY <url-or-path-of-this-repository> GIT_TAG main",
            f"SOURCE_DIR {self.source}")
        assert "<" not in text, f"a placeholder left in:\n{text}"
        if not re.search(r"^project\(", text, re.MULTILINE):
            text = ("cmake_minimum_required(VERSION 3.25)\n"
                    "project(app LANGUAGES C)\n"
                    "add_executable(app app.c)\n" + text)
        options = [f"-DCMAKE_PREFIX_PATH={prefix}"] if prefix else []
        variants = {"shared": text}
        if "# or Velkarin::Static" in text:
            variants["static"] = re.sub(r"Velkarin::Velkarin\)\s*# or "
                                        r"Velkarin::Static",
                                        "Velkarin::Static)", text)
        for variant, cmakelists in variants.items():
            folder = self.app_folder()
            with open(os.path.join(folder, "CMakeLists.txt"), "w",
                      encoding="utf-8") as file:
                file.write(cmakelists)
            tree = os.path.join(folder, "build")
            run("cmake", "-S", folder, "-B", tree, "-G", "Ninja", *options,
                env=self.env)
            run("cmake", "--build", tree, env=self.env)
            needed = run("readelf", "-d", os.path.join(tree, "app"))
            soname = self.build.names["soname"]
            assert (f"[{soname}]" in needed) == (variant == "shared"), \
                f"{variant}:\n{needed}"
            output = run(os.path.join(tree, "app"), env=self.env)
            assert RATE.match(output.strip()), f"{variant}: {output}"
        self.finish(marker, Ran(text, output, folder, self.env, prefix))

    def compile_c(self, block, marker):
        """Saved where `as` says (from the tree's root), or in a scratch
        file; compiled, not linked: with MinGW-w64 for both targets if it
        includes windows.h, else with cc."""
        name = marker.options.get("as")
        folder = self.folder("c")
        path = (os.path.join(self.source, name) if name else
                os.path.join(folder, "block.c"))
        with open(path, "w", encoding="utf-8") as file:
            file.write(block.text)
        if name:
            self.saved.add(name)
        compile_strictly(path, self.source, "<windows.h>" in block.text,
                         folder)
        self.last_output = None

    def output_text(self, block, marker):
        printed = self.printed(marker)
        assert block.text in printed, printed

    def output_json(self, block, marker):
        # The same fields, lists as long, and every value but a measured
        # figure (a float in the docs) the same. A figure may be printed
        # without a fraction: a spread of 0.
        def same(shown, printed, where):
            if isinstance(shown, float):
                assert isinstance(printed, (int, float)) and \
                    not isinstance(printed, bool), where
                return
            assert type(shown) is type(printed), where
            if isinstance(shown, dict):
                assert list(shown) == list(printed), where
                for key in shown:
                    same(shown[key], printed[key], f"{where}.{key}")
            elif isinstance(shown, list):
                assert len(shown) == len(printed), where
                for index, (a, b) in enumerate(zip(shown, printed)):
                    same(a, b, f"{where}[{index}]")
            else:
                assert shown == printed, where
        printed = self.printed(marker)
        same(json.loads(block.text), json.loads(printed), "output")

    def output_prometheus(self, block, marker):
        # The lines shown, but for the samples' values, which are measured
        # (or the time), in their order; a metric the docs show may be
        # missing where the machine does not give it (the kernel's
        # calibration, where its log is not readable), but only whole.
        def metrics(text):
            found = []
            for line in text.splitlines():
                if line.startswith("# HELP "):
                    found.append([])
                # A sample by its name: an info metric's labels (the
                # version) are the build's.
                found[-1].append(line if line.startswith("#")
                                 else line.split(" ")[0].split("{")[0])
            return found
        printed = self.printed(marker)
        shown = iter(metrics(block.text))
        assert all(metric in shown for metric in metrics(printed)), printed
        for line in printed.splitlines():
            if not line.startswith("#"):
                float(line.split(" ")[1])

    def printed(self, marker):
        """What the command after `output:` prints, run from the tree's
        root, or else what the block before it printed."""
        if marker.command is not None:
            return run("sh", "-ec", marker.command, cwd=self.source,
                       env=self.env)
        assert self.last_output is not None, \
            "no run block before it printed anything"
        return self.last_output


def compile_strictly(path, source, windows, objects):
    """Compiles a C file with every warning an error: with MinGW-w64 for
    both targets (objects in the folder `objects`), or with cc."""
    include = os.path.join(source, INCLUDE)
    if windows:
        for target in MINGW.values():
            run(f"{target}-gcc", *STRICT, "-I", include, "-c", path, "-o",
                os.path.join(objects, f"{target}.o"))
    else:
        run("cc", *STRICT, "-fsyntax-only", "-I", include, path)


@pytest.fixture(scope="session")
def reader(build, tmp_path_factory):
    return Reader(build, tmp_path_factory.mktemp("docs"))


@pytest.mark.linux
# A case runs the blocks before it that have not run yet: the first builds
# the release preset (about 40 s alone, more under load).
@pytest.mark.timeout(240)
@pytest.mark.parametrize("block", BLOCKS, ids=lambda block: block.name)
def test_block_runs_as_written(reader, block):
    marker = Marker(block)
    if marker.verb == "skip":
        pytest.skip(f"{block.name}: {marker.reason}")
    reader.reach(block)


def test_every_check_is_used():
    """A check that no block names is a test that has lost its block."""
    used = set()
    for block in BLOCKS:
        then = re.search(r"(?:^|\s)then=(\S+)", block.marker)
        if then:
            used.update(then.group(1).split(","))
    assert sorted(set(CHECKS) - used) == []


@pytest.mark.linux
@pytest.mark.parametrize("example, windows", [
    ("app.c", False), ("app.c", True), ("load.c", True)])
def test_example_compiles_without_warnings(build, tmp_path, example, windows):
    compile_strictly(os.path.join(SOURCE, "examples", example), SOURCE,
                     windows, str(tmp_path))


# ---- The Windows zip's README.txt, followed in the unpacked zip ----

README_TXT = os.path.join("packaging", "windows", "README.txt.in")


def indented_blocks(text):
    """(line, text) of each paragraph of lines indented by four spaces or
    more: the plain-text readme's commands. Its two-space tables (the
    folder's contents, the tool's options) are lists, not blocks."""
    blocks, current, start, previous = [], [], 0, ""
    for number, line in enumerate(text.splitlines() + [""], 1):
        if line.startswith("    ") and (current or not previous.strip()):
            if not current:
                start = number
            current.append(line[4:])
        elif current:
            blocks.append((start, "\n".join(current) + "\n"))
            current = []
        previous = line
    return blocks


with open(os.path.join(SOURCE, README_TXT), encoding="utf-8") as _file:
    README_TXT_BLOCKS = [line for line, _ in indented_blocks(_file.read())]

# What stands in, here, for each program README.txt runs (a method of
# Zip), and why the others are not run.
STAND_INS = {"gcc": "gcc", "copy": "copy", "app.exe": "program",
             "load.exe": "program", "schtasks": "schtasks"}
NOT_RUN = {
    "cl": "Visual Studio's compiler and C runtime are not here: the Windows "
          "presets' velkarin_install links a consumer the Microsoft way, "
          "with clang and lld-link against Velkarin.lib",
    "py": "no Windows Python here: bindings/python's tests read the Windows "
          "wheels and install the Linux one",
    "icacls": "Wine keeps no access control lists: the task's own command "
              "runs under Wine instead, into a folder of the test's",
}


class Zip:
    """The Windows tree's zip, unpacked, and README.txt's commands run in
    its folder as cmd.exe would run them there, block by block in the
    readme's order, each once."""

    def __init__(self, build, scratch):
        packages = os.path.join(scratch, "packages")
        run(build.cpack, "--config",
            os.path.join(build.directory, "CPackConfig.cmake"),
            "-B", packages)
        (package,) = [path for path in
                      glob.glob(os.path.join(packages, "*.zip"))
                      if not path.endswith("-symbols.zip")]
        with zipfile.ZipFile(package) as archive:
            archive.extractall(scratch)
        self.folder = os.path.join(
            scratch, os.path.basename(package)[:-len(".zip")])
        with open(os.path.join(self.folder, "README.txt"), encoding="ascii",
                  newline="") as file:
            text = file.read()
        assert "\n" not in text.replace("\r\n", "")
        self.blocks = dict(indented_blocks(text.replace("\r\n", "\n")))
        self.build = build
        self.target = MINGW[build.bits]
        self.outcomes = {}  # line -> (what was not run, error or None)

    def reach(self, line):
        """Runs the blocks up to this line's that have not run, then its;
        the reasons its commands were not run, if any."""
        for earlier in README_TXT_BLOCKS:
            if earlier not in self.outcomes:
                skipped = []
                try:
                    self.perform(earlier, skipped)
                    self.outcomes[earlier] = (skipped, None)
                except Exception as error:  # noqa: BLE001 - kept, reported
                    self.outcomes[earlier] = (skipped, error)
            if earlier == line:
                break
        skipped, error = self.outcomes[line]
        if error is not None:
            failed = [f"README.txt:{number}" for number, (_, outcome)
                      in self.outcomes.items()
                      if outcome is not None and number != line]
            note = (f"\n(blocks before it that failed: {', '.join(failed)})"
                    if failed else "")
            raise AssertionError(f"README.txt:{line}: {error}{note}") \
                from error
        return skipped

    def perform(self, line, skipped):
        block = self.blocks.get(line)
        assert block is not None, "no block there in the zip's README.txt"
        for command in block.splitlines():
            if not command.strip():
                continue
            words = command.split()
            if words[0] in NOT_RUN:
                skipped.append(f"{words[0]}: {NOT_RUN[words[0]]}")
                continue
            action = STAND_INS.get(words[0])
            assert action is not None, (
                f"{command!r}: no stand-in for {words[0]} here: add one "
                "to STAND_INS in tests/docs/test_docs.py, or to NOT_RUN "
                "with the reason it is not run")
            arguments = [word.replace("\\", "/") for word in words[1:]]
            self.command = command
            print(f"README.txt:{line}> {command}\n"
                  f"{getattr(self, action)(words[0], arguments)}", end="")

    def gcc(self, _, arguments):
        # MinGW-w64's gcc for the zip's target. What it links is read
        # back: the import library's program needs Velkarin.dll, the one
        # that loads it at run time does not.
        run(f"{self.target}-gcc", *arguments, cwd=self.folder)
        (output,) = [arguments[index + 1] for index, word in
                     enumerate(arguments) if word == "-o"] or ["a.exe"]
        headers = run(self.build.objdump, "-p",
                      os.path.join(self.folder, output))
        assert ("DLL Name: Velkarin.dll" in headers) == (
            "-lVelkarin" in arguments), headers
        return ""

    def copy(self, _, arguments):
        source, destination = arguments
        shutil.copy(os.path.join(self.folder, source),
                    os.path.join(self.folder, destination))
        return ""

    def schtasks(self, _, __):
        # The task's command (/TR), run once as the scheduler would run
        # it, with the zip where the readme unpacks it (C:\Velkarin) and
        # the collector's folder a scratch one.
        words = shlex.split(self.command)
        assert words[1] == "/Create", words
        task = shlex.shlex(words[words.index("/TR") + 1], posix=True)
        task.whitespace_split, task.escape = True, ""
        program, *arguments = list(task)
        assert program.startswith("C:\\Velkarin\\"), program
        program = os.path.join(self.folder,
                               *program.split("\\")[2:])
        output = arguments.index("--output") + 1
        assert arguments[output].endswith("\\textfile_inputs\\velkarin.prom")
        inputs = os.path.join(self.folder, "textfile_inputs")
        os.makedirs(inputs, exist_ok=True)
        arguments[output] = windows_path(os.path.join(inputs,
                                                      "velkarin.prom"))
        printed = run(*self.build.command(program, *arguments),
                      cwd=self.folder)
        with open(os.path.join(inputs, "velkarin.prom"),
                  encoding="utf-8") as metrics:
            text = metrics.read()
        assert re.search(r"(?m)^velkarin_tsc_hertz \d", text), text
        assert re.search(r"(?m)^velkarin_success 1$", text), text
        return printed

    def program(self, name, arguments):
        # Under Wine, in the build tree's prefix.
        output = run(*self.build.command(os.path.join(self.folder, name),
                                         *arguments), cwd=self.folder)
        assert RATE.match(output.strip()), output
        return output


@pytest.fixture(scope="session")
def unpacked(build, tmp_path_factory):
    return Zip(build, str(tmp_path_factory.mktemp("zip")))


@pytest.mark.windows
@pytest.mark.parametrize("line", README_TXT_BLOCKS,
                         ids=lambda line: f"README.txt:{line}")
def test_zip_readme_command_runs_as_written(unpacked, line):
    # The zip's README.txt has the lines of its template, whose line
    # numbers name the blocks at collection.
    skipped = unpacked.reach(line)
    if skipped:
        pytest.skip(f"README.txt:{line}: {'; '.join(skipped)}")


# load.c from a folder outside the code page, with no Velkarin.dll beside
# it: a stand-in in the current folder must not load, and the message
# names the path whole, with the system's reason. Beside a DLL of the
# other machine, it says so rather than loading anything else.
OTHER_MACHINE = {"32": "64", "64": "32"}


@pytest.mark.windows
@pytest.mark.parametrize("folder", ["Тест", "load 日本"])
@pytest.mark.parametrize("beside", [None, "other machine"])
def test_load_example_loads_only_the_dll_beside_it(build, unpacked, tmp_path,
                                                   folder, beside):
    unpacked.reach(README_TXT_BLOCKS[-1])
    program_folder = tmp_path / folder
    current = tmp_path / "current"
    program_folder.mkdir()
    current.mkdir()
    shutil.copy(os.path.join(unpacked.folder, "load.exe"), program_folder)
    # A stand-in that answers 42 in the current folder, for this machine.
    source = tmp_path / "planted.c"
    source.write_text("__declspec(dllexport) float ProcSpeedCalc(void) "
                      "{ return 42.0f; }\n")
    run(MINGW[build.bits] + "-gcc", "-shared", "-o",
        str(current / "Velkarin.dll"), str(source))
    if beside:
        run(MINGW[OTHER_MACHINE[build.bits]] + "-gcc", "-shared", "-o",
            str(program_folder / "Velkarin.dll"), str(source))
    process = run(*build.command(str(program_folder / "load.exe")),
                  cwd=str(current), check=False, stderr=subprocess.PIPE)
    assert process.returncode == 1, process.stdout
    assert "42" not in process.stdout
    expected = windows_path(program_folder / "Velkarin.dll")
    code = 193 if beside else 126
    (line,) = [line for line in process.stderr.splitlines()
               if line.startswith("cannot load")]
    assert line.startswith(f"cannot load {expected}: "), line
    assert line.endswith(f" (error {code})"), line
    assert "%1" not in line
    assert len(line) > len(f"cannot load {expected}:  (error {code})")
