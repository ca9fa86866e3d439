"""The Debian packages unpacked into a scratch root, never installed:
they serve a C++ consumer through find_package and a C consumer through
pkg-config, each of which runs once. The runtime package unpacked alone
serves the bindings' sample hosts, which need no libVelkarin.so."""

import os
import re
import shlex

import pytest

from velkarin_harness.commands import capture, run
from velkarin_harness.binaries import RATE_LINE

pytestmark = [
    pytest.mark.linux,
    # Each test's own limit leaves out the packages' build, which the first
    # test to ask for them waits for (a whole release tree compiled, packed
    # and linted: 17 s here, more on a slow machine); its commands have
    # limits of their own, and CTest's TIMEOUT bounds the whole run.
    pytest.mark.timeout(60, func_only=True),
]


# ---- Used from the unpacked root ----

def assert_runs_against_root(packages, program):
    env = dict(os.environ, LD_LIBRARY_PATH=packages.in_root("{libdir}"))
    # The unpacked library, not one the machine may have installed.
    resolved = run("ldd", program, env=env)
    assert re.search(r"libVelkarin\.so\.1 => " +
                     re.escape(packages.in_root("{libdir}")), resolved), \
        resolved
    output = run(program, env=env)
    assert RATE_LINE.match(output), output


def test_consumer_through_find_package(build, packages):
    consumer_build = os.path.join(packages.scratch, "consumer-cmake")
    run(build.cmake,
        "-S", os.path.join(build.source, "tests", "install", "consumer"),
        "-B", consumer_build, "-G", "Ninja",
        f"-DCMAKE_CXX_COMPILER={build.cxx}",
        f"-DCMAKE_PREFIX_PATH={packages.in_root('usr')}")
    with open(os.path.join(consumer_build, "CMakeCache.txt"),
              encoding="utf-8") as cache:
        found = re.search(r"^Velkarin_DIR:PATH=(.*)$", cache.read(),
                          re.MULTILINE).group(1)
    assert found == packages.in_root("{libdir}/cmake/Velkarin")
    run(build.cmake, "--build", consumer_build)
    assert_runs_against_root(packages, os.path.join(consumer_build,
                                                    "consumer"))


def pkg_config_env(packages, **more):
    return dict(os.environ, PKG_CONFIG_PATH=packages.in_root(
        "{libdir}/pkgconfig"), **more)


def test_pkg_config_file_spells_usr(packages, require):
    # pkg-config leaves out the system's own directories only where the
    # file spells them plainly: installed, the flags are -lVelkarin.
    pkg_config = require("pkg-config", "reads the packaged velkarin.pc")
    with open(packages.in_root("{libdir}/pkgconfig/velkarin.pc"),
              encoding="utf-8") as pc:
        lines = pc.read().splitlines()
    assert lines[0] == "prefix=/usr"
    assert "pcfiledir" not in "\n".join(lines)
    assert run(pkg_config, "--cflags", "--libs", "velkarin",
               env=pkg_config_env(packages)).split() == ["-lVelkarin"]


@pytest.mark.parametrize("variable, path", [("libdir", "{libdir}"),
                                            ("includedir", "usr/include")])
def test_pkg_config_variables_under_a_sysroot(packages, require, variable,
                                              path):
    # The unpacked root stands in for /, as a cross build's sysroot.
    pkg_config = require("pkg-config", "reads the packaged velkarin.pc")
    env = pkg_config_env(packages, PKG_CONFIG_SYSROOT_DIR=packages.root)
    found = run(pkg_config, f"--variable={variable}", "velkarin",
                env=env).strip()
    assert os.path.realpath(found) == packages.in_root(path)


def test_consumer_through_pkg_config(build, packages, require):
    pkg_config = require("pkg-config", "gives the consumer's flags")
    compiler = require("cc", "builds the C consumer")
    env = pkg_config_env(packages, PKG_CONFIG_SYSROOT_DIR=packages.root)
    flags = run(pkg_config, "--cflags", "--libs", "velkarin", env=env)
    program = os.path.join(packages.scratch, "consumer-c")
    run(compiler, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
        "-o", program,
        os.path.join(build.source, "tests", "install", "consumer",
                     "consumer.c"),
        *shlex.split(flags))
    assert f"[{build.names['soname']}]" in run("readelf", "-d", program)
    assert_runs_against_root(packages, program)


@pytest.fixture(scope="module")
def runtime_root(packages):
    """The runtime package unpacked alone: its library folder."""
    root = os.path.join(packages.scratch, "runtime-only")
    run("dpkg-deb", "-x", packages.deb("libvelkarin1"), root)
    libdir = os.path.join(root, packages.libdir)
    assert not os.path.lexists(os.path.join(libdir, "libVelkarin.so"))
    return libdir


# Hosts that need the runtime package alone: the command that runs one,
# and the files it needs beside it, as names in the tree's description
# (where the tree has not built one, its case is skipped).
RUNTIME_HOSTS = [
    # The bindings' sample hosts, which bindings/dotnet and bindings/pascal
    # build with their tests: Velkarin.cs compiled by hand, under Mono, and
    # Free Pascal.
    pytest.param(["mono", "dotnet_host"], [], id="dotnet"),
    pytest.param(["pascal_host"], [], id="pascal"),
]


@pytest.mark.parametrize("command, needs", RUNTIME_HOSTS)
def test_host_needs_only_the_runtime_package(build, runtime_root, tmp_path,
                                             command, needs):
    command = [getattr(build, name) for name in command]
    for name in needs:
        assert os.path.isfile(getattr(build, name)), name
    # The dynamic loader's own account (LD_DEBUG) names the library it
    # initialised; files named like the library in the current directory,
    # which are not libraries at all, are not it.
    for name in (build.names["link"], build.names["soname"]):
        (tmp_path / name).write_text("not a library\n", encoding="ascii")
    process = capture(*command, cwd=tmp_path, timeout=120,
                      env=dict(os.environ, LD_LIBRARY_PATH=runtime_root,
                               LD_DEBUG="libs"))
    assert process.returncode == 0, process.stderr[-3000:]
    # The hosts print the figure alone, as a number.
    assert float(process.stdout) > 0, process.stdout
    assert (re.findall(r"calling init: (\S*libVelkarin\S*)", process.stderr)
            == [os.path.join(runtime_root, build.names["soname"])])

