"""python -m velkarin: one measurement, printed as the velkarin tool prints
it, with the tool's exit statuses."""

from __future__ import annotations

import argparse
import errno
import math
import os
import sys
from typing import List, Optional, TextIO

from . import LibraryError, MissingExportError, proc_speed_calc
from ._report import json_number, json_report, result_text

# The velkarin tool's statuses.
OK = 0
FAILED = 1  # writing the output failed
USAGE = 2
CANNOT_LOAD = 3
NO_EXPORT = 4
NO_COUNTER = 5  # 0.0, or no rate at all
INTERRUPTED = 130

STATUS_HELP = """\
exit status:
    0  the clock rate was printed
    1  writing the output failed
    2  a bad option
    3  the library cannot be loaded
    4  the library has no ProcSpeedCalc
    5  no figure: no high-resolution counter, or a read of it failed
  130  interrupted (Ctrl+C)"""


def fail(status: int, message: str) -> int:
    sys.stderr.write(f"velkarin: {message}\n")
    sys.stderr.flush()
    return status


def write(output: TextIO, text: str) -> int:
    try:
        output.write(text)
        output.flush()
    except OSError as error:
        # Nothing is left for the interpreter to try again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, output.fileno())
        os.close(devnull)
        return fail(FAILED, f"write error: {error.strerror}")
    return OK


def main(arguments: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="velkarin", usage="python -m velkarin [-h] [--json]",
        description="Measures this processor's clock rate through the "
        "Velkarin library in this package: the measurement takes about one "
        "second.",
        epilog=STATUS_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true",
                        help="print the figure as one JSON object")
    options = parser.parse_args(arguments)
    # Standard output closed at start: found before a second is spent
    # measuring for it.
    output = sys.stdout
    if output is None:
        return fail(FAILED, f"write error: {os.strerror(errno.EBADF)}")

    try:
        mhz = proc_speed_calc()
    except MissingExportError as error:
        return fail(NO_EXPORT, str(error))
    except LibraryError as error:
        return fail(CANNOT_LOAD, str(error))
    except KeyboardInterrupt:
        return INTERRUPTED
    if mhz == 0.0:
        return fail(NO_COUNTER, "no figure: no high-resolution counter on "
                    "this machine, or a read of it failed")
    if not (mhz > 0.0 and math.isfinite(mhz)):
        # Named as the tool names it: JSON has no word for NaN or infinity.
        if math.isnan(mhz):
            value = "NaN"
        elif math.isinf(mhz):
            value = "+infinity" if mhz > 0 else "-infinity"
        else:
            value = json_number(mhz)
        return fail(NO_COUNTER, f"ProcSpeedCalc returned {value}, "
                    "not a clock rate")
    return write(output,
                 json_report(mhz) if options.json else result_text(mhz))


if __name__ == "__main__":
    sys.exit(main())
