"""What the tests read of the binaries they check and of what the library
returns: where a PE image's headers are, its machine type, and a value as
a single-precision float."""

import struct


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
