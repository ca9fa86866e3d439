"""Velkarin embedded in another project's build (tests/embed/), configured
with GoogleTest, CLI11, Google Benchmark and Python hidden: it configures,
builds the library and the application only, leaves the parent's settings,
tests, installation and packaging as they were, and the application runs."""

import os
import re

import pytest

from velkarin_harness.commands import files_under, run
from velkarin_harness.binaries import RATE_LINE

# It runs what it builds, with the tree's own compiler.
pytestmark = pytest.mark.linux

HIDDEN = ["GTest", "CLI11", "benchmark", "Python3", "Python"]


def cache_names(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt"),
              encoding="utf-8") as cache:
        return {line.split(":", 1)[0] for line in cache
                if re.match(r"^[A-Za-z_][^:#]*:", line)}


def built_programs_and_libraries(build_dir):
    """What the build made: executables and libraries, not CMake's own."""
    made = set()
    for path in files_under(build_dir):
        name = os.path.basename(path)
        if "CMakeFiles" in path.split(os.sep):
            continue
        full = os.path.join(build_dir, path)
        if re.search(r"\.(so(\.\d+)*|a)$", name) or (
                os.access(full, os.X_OK) and not os.path.islink(full)
                and not name.endswith((".sh", ".cmake", ".py"))):
            made.add(name)
    return made


@pytest.fixture(scope="module")
def configure(build, tmp_path_factory):
    """configure(name, *options): the parent project configured in a build
    folder of its own, with the packages it must not need hidden."""
    scratch = tmp_path_factory.mktemp("embed")

    def configure_parent(name, *options):
        build_dir = str(scratch / name)
        hidden = [f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=ON"
                  for package in HIDDEN]
        run(build.cmake, "-S", os.path.join(build.source, "tests", "embed"),
            "-B", build_dir, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={build.cxx}",
            f"-DVELKARIN_SOURCE_DIR={build.source}", *hidden, *options)
        return build_dir
    return configure_parent


def install(build, build_dir):
    prefix = build_dir + "-prefix"
    run(build.cmake, "--install", build_dir, "--prefix", prefix)
    return files_under(prefix)


@pytest.fixture(scope="module")
def baseline(configure):
    """The cache of the parent project without Velkarin."""
    return cache_names(configure("baseline", "-DEMBED_WITH="))


@pytest.fixture(scope="module", params=["add_subdirectory", "FetchContent"])
def embedded(build, configure, request):
    """The parent project with Velkarin embedded one way, built."""
    build_dir = configure(request.param, f"-DEMBED_WITH={request.param}")
    run(build.cmake, "--build", build_dir)
    return build_dir


def test_embedding_adds_no_cache_options_but_ours(baseline, embedded):
    # Our cache options all carry the project's prefix; CMake's own entries
    # (CMAKE_, FetchContent's, modules' _internals) and the parent's
    # program's aside.
    ours = {name for name in cache_names(embedded) - baseline
            if not name.startswith(("VELKARIN_", "Velkarin_", "CMAKE_",
                                    "FETCHCONTENT_", "_", "VelkarinConsumer_",
                                    "CONSUMER_"))}
    assert ours == set()


def test_embedding_builds_the_library_alone(build, embedded):
    names = build.names
    assert built_programs_and_libraries(embedded) == {
        "consumer", names["link"], names["soname"], names["real"]}
    output = run(os.path.join(embedded, "consumer", "consumer"))
    assert RATE_LINE.match(output), output


def test_parents_tests_installation_and_packaging_are_its_own(build,
                                                              embedded):
    ctest = build.optional("ctest", "a Linux tree without sanitizers has it, "
                           "where this suite is configured")
    listed = run(ctest, "-N", cwd=embedded)
    assert re.search(r"Test +#1: consumer\n", listed), listed
    assert "Total Tests: 1\n" in listed
    assert install(build, embedded) == {"bin/consumer"}
    with open(os.path.join(embedded, "CPackConfig.cmake"),
              encoding="utf-8") as config:
        assert 'set(CPACK_PACKAGE_NAME "embedding-app")' in config.read()


def test_embedder_may_ask_for_the_static_archive_and_install_rules(
        build, configure, require):
    readelf = require("readelf", "reads what the application needs")
    build_dir = configure("static", "-DCONSUMER_STATIC=ON",
                          "-DVELKARIN_BUILD_STATIC=ON",
                          "-DVELKARIN_INSTALL=ON")
    run(build.cmake, "--build", build_dir)
    app = os.path.join(build_dir, "consumer", "consumer")
    assert "libVelkarin" not in run(readelf, "-d", app)
    output = run(app)
    assert RATE_LINE.match(output), output
    installed = install(build, build_dir)
    for path in ("bin/consumer", "include/Velkarin.h",
                 f"lib/{build.names['static']}",
                 f"lib/{build.names['soname']}",
                 "lib/cmake/Velkarin/VelkarinConfig.cmake",
                 "lib/pkgconfig/velkarin.pc"):
        assert path in installed
    # Still no tool: the embedder did not ask for it.
    assert not [path for path in installed
                if os.path.basename(path) == "velkarin"]
