"""`cmake --install` of the build tree into a temporary prefix, and the
package CPack makes of it: what they hold, and (on Linux) that the installed
tool runs and that a consumer builds and runs against the installation,
once through find_package(Velkarin) and once through pkg-config.

  test_install.py --build DIR --cmake CMAKE --cpack CPACK
                  [--consumer DIR --cxx COMPILER]
"""

import argparse
import gzip
import os
import re
import shlex
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

ARGS = None
RESULT = re.compile(r"^\d+\.\d{3} MHz\n$")


def run(*command, **keywords):
    process = subprocess.run(command, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=300,
                             check=False, **keywords)
    if process.returncode != 0:
        raise AssertionError(f"{shlex.join(command)}: exit "
                             f"{process.returncode}\n{process.stdout}")
    return process.stdout


def tree(root):
    """Every file and link under root, relative, with links' targets."""
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = (
                os.readlink(path) if os.path.islink(path) else None)
    return found


def without_loader_path():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    return env


class Installation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="velkarin-install-")
        cls.prefix = os.path.join(cls.scratch.name, "prefix")
        run(ARGS.cmake, "--install", ARGS.build, "--prefix", cls.prefix)
        cls.files = tree(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def skip_unless_linux(self):
        # Windows programs would need Wine; the package check covers them.
        if ARGS.windows:
            self.skipTest("runs Linux programs")

    def test_holds_the_header_library_tool_and_packages(self):
        common = {
            "include/Velkarin.h",
            "lib/cmake/Velkarin/VelkarinConfig.cmake",
            "lib/cmake/Velkarin/VelkarinConfigVersion.cmake",
            "lib/cmake/Velkarin/VelkarinTargets.cmake",
            "lib/pkgconfig/velkarin.pc",
            "share/doc/Velkarin/LICENSE",
            "share/doc/Velkarin/README.txt",
        }
        if ARGS.windows:
            expected = common | {"bin/velkarin.exe", "bin/Velkarin.dll",
                                 "lib/libVelkarin.dll.a"}
        else:
            expected = common | {"bin/velkarin", "lib/libVelkarin.so.1.0.0",
                                 "lib/libVelkarin.so.1", "lib/libVelkarin.so",
                                 "lib/libVelkarin.a",
                                 "share/man/man1/velkarin.1.gz",
                                 "share/bash-completion/completions/velkarin"}
            self.assertEqual(self.files["lib/libVelkarin.so.1"],
                             "libVelkarin.so.1.0.0")
            self.assertEqual(self.files["lib/libVelkarin.so"],
                             "libVelkarin.so.1")
        self.assertTrue(expected <= set(self.files),
                        sorted(expected - set(self.files)))
        # Nothing of the build or the tests comes along.
        extra = {path for path in self.files if path not in expected and
                 not re.fullmatch(r"lib/cmake/Velkarin/VelkarinTargets-\w+"
                                  r"\.cmake", path)}
        self.assertEqual(extra, set())

    def test_package_holds_what_the_installation_holds(self):
        output = os.path.join(self.scratch.name, "packages")
        run(ARGS.cpack, "--config",
            os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", output)
        packages = [name for name in os.listdir(output)
                    if name.endswith((".tar.gz", ".zip"))]
        self.assertEqual(len(packages), 1, packages)
        package = os.path.join(output, packages[0])
        top = re.sub(r"\.(tar\.gz|zip)$", "", packages[0])
        if ARGS.windows:
            self.assertRegex(packages[0],
                             r"^velkarin-\d+\.\d+\.\d+-windows-x(86|64)\.zip$")
            with zipfile.ZipFile(package) as archive:
                held = {name: None for name in archive.namelist()
                        if not name.endswith("/")}
            installed = {path: None for path in self.files}
        else:
            self.assertRegex(packages[0],
                             r"^velkarin-\d+\.\d+\.\d+-linux-x86_64\.tar\.gz$")
            with tarfile.open(package) as archive:
                held = {member.name: member.linkname or None
                        for member in archive.getmembers()
                        if not member.isdir()}
            installed = self.files
        self.assertEqual(held, {f"{top}/{path}": link
                                for path, link in installed.items()})

    def test_installed_tool_finds_the_installed_library(self):
        self.skip_unless_linux()
        output = run(os.path.join(self.prefix, "bin", "velkarin"),
                     env=without_loader_path())
        self.assertRegex(output, RESULT)

    def test_installed_tool_names_the_installed_library(self):
        self.skip_unless_linux()
        output = run(os.path.join(self.prefix, "bin", "velkarin"),
                     "--version", env=without_loader_path())
        library = os.path.join(os.path.realpath(self.prefix), "lib",
                               "libVelkarin.so.1")
        self.assertEqual(output.splitlines()[1], f"library: {library}")

    def test_manual_page_is_the_tools_help(self):
        self.skip_unless_linux()
        path = os.path.join(self.prefix, "share", "man", "man1",
                            "velkarin.1.gz")
        with open(path, "rb") as file:
            head = file.read(10)
        # gzip -n: no file name (flag 0x08) and no time stamp inside.
        self.assertEqual(head[:2], b"\x1f\x8b")
        self.assertFalse(head[3] & 0x08)
        self.assertEqual(head[4:8], b"\0\0\0\0")
        with gzip.open(path, "rt") as file:
            page = file.read()
        self.assertRegex(page, r'(?m)^\.TH VELKARIN "1" "[^"]+" '
                         r'"velkarin \d+\.\d+\.\d+"')
        self.assertIn(".SH SYNOPSIS", page)
        for option in ("count", "threads", "json", "library", "version"):
            self.assertIn(rf"\-\-{option}", page)
        self.assertIn("Exit status", page)
        # Nothing of the build tree it was made in.
        self.assertNotIn(ARGS.build, page)

    def test_consumer_through_find_package(self):
        self.skip_unless_linux()
        build = os.path.join(self.scratch.name, "consumer-cmake")
        run(ARGS.cmake, "-S", ARGS.consumer, "-B", build, "-G", "Ninja",
            f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
            f"-DCMAKE_PREFIX_PATH={self.prefix}")
        run(ARGS.cmake, "--build", build)
        # The imported target carries the library's place into the RUNPATH.
        self.assertRegex(run(os.path.join(build, "consumer"),
                             env=without_loader_path()), RESULT)

    def test_consumer_through_pkg_config(self):
        self.skip_unless_linux()
        env = dict(os.environ,
                   PKG_CONFIG_PATH=os.path.join(self.prefix, "lib",
                                                "pkgconfig"))
        flags = run("pkg-config", "--cflags", "--libs", "velkarin", env=env)
        libdir = run("pkg-config", "--variable=libdir", "velkarin",
                     env=env).strip()
        self.assertEqual(os.path.realpath(libdir),
                         os.path.realpath(os.path.join(self.prefix, "lib")))
        program = os.path.join(self.scratch.name, "consumer-pkg-config")
        run(ARGS.cxx, "-std=c++17", "-o", program,
            os.path.join(ARGS.consumer, "consumer.cpp"), *shlex.split(flags),
            f"-Wl,-rpath,{libdir}")
        needed = run("readelf", "-d", program)
        self.assertIn("[libVelkarin.so.1]", needed)
        self.assertRegex(run(program, env=without_loader_path()), RESULT)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--consumer")
    parser.add_argument("--cxx")
    parser.add_argument("--windows", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
