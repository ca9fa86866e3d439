"""What the tests read of the binaries they check and of what the library
returns: where a PE image's headers are, its machine type, and a value as
a single-precision float."""

import os
import re
import struct

# How a program of ours prints a figure: the tool, the consumers, the
# samples. RATE matches one line of it; RATE_LINE a whole output that is
# that line alone (a Windows program's may end in CR LF).
RATE = re.compile(r"^(\d+\.\d{3}) MHz$")
RATE_LINE = re.compile(r"^(\d+\.\d{3}) MHz\r?\n$")


def windows_path(path):
    """A Linux path as a program under Wine sees it: on drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def pe_header(image):
    """The offset of a PE image's "PE\\0\\0" signature, which the DOS header
    points to; the COFF header follows it."""
    (offset,) = struct.unpack_from("<I", image, 0x3C)
    if image[offset:offset + 4] != b"PE\0\0":
        raise AssertionError(f"no PE signature at 0x{offset:X}, where the "
                             "DOS header points")
    return offset


def pe_machine(image):
    """The COFF header's Machine field: 0x014C for x86, 0x8664 for x86-64."""
    return struct.unpack_from("<H", image, pe_header(image) + 4)[0]


def single(value):
    """value rounded to single precision, as ProcSpeedCalc returns it."""
    return struct.unpack("f", struct.pack("f", value))[0]
