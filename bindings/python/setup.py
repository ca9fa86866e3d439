"""The wheel's tag says which library is inside: the package has no
compiled Python extension, so it is py3-none-<platform>, and the platform
is read from the library itself, so the tag cannot name another one. The
version is the project's, which the CMake target 'wheel' writes into
velkarin/_version.py of the copy it builds from.

Built from this folder as it is (pip wheel bindings/python), it stops at
once with what is missing, before setuptools writes anything here."""

import os
import re

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "src", "velkarin")

# The library needs glibc symbol versions up to 2.17 (checked by a test).
LINUX_X86_64 = "manylinux_2_17_x86_64.manylinux2014_x86_64"
# IMAGE_FILE_HEADER.Machine
WINDOWS = {0x014C: "win32", 0x8664: "win_amd64"}
ELF_X86_64 = 62


def built_by_the_target(found):
    """Stops, as the package cannot be built without the library and the
    version, which the CMake target 'wheel' puts in."""
    raise SystemExit(f"velkarin: src/velkarin {found}: build the wheel with "
                     "the CMake target 'wheel' (see README.md)")


def library_name():
    found = [name for name in ("libVelkarin.so.1", "Velkarin.dll")
             if os.path.exists(os.path.join(PACKAGE, name))]
    if len(found) != 1:
        built_by_the_target("needs exactly one of libVelkarin.so.1 and "
                            f"Velkarin.dll, found {found or 'neither'}")
    return found[0]


def version():
    try:
        with open(os.path.join(PACKAGE, "_version.py"),
                  encoding="utf-8") as file:
            text = file.read()
    except FileNotFoundError:
        built_by_the_target("has no _version.py")
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE)
    if found is None:
        built_by_the_target("has a _version.py without __version__")
    return found.group(1)


def platform_tag():
    name = library_name()
    with open(os.path.join(PACKAGE, name), "rb") as file:
        header = file.read(4096)
    if name == "libVelkarin.so.1":
        # ELF64, little-endian, e_machine at 18
        if header[:6] == b"\x7fELF\x02\x01" and \
                int.from_bytes(header[18:20], "little") == ELF_X86_64:
            return LINUX_X86_64
    elif header[:2] == b"MZ":
        pe = int.from_bytes(header[0x3C:0x40], "little")
        if header[pe:pe + 4] == b"PE\0\0":
            machine = int.from_bytes(header[pe + 4:pe + 6], "little")
            if machine in WINDOWS:
                return WINDOWS[machine]
    raise SystemExit(f"velkarin: {name} is not an x86-64 Linux library "
                     "or an x86 or x86-64 Windows DLL")


# Each wheel holds one system's library, and says which.
CLASSIFIERS = ["License :: OSI Approved :: MIT License",
               "Programming Language :: Python :: 3", "Typing :: Typed"]
SYSTEMS = {"libVelkarin.so.1": "Operating System :: POSIX :: Linux",
           "Velkarin.dll": "Operating System :: Microsoft :: Windows"}


# README.md's "Installing it" shows Linux commands; a Windows wheel's
# description shows Windows' own.
LINUX_INSTALL = """```sh run then=rate
python3 -m venv env
env/bin/pip install --no-index build/release/packages/velkarin-*.whl
env/bin/python -m velkarin
"""
WINDOWS_INSTALL = ("```bat\n"
                   "py -m venv env\n"
                   "env\\Scripts\\pip install --no-index "
                   "velkarin-<version>-py3-none-<platform>.whl\n"
                   "env\\Scripts\\python -m velkarin\n")


def long_description():
    with open(os.path.join(os.path.dirname(PACKAGE), os.pardir, "README.md"),
              encoding="utf-8") as file:
        text = file.read()
    if library_name() == "Velkarin.dll":
        if LINUX_INSTALL not in text:
            raise SystemExit("velkarin: README.md's install commands are "
                             "not the ones setup.py replaces for Windows")
        text = text.replace(LINUX_INSTALL, WINDOWS_INSTALL.replace(
            "<version>", version()).replace("<platform>", platform_tag()))
        text = text.replace("run by\n`env/bin/python`", "run by\n"
                            "`env\\Scripts\\python`")
    return text


class BinaryDistribution(Distribution):
    """Not pure Python: the package goes to the wheel's root, installed
    where the system's modules with native code go (platlib)."""

    def has_ext_modules(self):
        return True


class BdistWheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", platform_tag()


# Checked before setup() runs, which writes its egg-info beside the sources.
library_name()
setup(version=version(), distclass=BinaryDistribution,
      classifiers=sorted(CLASSIFIERS + [SYSTEMS[library_name()]]),
      long_description=long_description(),
      long_description_content_type="text/markdown",
      cmdclass={"bdist_wheel": BdistWheel})
