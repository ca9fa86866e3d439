"""The wheel's tag says which library is inside: the package has no
compiled Python extension, so it is py3-none-<platform>, and the platform
is read from the library itself, so the tag cannot name another one."""

import os

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "src", "velkarin")

# The library needs glibc symbol versions up to 2.17 (checked by a test).
LINUX_X86_64 = "manylinux_2_17_x86_64.manylinux2014_x86_64"
# IMAGE_FILE_HEADER.Machine
WINDOWS = {0x014C: "win32", 0x8664: "win_amd64"}
ELF_X86_64 = 62


def platform_tag():
    found = [name for name in ("libVelkarin.so.1", "Velkarin.dll")
             if os.path.exists(os.path.join(PACKAGE, name))]
    if len(found) != 1:
        raise SystemExit(
            "velkarin: src/velkarin needs exactly one of libVelkarin.so.1 "
            f"and Velkarin.dll, found {found or 'neither'}: build the wheel "
            "with the CMake target 'wheel'")
    with open(os.path.join(PACKAGE, found[0]), "rb") as file:
        header = file.read(4096)
    if found[0] == "libVelkarin.so.1":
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
    raise SystemExit(f"velkarin: {found[0]} is not an x86-64 Linux library "
                     "or an x86 or x86-64 Windows DLL")


class BinaryDistribution(Distribution):
    """Not pure Python: the package goes to the wheel's root, installed
    where the system's modules with native code go (platlib)."""

    def has_ext_modules(self):
        return True


class BdistWheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", platform_tag()


setup(distclass=BinaryDistribution, cmdclass={"bdist_wheel": BdistWheel})
