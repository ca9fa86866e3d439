"""Which of the tree's test files a build tree leaves unrun.

CMake writes what the tree registers into its manifest (`registered`:
every source of a velkarin_gtest() and every path of a velkarin_pytest(),
relative to the source tree, cmake/testing.cmake). A tree whose preset
runs every test of its system (`complete`) must run each test file that
its system can: a Linux tree every one but those only Windows can run, a
Windows tree every one that only Windows can run. A file says so itself:
a pytest module marked `windows` as a whole, a GoogleTest source that
includes <windows.h>."""

import ast
import fnmatch
import os
import re
import shutil

from velkarin_harness import commands

# GoogleTest sources of ours; pytest's own come from pytest.ini's
# python_files.
GTEST_FILES = "*Test.cpp"

_WINDOWS_HEADER = re.compile(r"^\s*#\s*include\s*<windows\.h>", re.I | re.M)


def tree_files(source):
    """The tree's files as git knows them, relative to it: those it tracks,
    and new ones it does not ignore, which may be forgotten next."""
    git = shutil.which("git")
    if git is None:
        commands.missing("git not found on PATH: it lists the tree's files")
    listed = commands.capture(git, "-C", str(source), "ls-files", "-z",
                              "--cached", "--others", "--exclude-standard")
    if listed.returncode != 0:
        commands.missing(f"{source} is not a git checkout: the tree's files "
                         f"are git's ({listed.stderr.strip()})")
    return sorted(path for path in listed.stdout.split("\0")
                  if path and os.path.isfile(os.path.join(source, path)))


def kind(path, python_files):
    """"pytest", "gtest", or None for a file that is not a test file."""
    name = os.path.basename(path)
    if any(fnmatch.fnmatchcase(name, pattern) for pattern in python_files):
        return "pytest"
    if fnmatch.fnmatchcase(name, GTEST_FILES):
        return "gtest"
    return None


def windows_only(path, of_kind):
    """Whether the test file says that only a Windows tree can run it."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    if of_kind == "gtest":
        return bool(_WINDOWS_HEADER.search(text))
    for statement in ast.parse(text, path).body:
        if (isinstance(statement, ast.Assign)
                and any(isinstance(target, ast.Name)
                        and target.id == "pytestmark"
                        for target in statement.targets)):
            return any(isinstance(node, ast.Attribute)
                       and node.attr == "windows"
                       and isinstance(node.value, ast.Attribute)
                       and node.value.attr == "mark"
                       for node in ast.walk(statement.value))
    return False


def registered_by(path, registered):
    """Whether a registered path is the file or a folder above it."""
    return any(path == entry or path.startswith(entry.rstrip("/") + "/")
               for entry in registered)


def unrun(source, files, registered, system, python_files):
    """Each test file among `files` (relative to `source`) that a complete
    tree of `system` ought to run and that `registered` (the manifest's
    entry) does not, with what to do about it."""
    found = []
    for path in files:
        of_kind = kind(path, python_files)
        if of_kind is None or registered_by(path, registered[of_kind]):
            continue
        windows = windows_only(os.path.join(source, path), of_kind)
        if windows != (system == "Windows"):
            continue
        if of_kind == "gtest":
            found.append(f"{path}: a GoogleTest source in no velkarin_gtest()"
                         f" of this {system} tree")
        else:
            found.append(f"{path}: a pytest file under no velkarin_pytest() "
                         f"PATHS of this {system} tree")
    return found
