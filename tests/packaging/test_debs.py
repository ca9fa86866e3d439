"""The Debian packages and the source package, made as the README makes
them: a copy of the source tree, with a stray file of each kind that is
not a source, goes through `cmake --preset deb`, `cmake --build --preset
deb` and `cpack --preset deb` in a temporary directory. The three .deb
files are checked as files (names, control fields and members, contents,
stripping, documentation, lintian); unpacked into a temporary root, never
installed, they serve a C++ consumer through find_package and a C consumer
through pkg-config, each of which runs once. The runtime package unpacked
alone serves the bindings' sample hosts (C# under Mono, Free Pascal), which
need no libVelkarin.so.

  test_debs.py --source DIR --version VERSION --cmake CMAKE --cpack CPACK
               --cxx COMPILER --consumer DIR
               [--dotnet-host EXE --mono MONO --pascal-host PROGRAM]
"""

import argparse
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from commands import files_under, run  # noqa: E402

ARGS = None
RESULT = re.compile(r"^\d+\.\d{3} MHz\n$")
ARCH = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                      text=True, check=True).stdout.strip()
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, check=True).stdout.strip()
LIBDIR = f"usr/lib/{MULTIARCH}"
MAINTAINER = re.compile(r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")

# Not sources: the copy leaves them out, then gets one of each, which the
# source package must leave out too.
NOT_SOURCES = {
    "build/deb-stray/CMakeCache.txt": "",
    ".git": "gitdir: /nowhere/.git/worktrees/velkarin\n",
    "CMakeUserPresets.json": '{"version": 6, "configurePresets": []}\n',
    "tool/tests/__pycache__/test_tool.cpython-311.pyc": "",
    "README.md~": "",
}


def copy_sources(source, target):
    """The source tree without build trees, Git data, user presets, Python
    caches or editor files."""
    for directory, subdirectories, files in os.walk(source):
        relative = os.path.relpath(directory, source)
        subdirectories[:] = [
            name for name in subdirectories
            if name not in (".git", "__pycache__") and
            not (relative == "." and name == "build")]
        os.makedirs(os.path.join(target, relative), exist_ok=True)
        for name in files:
            if name == ".git" or name.startswith(".#") or name.endswith(
                    ("~", ".pyc", ".pyo", ".swp", ".swo")) or (
                    relative == "." and name == "CMakeUserPresets.json"):
                continue
            shutil.copy2(os.path.join(directory, name),
                         os.path.join(target, relative, name))


def deb_contents(package):
    """path -> (mode string, owner, link target or None), without './'."""
    contents = {}
    for line in run("dpkg-deb", "-c", package).splitlines():
        fields = line.split(None, 5)
        mode, owner, name = fields[0], fields[1], fields[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        contents[name.removeprefix("./").rstrip("/")] = (mode, owner, target)
    contents.pop("", None)
    return contents


def section_names(path):
    output = run("readelf", "-W", "-S", path)
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", output, re.MULTILINE))


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="velkarin-debs-")
        cls.source = os.path.join(cls.scratch.name, "velkarin")
        copy_sources(ARGS.source, cls.source)
        cls.sources = files_under(cls.source)
        for path, text in NOT_SOURCES.items():
            os.makedirs(os.path.dirname(os.path.join(cls.source, path)),
                        exist_ok=True)
            with open(os.path.join(cls.source, path), "w",
                      encoding="utf-8") as stray:
                stray.write(text)

        # The README's lines, in the copy.
        cls.build = os.path.join(cls.source, "build", "deb")
        run(ARGS.cmake, "--preset", "deb", f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
            cwd=cls.source)
        run(ARGS.cmake, "--build", "--preset", "deb", cwd=cls.source)
        run(ARGS.cpack, "--preset", "deb", cwd=cls.source)
        packages = os.path.join(cls.build, "packages")
        cls.debs = {name: os.path.join(packages, name)
                    for name in os.listdir(packages) if name.endswith(".deb")}
        version = f"{ARGS.version}-1"
        cls.version = version
        cls.names = {package: f"{package}_{version}_{ARCH}.deb"
                     for package in ("libvelkarin1", "libvelkarin-dev",
                                     "velkarin")}

        cls.root = os.path.join(cls.scratch.name, "root")
        for path in cls.debs.values():
            run("dpkg-deb", "-x", path, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def deb(self, package):
        name = self.names[package]
        self.assertIn(name, self.debs)
        return self.debs[name]

    def field(self, package, name):
        return run("dpkg-deb", "-f", self.deb(package), name).strip()

    def control_member(self, package, member):
        return run("dpkg-deb", "-I", self.deb(package), member)

    # ---- The files and their control data ----

    def test_three_packages_with_debian_names(self):
        self.assertEqual(set(self.debs), set(self.names.values()))

    def test_control_fields(self):
        cases = [
            # package, Section, Multi-Arch ("no" where the field is absent)
            ("libvelkarin1", "libs", "same"),
            ("libvelkarin-dev", "libdevel", "same"),
            ("velkarin", "utils", "no"),
        ]
        maintainers = set()
        for package, section, multiarch in cases:
            with self.subTest(package):
                self.assertEqual(self.field(package, "Package"), package)
                self.assertEqual(self.field(package, "Version"), self.version)
                self.assertEqual(self.field(package, "Architecture"), ARCH)
                self.assertEqual(self.field(package, "Section"), section)
                self.assertEqual(self.field(package, "Priority"), "optional")
                self.assertEqual(self.field(package, "Multi-Arch"), multiarch)
                self.assertEqual(self.field(package, "Source"), "velkarin")
                maintainer = self.field(package, "Maintainer")
                self.assertRegex(maintainer, MAINTAINER)
                maintainers.add(maintainer)
                # A synopsis of its own, then a paragraph or more.
                synopsis, *extended = self.field(
                    package, "Description").splitlines()
                self.assertLess(len(synopsis), 80)
                self.assertGreater(len(" ".join(extended).split()), 40)
        self.assertEqual(len(maintainers), 1, maintainers)
        synopses = {self.field(package, "Description").splitlines()[0]
                    for package, _, _ in cases}
        self.assertEqual(len(synopses), len(cases), synopses)

    def test_depends(self):
        self.assertEqual(self.field("libvelkarin1", "Depends"),
                         "libc6 (>= 2.17)")
        self.assertEqual(self.field("libvelkarin-dev", "Depends"),
                         f"libvelkarin1 (= {self.version})")
        # The tool loads the library at run time, which dpkg-shlibdeps cannot
        # see; the rest comes from dpkg-shlibdeps, whose versions follow the
        # toolchain.
        depends = self.field("velkarin", "Depends").split(", ")
        self.assertEqual(depends[0], "libvelkarin1 (>= 1.0.0)")
        self.assertEqual(
            [re.sub(r" \(>= [\w.~+-]+\)$", "", item) for item in depends[1:]],
            ["libc6", "libgcc-s1", "libstdc++6"], depends)
        self.assertTrue(all(" (>= " in item for item in depends[1:]), depends)

    def test_library_package_control_members(self):
        self.assertEqual(
            self.control_member("libvelkarin1", "shlibs"),
            "libVelkarin 1 libvelkarin1 (>= 1.0.0)\n")
        self.assertEqual(
            self.control_member("libvelkarin1", "symbols"),
            "libVelkarin.so.1 libvelkarin1 #MINVER#\n"
            "* Build-Depends-Package: libvelkarin-dev\n"
            " ProcSpeedCalc@Base 1.0.0\n")
        self.assertEqual(self.control_member("libvelkarin1", "triggers"),
                         "activate-noawait ldconfig\n")

    def test_no_maintainer_scripts(self):
        # ldconfig runs through the trigger; nothing else needs a script.
        for package in self.names:
            with self.subTest(package):
                with tempfile.TemporaryDirectory() as control:
                    run("dpkg-deb", "-e", self.deb(package), control)
                    scripts = {"preinst", "postinst", "prerm", "postrm"}
                    self.assertEqual(scripts & set(os.listdir(control)), set())

    # ---- What they hold ----

    def test_contents(self):
        def docs(package):
            return {f"usr/share/doc/{package}/copyright",
                    f"usr/share/doc/{package}/changelog.Debian.gz",
                    f"usr/share/lintian/overrides/{package}"}

        cmake = f"{LIBDIR}/cmake/Velkarin"
        cases = {
            "libvelkarin1": {
                f"{LIBDIR}/libVelkarin.so.1.0.0": None,
                f"{LIBDIR}/libVelkarin.so.1": "libVelkarin.so.1.0.0",
            },
            "libvelkarin-dev": {
                "usr/include/Velkarin.h": None,
                f"{LIBDIR}/libVelkarin.so": "libVelkarin.so.1",
                f"{LIBDIR}/libVelkarin.a": None,
                f"{cmake}/VelkarinConfig.cmake": None,
                f"{cmake}/VelkarinConfigVersion.cmake": None,
                f"{cmake}/VelkarinTargets.cmake": None,
                f"{cmake}/VelkarinTargets-release.cmake": None,
                f"{LIBDIR}/pkgconfig/velkarin.pc": None,
            },
            "velkarin": {"usr/bin/velkarin": None},
        }
        # The bindings for other languages come with the development files.
        bindings = "usr/share/velkarin/bindings"
        cases["libvelkarin-dev"].update({
            f"{bindings}/{path}": None for path in (
                "dotnet/Velkarin.cs", "dotnet/app.config", "dotnet/README.md",
                "pascal/Velkarin.pas", "pascal/README.md",
                "vb/Velkarin.bas", "vb/README.md")})
        # The tool's manual page and shell completion, where the build
        # installs them.
        optional = {"velkarin": {"usr/share/man/man1/velkarin.1.gz",
                                 "usr/share/bash-completion/completions/"
                                 "velkarin"}}
        executables = {"usr/bin/velkarin"}
        for package, files in cases.items():
            with self.subTest(package):
                expected = dict(files, **{path: None
                                          for path in docs(package)})
                contents = deb_contents(self.deb(package))
                held = {path: target
                        for path, (mode, _, target) in contents.items()
                        if not mode.startswith("d")}
                extra = set(held) - set(expected)
                self.assertLessEqual(extra, optional.get(package, set()),
                                     sorted(extra))
                self.assertEqual({path: held.get(path) for path in expected},
                                 expected)
                for path, (mode, owner, _) in contents.items():
                    self.assertEqual(owner, "root/root", path)
                    if mode.startswith("d") or path in executables:
                        self.assertEqual(mode, "drwxr-xr-x"
                                         if mode.startswith("d") else
                                         "-rwxr-xr-x", path)
                    elif mode.startswith("-"):
                        self.assertEqual(mode, "-rw-r--r--", path)
                # The project's own LICENSE and README belong to the archives.
                self.assertFalse(any("doc/Velkarin" in path
                                     for path in contents), sorted(contents))

    def test_binaries_are_stripped(self):
        library = os.path.join(self.root, LIBDIR, "libVelkarin.so.1.0.0")
        tool = os.path.join(self.root, "usr/bin/velkarin")
        for path in (library, tool):
            with self.subTest(os.path.basename(path)):
                sections = section_names(path)
                self.assertEqual(sections & {".symtab", ".comment", ".note"},
                                 set(), sorted(sections))
        # The export stays in the dynamic symbol table.
        self.assertEqual(
            run("nm", "-D", "--defined-only", library).split()[-2:],
            ["T", "ProcSpeedCalc"])
        # The archive keeps its symbols, for the linker.
        archive = os.path.join(self.root, LIBDIR, "libVelkarin.a")
        self.assertRegex(run("nm", archive), r"\bT ProcSpeedCalc\b")
        self.assertNotIn(".comment", run("readelf", "-W", "-S", archive))

    def test_copyright_and_changelog(self):
        with open(os.path.join(ARGS.source, "LICENSE"),
                  encoding="utf-8") as license_file:
            license_text = license_file.read()
        grant = license_text[license_text.index("Permission is hereby"):]
        for package in self.names:
            with self.subTest(package):
                doc = os.path.join(self.root, "usr/share/doc", package)
                with open(os.path.join(doc, "copyright"),
                          encoding="utf-8") as copyright_file:
                    copyright_text = copyright_file.read()
                self.assertTrue(copyright_text.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/"
                    "copyright-format/1.0/\n"))
                self.assertIn("\nFiles: *\n", copyright_text)
                self.assertIn("\nLicense: Expat\n", copyright_text)
                # The licence text is the project's LICENSE, word for word.
                body = copyright_text.rsplit("\nLicense: Expat\n", 1)[1]
                body = "".join("\n" if line == " .\n" else line[1:]
                               for line in body.splitlines(keepends=True))
                self.assertEqual(body, grant)

                # gzip -9n: no name, no time stamp.
                path = os.path.join(doc, "changelog.Debian.gz")
                with open(path, "rb") as raw:
                    header = raw.read(10)
                self.assertEqual(header[3] & 0x08, 0, "name in gzip header")
                self.assertEqual(header[4:8], b"\0\0\0\0", "gzip time stamp")
                with gzip.open(path, "rt", encoding="utf-8") as changelog:
                    first = changelog.readline()
                self.assertEqual(
                    first,
                    f"velkarin ({self.version}) unstable; urgency=medium\n")

    def test_lintian_clean(self):
        if shutil.which("lintian") is None:
            self.fail("lintian is not installed: run scripts/setup-debian")
        process = run("lintian", "--pedantic", "--info", "--display-info",
                      "--display-experimental", *sorted(self.debs.values()),
                      check=False)
        output = process.stdout
        tags = re.findall(r"^([EWIPX]): (\S+): (\S+)", output, re.MULTILINE)
        allowed = set()
        # The tool's manual page comes with the tool's build; until it is
        # there, lintian's warning stands.
        if "usr/share/man/man1/velkarin.1.gz" not in deb_contents(
                self.deb("velkarin")):
            allowed.add(("W", "velkarin", "no-manual-page"))
        unclean = [tag for tag in tags if tag not in allowed and (
            tag[0] in "EW" or tag[2] in ("unused-override",
                                         "mismatched-override"))]
        self.assertEqual(unclean, [], f"lintian:\n{output}")
        # 1 would be an error tag, 2 lintian's own failure.
        self.assertEqual(process.returncode, 0, f"lintian:\n{output}")

    # ---- Used from the unpacked root ----

    def consumer_env(self):
        return dict(os.environ, LD_LIBRARY_PATH=os.path.join(self.root,
                                                              LIBDIR))

    def assert_runs_against_root(self, program):
        # The unpacked library, not one the machine may have installed.
        resolved = run("ldd", program, env=self.consumer_env())
        self.assertRegex(resolved, r"libVelkarin\.so\.1 => " +
                         re.escape(os.path.join(self.root, LIBDIR)))
        self.assertRegex(run(program, env=self.consumer_env()), RESULT)

    def test_consumer_through_find_package(self):
        build = os.path.join(self.scratch.name, "consumer-cmake")
        run(ARGS.cmake, "-S", ARGS.consumer, "-B", build, "-G", "Ninja",
            f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
            f"-DCMAKE_PREFIX_PATH={os.path.join(self.root, 'usr')}")
        with open(os.path.join(build, "CMakeCache.txt"),
                  encoding="utf-8") as cache:
            found = re.search(r"^Velkarin_DIR:PATH=(.*)$", cache.read(),
                              re.MULTILINE).group(1)
        self.assertEqual(found, os.path.join(self.root, LIBDIR,
                                             "cmake/Velkarin"))
        run(ARGS.cmake, "--build", build)
        self.assert_runs_against_root(os.path.join(build, "consumer"))

    def pkg_config_env(self, **more):
        return dict(os.environ, PKG_CONFIG_PATH=os.path.join(
            self.root, LIBDIR, "pkgconfig"), **more)

    def test_pkg_config_file_spells_usr(self):
        # pkg-config leaves out the system's own directories only where the
        # file spells them plainly: installed, the flags are -lVelkarin.
        with open(os.path.join(self.root, LIBDIR, "pkgconfig", "velkarin.pc"),
                  encoding="utf-8") as pc:
            lines = pc.read().splitlines()
        self.assertEqual(lines[0], "prefix=/usr")
        self.assertNotIn("pcfiledir", "\n".join(lines))
        self.assertEqual(run("pkg-config", "--cflags", "--libs", "velkarin",
                             env=self.pkg_config_env()).split(),
                         ["-lVelkarin"])

    def test_consumer_through_pkg_config(self):
        # The unpacked root stands in for /, as a cross build's sysroot.
        env = self.pkg_config_env(PKG_CONFIG_SYSROOT_DIR=self.root)
        flags = run("pkg-config", "--cflags", "--libs", "velkarin", env=env)
        for variable, expected in (("libdir", LIBDIR),
                                   ("includedir", "usr/include")):
            found = run("pkg-config", f"--variable={variable}", "velkarin",
                        env=env).strip()
            self.assertEqual(os.path.realpath(found),
                             os.path.join(self.root, expected))
        compiler = shutil.which("cc")
        self.assertIsNotNone(compiler, "no C compiler (cc)")
        program = os.path.join(self.scratch.name, "consumer-c")
        run(compiler, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
            "-o", program, os.path.join(ARGS.consumer, "consumer.c"),
            *shlex.split(flags))
        self.assertIn("[libVelkarin.so.1]", run("readelf", "-d", program))
        self.assert_runs_against_root(program)

    def test_binding_hosts_need_only_the_runtime_package(self):
        if not (ARGS.dotnet_host and ARGS.pascal_host):
            self.skipTest("the bindings' hosts are built with their tests")
        root = os.path.join(self.scratch.name, "runtime-only")
        run("dpkg-deb", "-x", self.deb("libvelkarin1"), root)
        libdir = os.path.join(root, LIBDIR)
        self.assertFalse(os.path.lexists(os.path.join(libdir,
                                                      "libVelkarin.so")))
        hosts = {"dotnet": [ARGS.mono, ARGS.dotnet_host],
                 "pascal": [ARGS.pascal_host]}
        # The dynamic loader's own account (LD_DEBUG) names the library it
        # initialised; files named like the library in the current directory,
        # which are not libraries at all, are not it.
        env = dict(os.environ, LD_LIBRARY_PATH=libdir, LD_DEBUG="libs")
        with tempfile.TemporaryDirectory() as current:
            for name in ("libVelkarin.so", "libVelkarin.so.1"):
                with open(os.path.join(current, name), "w",
                          encoding="ascii") as planted:
                    planted.write("not a library\n")
            for language, command in hosts.items():
                with self.subTest(language):
                    process = subprocess.run(
                        command, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, env=env,
                        cwd=current, timeout=120, check=False)
                    self.assertEqual(process.returncode, 0,
                                     process.stderr[-3000:])
                    self.assertRegex(process.stdout, RESULT)
                    self.assertEqual(
                        re.findall(r"calling init: (\S*libVelkarin\S*)",
                                   process.stderr),
                        [os.path.join(libdir, "libVelkarin.so.1")])

    # ---- Elsewhere ----

    def test_source_package_holds_the_sources_alone(self):
        output = os.path.join(self.scratch.name, "source-package")
        run(ARGS.cpack, "--config",
            os.path.join(self.build, "CPackSourceConfig.cmake"), "-B", output)
        archives = [name for name in os.listdir(output)
                    if os.path.isfile(os.path.join(output, name))]
        top = f"velkarin-{ARGS.version}"
        self.assertEqual(archives, [f"{top}.tar.gz"])
        with tarfile.open(os.path.join(output, archives[0])) as archive:
            held = {member.name for member in archive.getmembers()
                    if not member.isdir()}
        self.assertEqual(held, {f"{top}/{path}" for path in self.sources})

    def test_debs_need_a_tree_configured_for_usr(self):
        build = os.path.join(self.scratch.name, "not-for-usr")
        run(ARGS.cmake, "-S", self.source, "-B", build, "-G", "Ninja",
            f"-DCMAKE_CXX_COMPILER={ARGS.cxx}", "-DVELKARIN_BUILD_TOOL=OFF",
            f"-DCMAKE_INSTALL_PREFIX={os.path.join(self.scratch.name, 'p')}")
        process = run(ARGS.cpack, "-G", "DEB", "--config",
                      os.path.join(build, "CPackConfig.cmake"), check=False)
        self.assertNotEqual(process.returncode, 0, process.stdout)
        self.assertIn("cmake --preset deb", process.stdout)
        self.assertNotRegex(process.stdout, r"\.deb generated")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--source", "--version", "--cmake", "--cpack", "--cxx",
                   "--consumer"):
        parser.add_argument(option, required=True)
    for option in ("--dotnet-host", "--mono", "--pascal-host"):
        parser.add_argument(option)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
