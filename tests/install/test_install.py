"""`cmake --install` of the build tree into a temporary prefix, and the
package CPack makes of it: what they hold, and (on Linux) that the installed
tool runs and that a consumer builds and runs against the installation,
through find_package(Velkarin) and through pkg-config, linked with the
shared library and with the static archive.

  test_install.py --build DIR --cmake CMAKE --cpack CPACK
                  [--consumer DIR --cxx COMPILER]
  test_install.py --build DIR --cmake CMAKE --cpack CPACK --windows
                  [--consumer DIR --toolchain FILE --msvc-consumer DIR
                   --msvc-target TRIPLE --emulator-arg ARG...]

On Windows the zip is checked as Windows users get it (readme, licence,
line endings, stripped binaries), and consumers built against the
installation through find_package(Velkarin), once with the build's own
MinGW-w64 toolchain and once the Microsoft way (clang and lld-link), run
through the emulator.
"""

import argparse
import gzip
import os
import re
import shlex
import shutil
import struct
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from binaries import pe_header  # noqa: E402
from commands import run, tree  # noqa: E402

ARGS = None
RESULT = re.compile(r"^\d+\.\d{3} MHz\n$")
# The bindings for other languages, each folder's files.
BINDINGS = {
    "dotnet": ("Velkarin.cs", "app.config", "README.md"),
    "pascal": ("Velkarin.pas", "README.md"),
    "vb": ("Velkarin.bas", "README.md"),
}


def binding_files(folder):
    return {f"{folder}/{language}/{name}"
            for language, names in BINDINGS.items() for name in names}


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
            # The readme and licence for Windows are at the top instead.
            expected = (common - {"share/doc/Velkarin/LICENSE",
                                  "share/doc/Velkarin/README.txt"}) | {
                "README.txt", "LICENSE.txt",
                "bin/velkarin.exe", "bin/Velkarin.dll",
                "lib/libVelkarin.dll.a", "lib/Velkarin.lib",
                "lib/Velkarin.def", "examples/app.c", "examples/load.c",
            } | binding_files("bindings")
        else:
            expected = common | {"bin/velkarin", "lib/libVelkarin.so.1.0.0",
                                 "lib/libVelkarin.so.1", "lib/libVelkarin.so",
                                 "lib/libVelkarin.a",
                                 "share/man/man1/velkarin.1.gz",
                                 "share/bash-completion/completions/velkarin"
                                 } | binding_files("share/velkarin/bindings")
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

    def pack(self, name, **env):
        """cpack into a folder of its own, with `env` added to (or, where
        None, taken from) the environment; the archive's path."""
        output = os.path.join(self.scratch.name, name)
        environment = dict(os.environ)
        for key, value in env.items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        run(ARGS.cpack, "--config",
            os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", output,
            env=environment)
        (package,) = [name for name in os.listdir(output)
                      if name.endswith((".tar.gz", ".zip"))]
        return os.path.join(output, package)

    @staticmethod
    def entry_times(package):
        """Each entry's time, as the archive stores it: a zip's in local
        time (date and time fields), a tarball's in seconds since 1970."""
        if package.endswith(".zip"):
            with zipfile.ZipFile(package) as archive:
                return {info.filename: info.date_time
                        for info in archive.infolist()}
        with tarfile.open(package) as archive:
            return {member.name: member.mtime
                    for member in archive.getmembers()}

    def test_package_is_the_same_bytes_from_two_runs(self):
        # Two runs seconds apart, in two time zones: one time for every
        # entry, whatever the files' own times and the packer's clock.
        first = self.pack("again-1", SOURCE_DATE_EPOCH=None, TZ="UTC0")
        time.sleep(2.1)  # a zip's times go in steps of two seconds
        second = self.pack("again-2", SOURCE_DATE_EPOCH=None, TZ="EST5")
        with open(first, "rb") as one, open(second, "rb") as other:
            self.assertTrue(one.read() == other.read(),
                            "the two packages differ")
        self.assertEqual(len(set(self.entry_times(first).values())), 1)
        # SOURCE_DATE_EPOCH, when given, is the time of every entry.
        given = self.pack("given-time", SOURCE_DATE_EPOCH="1000000000")
        expected = ((2001, 9, 9, 1, 46, 40) if given.endswith(".zip")
                    else 1000000000)
        self.assertEqual(set(self.entry_times(given).values()), {expected})

    def test_pkg_config_file_relocatable_except_under_usr(self):
        # The same build tree installed twice: the form is chosen when
        # installing, from the prefix given then.
        usr = os.path.join(self.scratch.name, "destdir")
        run(ARGS.cmake, "--install", ARGS.build, "--prefix", "/usr",
            "--component", "Development", env=dict(os.environ, DESTDIR=usr))
        cases = [
            # where it is installed, the prefix line it must carry
            (self.prefix, "prefix=${pcfiledir}/../.."),
            (os.path.join(usr, "usr"), "prefix=/usr"),
        ]
        for prefix, expected in cases:
            with self.subTest(prefix=expected):
                with open(os.path.join(prefix, "lib", "pkgconfig",
                                       "velkarin.pc"), encoding="utf-8") as pc:
                    text = pc.read()
                self.assertEqual(text.splitlines()[0], expected)
                # --static adds the archive's define only where there is
                # an archive: none on Windows.
                env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(
                    prefix, "lib", "pkgconfig"))
                flags = run("pkg-config", "--static", "--cflags", "velkarin",
                            env=env)
                self.assertEqual("-DVELKARIN_STATIC" in flags,
                                 not ARGS.windows, flags)

    def skip_unless_windows_consumers(self):
        if not ARGS.windows:
            self.skipTest("Windows consumers")
        if not (ARGS.toolchain and ARGS.emulator_arg):
            self.skipTest("needs a cross build and its emulator")

    def build_windows_consumer(self, source, name, *options):
        """Configures and builds a consumer against the installation; the
        link command line, and the program with the DLL beside it."""
        build = os.path.join(self.scratch.name, name)
        run(ARGS.cmake, "-S", source, "-B", build, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVelkarin_DIR=" + os.path.join(self.prefix, "lib", "cmake",
                                             "Velkarin"),
            *options)
        output = run(ARGS.cmake, "--build", build, "--verbose")
        links = [line for line in output.splitlines()
                 if "consumer.exe" in line and " -o " in line]
        self.assertEqual(len(links), 1, output)
        shutil.copy(os.path.join(self.prefix, "bin", "Velkarin.dll"), build)
        return links[0], os.path.join(build, "consumer.exe")

    def test_zip_is_for_windows_users(self):
        if not ARGS.windows:
            self.skipTest("the Windows zip")
        output = os.path.join(self.scratch.name, "zip")
        run(ARGS.cpack, "--config",
            os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", output)
        (package,) = [name for name in os.listdir(output)
                      if name.endswith(".zip")]
        top = package[:-len(".zip")]
        with zipfile.ZipFile(os.path.join(output, package)) as archive:
            held = {name[len(top) + 1:]: archive.read(name)
                    for name in archive.namelist() if not name.endswith("/")}
        # Documents with Windows line endings throughout.
        for name in ("README.txt", "LICENSE.txt", "lib/Velkarin.def",
                     "include/Velkarin.h", *sorted(binding_files("bindings"))):
            with self.subTest(name=name):
                self.assertIn(b"\r\n", held[name])
                self.assertIsNone(re.search(rb"(?<!\r)\n", held[name]))
        # The readme is Windows users' own, and names everything there.
        readme = held["README.txt"].decode("ascii")
        self.assertRegex(readme, r"^Velkarin \d+\.\d+\.\d+ for Windows, ")
        for name in held:
            path = name.replace("/", "\\")
            folder = os.path.dirname(name).replace("/", "\\") + "\\"
            self.assertTrue(path in readme or
                            ("/" in name and folder in readme), path)
        # Release binaries: no COFF symbol table, no link time stamp, and in
        # the DLL no compiler identification string.
        for name in ("bin/Velkarin.dll", "bin/velkarin.exe"):
            with self.subTest(name=name):
                image = held[name]
                header = pe_header(image)
                stamp, symbols, count = struct.unpack_from(
                    "<III", image, header + 8)
                self.assertEqual((stamp, symbols, count), (0, 0, 0))
        self.assertNotIn(b"GCC: (GNU)", held["bin/Velkarin.dll"])

    def test_gnu_consumer_through_find_package(self):
        self.skip_unless_windows_consumers()
        link, program = self.build_windows_consumer(
            ARGS.consumer, "consumer-gnu",
            f"-DCMAKE_TOOLCHAIN_FILE={ARGS.toolchain}",
            "-DCMAKE_EXE_LINKER_FLAGS=-static")
        self.assertIn("libVelkarin.dll.a", link)
        self.assertRegex(run(*ARGS.emulator_arg, program), RESULT)

    def test_msvc_consumer_through_find_package(self):
        # On x86 the link asks for /safeseh, which libVelkarin.dll.a fails.
        self.skip_unless_windows_consumers()
        link, program = self.build_windows_consumer(
            ARGS.msvc_consumer, "consumer-msvc",
            "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ARGS.msvc_consumer,
                                                     "clang-msvc.cmake"),
            f"-DVELKARIN_MSVC_TARGET={ARGS.msvc_target}")
        self.assertRegex(link, r"[/\\]Velkarin\.lib\b")
        self.assertNotIn("libVelkarin.dll.a", link)
        output = run(*ARGS.emulator_arg, program)
        print(f"\n{ARGS.msvc_target} consumer: {output}", end="",
              file=sys.stderr)
        self.assertRegex(output, RESULT)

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
        for static in (False, True):
            with self.subTest(static=static):
                build = os.path.join(self.scratch.name,
                                     f"consumer-cmake-static-{static}")
                run(ARGS.cmake, "-S", ARGS.consumer, "-B", build, "-G", "Ninja",
                    f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
                    f"-DCMAKE_PREFIX_PATH={self.prefix}",
                    f"-DCONSUMER_STATIC={'ON' if static else 'OFF'}")
                run(ARGS.cmake, "--build", build)
                consumer = os.path.join(build, "consumer")
                needed = run("readelf", "-d", consumer)
                # The imported target carries the library's place into the
                # RUNPATH; the archive leaves nothing to find at run time.
                self.assertEqual("[libVelkarin.so.1]" in needed, not static)
                self.assertRegex(run(consumer, env=without_loader_path()),
                                 RESULT)

    def test_consumer_through_pkg_config(self):
        self.skip_unless_linux()
        env = dict(os.environ,
                   PKG_CONFIG_PATH=os.path.join(self.prefix, "lib",
                                                "pkgconfig"))
        libdir = run("pkg-config", "--variable=libdir", "velkarin",
                     env=env).strip()
        self.assertEqual(os.path.realpath(libdir),
                         os.path.realpath(os.path.join(self.prefix, "lib")))
        source = os.path.join(ARGS.consumer, "consumer.cpp")
        cases = [
            # pkg-config arguments, compiler arguments, linked dynamically
            (["--cflags", "--libs"], [f"-Wl,-rpath,{libdir}"], True),
            # --static: the archive's define, and a program linked whole.
            (["--static", "--cflags", "--libs"],
             ["-static", "-DCONSUMER_EXPECTS_STATIC"], False),
        ]
        for pkg_config, compiler, dynamic in cases:
            with self.subTest(pkg_config=pkg_config):
                flags = run("pkg-config", *pkg_config, "velkarin", env=env)
                program = os.path.join(self.scratch.name,
                                       f"consumer-pkg-config-{dynamic}")
                run(ARGS.cxx, "-std=c++17", "-o", program, source,
                    *shlex.split(flags), *compiler)
                needed = run("readelf", "-d", program)
                self.assertEqual("[libVelkarin.so.1]" in needed, dynamic)
                self.assertRegex(run(program, env=without_loader_path()),
                                 RESULT)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--consumer")
    parser.add_argument("--cxx")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--toolchain")
    parser.add_argument("--msvc-consumer")
    parser.add_argument("--msvc-target")
    parser.add_argument("--emulator-arg", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
