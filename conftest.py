"""What every Python suite of ours shares: the build tree under test, its
programs and libraries, and a time limit for each command inside the
test's own.

A suite runs against one build tree, build/linux unless --build-dir names
another; CMake describes the tree in velkarin-tests.json
(cmake/testing.cmake). Tests marked `linux` or `windows` run only against
a tree of that system."""

import json
import os
import shutil
import time

import pytest

from velkarin_harness import commands

# The harness's own tests run pytest inside pytest (tests/support/tests).
pytest_plugins = ("pytester",)

ROOT = os.path.dirname(os.path.abspath(__file__))

# A command stops this long before its test's limit, so that it fails by
# name with what it had printed rather than the test being cut off unheard.
COMMAND_MARGIN_SECONDS = 5


def pytest_addoption(parser):
    parser.addoption(
        "--build-dir", default=os.path.join(ROOT, "build", "linux"),
        help="the CMake build tree under test (default: build/linux)")


class UnknownEntry(LookupError):
    """A test asked for an entry that this tree's manifest has not got,
    most often a misspelt one: the test fails, never skips."""


class Build:
    """A build tree as its velkarin-tests.json describes it. Attributes are
    its entries (tool, library, scripted, cmake, names, version, ...). One
    that this tree has not got is an error naming it; an entry that only
    some trees have (a tool this machine may lack) is asked for with
    optional(), which skips the test without it, or fails it in CI. A test
    for one system's trees says so with a `linux` or `windows` marker."""

    def __init__(self, directory):
        self.directory = os.path.abspath(directory)
        manifest = os.path.join(self.directory, "velkarin-tests.json")
        try:
            with open(manifest, encoding="utf-8") as file:
                self.entries = json.load(file)
        except FileNotFoundError:
            raise pytest.UsageError(
                f"{manifest} not found: configure and build the tree first "
                "(cmake --preset linux && cmake --build --preset linux), or "
                "name another with --build-dir") from None

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return self.entries[name]
        except KeyError:
            raise UnknownEntry(
                f"build.{name}: {self.directory}/velkarin-tests.json has no "
                f"entry {name!r}; it has {', '.join(sorted(self.entries))}"
                " (an entry only some trees have is asked for with "
                "build.optional(name, why))") from None

    def optional(self, name, why):
        """The entry `name`, which only some trees have (`why` says which):
        where this tree lacks it, the test is skipped with a notice, or
        fails under VELKARIN_REQUIRE_ALL."""
        if name not in self.entries:
            commands.missing(f"this build tree has no {name}: {why} "
                             f"({self.directory})")
        return self.entries[name]

    def has(self, name):
        """Whether the tree has the entry, for a test that checks more where
        it is there and still checks the rest where it is not."""
        return name in self.entries

    @property
    def windows(self):
        return self.entries["system"] == "Windows"

    @property
    def sanitized(self):
        return bool(self.entries.get("sanitize"))

    def command(self, program, *arguments):
        """The command line that runs one of the tree's programs: under the
        tree's emulator, if it has one (for a Windows tree, run-under-wine
        and the tree's prefix, as velkarin_harness.wine.of_tree reads them)."""
        return [*self.entries.get("emulator", []), str(program), *arguments]


@pytest.fixture(scope="session")
def build(request):
    return Build(request.config.getoption("--build-dir"))


# After the marker expression's choice: what this run will run.
@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    # CTest says whether this run is alone (cmake/testing.cmake); one that
    # is not runs no test marked measuring, which would measure beside
    # others: its suite is registered with MEASURING, or runs alone.
    if os.environ.get("VELKARIN_TEST_RUN_SERIAL") == "0":
        measuring = [item.nodeid for item in items
                     if item.get_closest_marker("measuring")]
        if measuring:
            raise pytest.UsageError(
                "tests marked measuring in a run that is not alone: "
                f"{', '.join(measuring)}; register their suite with "
                "velkarin_pytest(... MEASURING) (cmake/testing.cmake)")
    system = Build(config.getoption("--build-dir")).entries["system"]
    for item in items:
        for marker, wanted in (("linux", "Linux"), ("windows", "Windows")):
            if item.get_closest_marker(marker) and system != wanted:
                item.add_marker(pytest.mark.skip(
                    reason=f"needs a {wanted} build tree"))


@pytest.fixture(scope="session")
def require():
    """require(program, why): the full path of a program on PATH. Where it
    is missing, the test is skipped with a one-line notice naming it; under
    VELKARIN_REQUIRE_ALL (as .ci/run sets it), the test fails instead."""
    def find(program, why):
        path = shutil.which(program)
        if path is None:
            commands.missing(f"{program} not found on PATH: {why}")
        return path
    return find


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    # pytest-timeout is about to give this test its limit: every command it
    # runs stops a little before it.
    commands.set_deadline(time.monotonic() + settings.timeout
                          - COMMAND_MARGIN_SECONDS)


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item):
    commands.set_deadline(None)
