"""python -m velkarin: one measurement, printed."""

from __future__ import annotations

import argparse
import errno
import json
import math
import os
import sys
from typing import List, Optional, TextIO

from . import LibraryError, __version__, proc_speed_calc

PROG = "python -m velkarin"
FAILED = 1
INTERRUPTED = 130


def fail(message: str) -> int:
    sys.stderr.write(f"{PROG}: {message}\n")
    sys.stderr.flush()
    return FAILED


def write(output: TextIO, text: str) -> int:
    try:
        output.write(text)
        output.flush()
    except OSError as error:
        # Nothing is left for the interpreter to try again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, output.fileno())
        os.close(devnull)
        return fail(f"cannot write the figure: {error.strerror}")
    return 0


def measure(as_json: bool) -> int:
    # Standard output closed at start: found before a second is spent
    # measuring for it.
    output = sys.stdout
    if output is None:
        return fail("cannot write the figure: "
                    f"{os.strerror(errno.EBADF)}")
    try:
        mhz = proc_speed_calc()
    except LibraryError as error:
        return fail(str(error))
    if mhz == 0.0:
        return fail("no figure: no high-resolution counter, or a read of "
                    "it failed")
    if not (mhz > 0.0 and math.isfinite(mhz)):
        return fail(f"no figure: ProcSpeedCalc returned {mhz!r}, not a "
                    "clock rate")
    # json.dumps writes the shortest text that reads back as the same
    # double: the library's float32 exactly.
    text = json.dumps({"mhz": mhz}) if as_json else f"{mhz:.3f} MHz"
    return write(output, text + "\n")


def main(arguments: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Prints this processor's clock rate, measured by the "
        "Velkarin library in this package, in MHz: the measurement takes "
        "about one second.",
        epilog="Exit status: 0 the figure was printed, 1 no figure (the "
        "message says why), 2 a bad option, 130 interrupted.")
    parser.add_argument("--json", action="store_true",
                        help='print {"mhz": <the exact figure>}')
    parser.add_argument("--version", action="version",
                        version=f"velkarin {__version__}")
    options = parser.parse_args(arguments)
    try:
        return measure(options.json)
    except KeyboardInterrupt:
        return INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
