"""The Debian packages, made once for the whole suite as the README makes
them: a copy of the source tree, with a stray file of each kind that is
not a source, goes through `cmake --preset deb`, `cmake --build --preset
deb` and `cpack --preset deb` in a scratch folder, and the three .deb
files are unpacked into a scratch root, never installed."""

import os
import shutil
import subprocess

import pytest

from velkarin_harness.commands import files_under, run
from velkarin_harness.debs import PACKAGES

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



class Packages:
    """The packages made from a copy of the sources, and unpacked."""

    def __init__(self, build, scratch):
        self.scratch = scratch
        self.arch = run("dpkg", "--print-architecture").strip()
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH",
                        stderr=subprocess.DEVNULL).strip()
        self.libdir = f"usr/lib/{multiarch}"
        # What a path below may name: {libdir}, and the library's files by
        # the build's names ({real}, {soname}, {link}, {static}).
        self.fields = dict(build.names, libdir=self.libdir)
        self.source = os.path.join(scratch, "velkarin")
        copy_sources(build.source, self.source)
        self.sources = files_under(self.source)
        for path, text in NOT_SOURCES.items():
            os.makedirs(os.path.dirname(os.path.join(self.source, path)),
                        exist_ok=True)
            with open(os.path.join(self.source, path), "w",
                      encoding="utf-8") as stray:
                stray.write(text)

        # The README's lines, in the copy.
        self.build = os.path.join(self.source, "build", "deb")
        # The copy has no Git history to count a prerelease's number by:
        # it gets this tree's.
        run(build.cmake, "--preset", "deb", f"-DCMAKE_CXX_COMPILER={build.cxx}",
            f"-DVELKARIN_DEV_NUMBER={build.release['dev_number']}",
            cwd=self.source, timeout=120)
        run(build.cmake, "--build", "--preset", "deb", cwd=self.source,
            timeout=240)
        run(build.cpack, "--preset", "deb", cwd=self.source, timeout=120)
        packages = os.path.join(self.build, "packages")
        self.debs = {name: os.path.join(packages, name)
                     for name in os.listdir(packages) if name.endswith(".deb")}
        self.version = f"{build.release['debian']}-1"
        self.names = {package: f"{package}_{self.version}_{self.arch}.deb"
                      for package in PACKAGES}

        self.root = os.path.join(scratch, "root")
        for path in self.debs.values():
            run("dpkg-deb", "-x", path, self.root)

    def deb(self, package):
        name = self.names[package]
        assert name in self.debs, sorted(self.debs)
        return self.debs[name]

    def field(self, package, name):
        return run("dpkg-deb", "-f", self.deb(package), name).strip()

    def control_member(self, package, member):
        return run("dpkg-deb", "-I", self.deb(package), member)

    def in_root(self, path):
        return os.path.join(self.root, path.format(**self.fields))




@pytest.fixture(scope="session")
def packages(build, tmp_path_factory):
    return Packages(build, str(tmp_path_factory.mktemp("debs")))
