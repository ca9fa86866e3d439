"""The processor's clock rate, measured by the Velkarin library.

The library travels inside this package (libVelkarin.so.1 on Linux,
Velkarin.dll on Windows) and is loaded from this package's own folder by
its full path, never by a bare name, so neither the current directory nor
the loader's search path can put another file in its place. It is loaded
on the first call, not at import: importing never fails for want of it,
and the first call says what is wrong.

    >>> import velkarin
    >>> velkarin.proc_speed_calc()
    2445.412109375
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Callable, Optional

__all__ = ["LibraryError", "MissingExportError", "library_path",
           "proc_speed_calc"]

# The same loading code on every system but for this name.
_FILE_NAME = "Velkarin.dll" if sys.platform == "win32" else "libVelkarin.so.1"


class LibraryError(OSError):
    """The packaged library cannot be loaded. The message names the file
    and gives the loader's reason; `path` is the file."""

    def __init__(self, message: str, path: str) -> None:
        super().__init__(message)
        self.path = path


class MissingExportError(LibraryError):
    """The packaged library loaded but has no ProcSpeedCalc."""


def library_path() -> str:
    """The full path of the library this package loads."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        _FILE_NAME)


_lock = threading.Lock()
_function: Optional[Callable[[], float]] = None


def _load() -> Callable[[], float]:
    global _function
    with _lock:
        if _function is None:
            path = library_path()
            try:
                # cdecl on 32-bit Windows too; CDLL calls release the GIL,
                # so threads calling at once measure at once.
                library = ctypes.CDLL(path)
            except OSError as error:
                raise LibraryError(f"cannot load {path}: {error}",
                                   path) from error
            try:
                function = library.ProcSpeedCalc
            except AttributeError as error:
                raise MissingExportError(
                    f"no ProcSpeedCalc in {path}: {error}", path) from error
            # Without these ctypes would read the result as an int.
            function.restype = ctypes.c_float
            function.argtypes = []
            _function = function
        return _function


def proc_speed_calc() -> float:
    """Measure the processor's clock rate, in MHz.

    Counts the cycles of the processor's time-stamp counter while the
    operating system's high-resolution counter advances by one second's
    worth of ticks. The call keeps its thread busy for about a second; the
    GIL is released meanwhile, so other threads run, and several threads
    may call at once.

    Returns the library's single-precision result exactly, widened to a
    Python float. 0.0 means no figure: the system has no high-resolution
    counter, or (Linux) a read of it failed during the call. The figure is
    the counter's rate, which on processors with an invariant counter is
    close to the base clock whatever the turbo or power state.

    Raises LibraryError (an OSError) if the packaged library cannot be
    loaded, and MissingExportError if it has no ProcSpeedCalc; the load is
    tried again on the next call.
    """
    function = _function or _load()
    return function()
