"""python -m velkarin: one measurement, printed."""

from __future__ import annotations

import argparse
import errno
import json
import math
import os
import sys
from typing import List, NoReturn, Optional, TextIO

from . import LibraryError, MissingExportError, __version__, proc_speed_calc
# The project's statuses, the same number for the same failure as the
# velkarin tool's (docs/tool.md).
from ._statuses import (CANNOT_LOAD, FAILED, INTERRUPTED, NO_EXPORT,
                        NO_FIGURE, OK, USAGE)

PROG = "python -m velkarin"


def fail(message: str, status: int) -> int:
    sys.stderr.write(f"{PROG}: {message}\n")
    sys.stderr.flush()
    return status


class Parser(argparse.ArgumentParser):
    """argparse with the project's usage status, rather than its own 2."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


def write(output: TextIO, text: str) -> int:
    try:
        output.write(text)
        output.flush()
    except OSError as error:
        # Nothing is left for the interpreter to try again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, output.fileno())
        os.close(devnull)
        return fail(f"cannot write the figure: {error.strerror}", FAILED)
    return OK


def measure(as_json: bool) -> int:
    # Standard output closed at start: found before a second is spent
    # measuring for it.
    output = sys.stdout
    if output is None:
        return fail("cannot write the figure: "
                    f"{os.strerror(errno.EBADF)}", FAILED)
    try:
        mhz = proc_speed_calc()
    except MissingExportError as error:
        return fail(str(error), NO_EXPORT)
    except LibraryError as error:
        return fail(str(error), CANNOT_LOAD)
    if mhz == 0.0:
        return fail("no figure: no high-resolution counter, or a read of "
                    "it failed", NO_FIGURE)
    if not (mhz > 0.0 and math.isfinite(mhz)):
        return fail(f"no figure: ProcSpeedCalc returned {mhz!r}, not a "
                    "clock rate", NO_FIGURE)
    # json.dumps writes the shortest text that reads back as the same
    # double: the library's float32 exactly.
    text = json.dumps({"mhz": mhz}) if as_json else f"{mhz:.3f} MHz"
    return write(output, text + "\n")


def main(arguments: Optional[List[str]] = None) -> int:
    parser = Parser(
        prog=PROG,
        description="Prints this processor's clock rate, measured by the "
        "Velkarin library in this package, in MHz: the measurement takes "
        "about one second.",
        epilog=f"Exit status: {OK} the figure was printed, {FAILED} it "
        f"could not be written, {USAGE} a bad option, {CANNOT_LOAD} the "
        f"library cannot be loaded, {NO_EXPORT} it has no ProcSpeedCalc, "
        f"{NO_FIGURE} no figure (the message says why), {INTERRUPTED} "
        "interrupted.")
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
