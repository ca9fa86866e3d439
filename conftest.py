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
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import commands  # noqa: E402

# A command stops this long before its test's limit, so that it fails by
# name with what it had printed rather than the test being cut off unheard.
COMMAND_MARGIN_SECONDS = 5


def pytest_addoption(parser):
    parser.addoption(
        "--build-dir", default=os.path.join(ROOT, "build", "linux"),
        help="the CMake build tree under test (default: build/linux)")


class Missing(Exception):
    """What the build tree lacks for a test."""


class Build:
    """A build tree as its velkarin-tests.json describes it. Attributes are
    its entries (tool, library, scripted, cmake, ...); one that this tree
    has not got skips the test that asks for it, or fails it in CI: a test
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
        try:
            return self.entries[name]
        except KeyError:
            commands.missing(f"this build tree has no {name} "
                             f"({self.directory})")

    def get(self, name, default=None):
        return self.entries.get(name, default)

    @property
    def windows(self):
        return self.entries["system"] == "Windows"

    @property
    def sanitized(self):
        return bool(self.entries.get("sanitize"))

    @property
    def wine_prefix(self):
        """The tree's Wine prefix, which run-under-wine makes on first use."""
        return os.path.join(self.directory, "wine")

    def command(self, program, *arguments):
        """The command line that runs one of the tree's programs: under
        Wine, in the tree's prefix, for a Windows tree."""
        return [*self.entries.get("emulator", []), program, *arguments]


@pytest.fixture(scope="session")
def build(request):
    return Build(request.config.getoption("--build-dir"))


def pytest_collection_modifyitems(config, items):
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
