"""The velkarin tool's output for one measurement, and its number rule."""

from __future__ import annotations

import math
import struct
from fractions import Fraction
from typing import List, Tuple

# A float32 needs nine significant digits at most to be read back.
_MAX_DIGITS = 9


def _single_bits(value: float) -> int:
    bits: int = struct.unpack("<I", struct.pack("<f", value))[0]
    return bits


def _single(bits: int) -> float:
    value: float = struct.unpack("<f", struct.pack("<I", bits))[0]
    return value


def _reads_back(candidate: Fraction, value: float) -> bool:
    """Whether candidate, read as a float32 (round to nearest, ties to
    even), is value: whether it lies between the midpoints to value's
    neighbours. value is positive and finite."""
    bits = _single_bits(value)
    exact = Fraction(value)
    below = Fraction(_single(bits - 1))
    if bits + 1 < 0x7F800000:
        above = Fraction(_single(bits + 1))
    else:  # the largest float: the one above would be as far as below
        above = exact + (exact - below)
    low, high = (below + exact) / 2, (exact + above) / 2
    if bits % 2 == 0:
        return low <= candidate <= high
    return low < candidate < high


def _shortest_digits(value: float) -> Tuple[str, int]:
    """The fewest significant digits that read back as the float32 value
    (positive, finite), closest to it where several do, and the decimal
    exponent of the first digit."""
    exact = Fraction(value)
    for count in range(1, _MAX_DIGITS + 1):
        mantissa, exponent = f"{value:.{count - 1}e}".split("e")
        nearest = int(mantissa.replace(".", ""))
        scale = int(exponent) - (count - 1)
        # The nearest digits, or one step either side where value's
        # interval is lopsided (a power of two): nothing else can fit.
        fits: List[Tuple[Fraction, int]] = []
        for digits in (nearest - 1, nearest, nearest + 1):
            candidate = digits * Fraction(10) ** scale
            if digits > 0 and _reads_back(candidate, value):
                fits.append((abs(candidate - exact), digits))
        if fits:
            digits = min(fits)[1]
            text = str(digits).rstrip("0")
            return text, scale + len(str(digits)) - 1
    raise AssertionError(f"no {_MAX_DIGITS} digits read back as {value!r}")


def json_number(value: float) -> str:
    """value, a float32 widened, as the tool writes it: the shortest text
    that reads back as the same float32, in plain or exponent form,
    whichever is shorter (plain on a tie); null if not finite."""
    if not math.isfinite(value):
        return "null"
    if value == 0:
        return "0"
    sign = "-" if value < 0 else ""
    digits, exponent = _shortest_digits(abs(value))
    fraction = digits[1:]
    scientific = (digits[0] + ("." + fraction if fraction else "") +
                  f"e{'-' if exponent < 0 else '+'}{abs(exponent):02d}")
    if exponent >= len(digits) - 1:
        plain = digits + "0" * (exponent - len(digits) + 1)
    elif exponent >= 0:
        plain = digits[:exponent + 1] + "." + digits[exponent + 1:]
    else:
        plain = "0." + "0" * (-exponent - 1) + digits
    return sign + (plain if len(plain) <= len(scientific) else scientific)


def result_text(mhz: float) -> str:
    return f"{mhz:.3f} MHz\n"


def json_report(mhz: float) -> str:
    """One measurement in the tool's JSON shape: its summary is the one
    result, with no spread."""
    number = json_number(mhz)
    return (f'{{"count": 1, "results_mhz": [{number}], '
            f'"median_mhz": {number}, "minimum_mhz": {number}, '
            f'"maximum_mhz": {number}, "spread_ppm": 0, '
            f'"interrupted": false}}\n')
