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

import _ctypes
import ctypes
import errno
import os
import struct
import sys
import sysconfig
import threading
from typing import Callable, Optional

from ._version import __version__

__all__ = ["LibraryError", "MissingExportError", "__version__",
           "library_path", "proc_speed_calc"]

# The same loading code on every system but for this name.
_FILE_NAME = "Velkarin.dll" if sys.platform == "win32" else "libVelkarin.so.1"


class LibraryError(OSError):
    """The packaged library cannot be loaded. As for any OSError, `filename`
    is the file, `strerror` the loader's reason and `errno` its number
    (ENOENT: no such file; ENOEXEC: a file the loader cannot use; on Windows
    also `winerror`); `path` is `filename`. The message names the file
    once."""

    _what = "cannot load"

    def __init__(self, errno: Optional[int], strerror: str, filename: str,
                 winerror: Optional[int] = None) -> None:
        # OSError's own arguments, so that it pickles (its __reduce__ gives
        # back errno, strerror and filename) and reads as any OSError does.
        if winerror is None:
            super().__init__(errno, strerror, filename)
        else:
            super().__init__(errno, strerror, filename, winerror)

    @property
    def path(self) -> str:
        return str(self.filename)

    def __str__(self) -> str:
        return f"{self._what} {self.filename}: {self.strerror}"


class MissingExportError(LibraryError):
    """The packaged library loaded but has no ProcSpeedCalc; `errno` is
    None, as the loader has no number for it."""

    _what = "no ProcSpeedCalc in"


# Made absolute at import: a relative __file__ (a relative entry on
# sys.path) would otherwise follow a later change of the current folder.
_PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))


def library_path() -> str:
    """The full path of the library this package loads."""
    return os.path.join(_PACKAGE_FOLDER, _FILE_NAME)


# IMAGE_FILE_HEADER.Machine, as people know them.
_MACHINES = {0x014C: "32-bit (x86)", 0x8664: "64-bit (x86-64)",
             0x01C4: "32-bit (ARM)", 0xAA64: "64-bit (ARM64)"}
_PLATFORM_MACHINES = {"win32": 0x014C, "win-amd64": 0x8664,
                      "win-arm32": 0x01C4, "win-arm64": 0xAA64}
_IMAGE_FILE_DLL = 0x2000
_ERROR_BAD_EXE_FORMAT = 193


def _interpreter_machine() -> int:
    """The machine type of this Python's own build, whose process can load
    DLLs of that type only."""
    machine = _PLATFORM_MACHINES.get(sysconfig.get_platform())
    if machine is None:
        machine = 0x8664 if struct.calcsize("P") == 8 else 0x014C
    return machine


def _described(machine: int, kind: str) -> str:
    name = _MACHINES.get(machine)
    if name is not None:
        return f"a {name} {kind}"
    return f"a {kind} of machine type 0x{machine:04X}"


def _wrong_machine(image: bytes, interpreter: int) -> Optional[str]:
    """Why a process of the machine type `interpreter` cannot load the PE
    file that starts with `image`, if its machine type is another: the
    reason Windows' own "not a valid Win32 application" hides. None for
    a file of the same machine type, and for what is no PE file at all,
    which the loader then names itself."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        return None
    (offset,) = struct.unpack_from("<I", image, 0x3C)
    if image[offset:offset + 4] != b"PE\0\0" or len(image) < offset + 24:
        return None
    (machine,) = struct.unpack_from("<H", image, offset + 4)
    (characteristics,) = struct.unpack_from("<H", image, offset + 22)
    if machine == interpreter:
        return None
    kind = "DLL" if characteristics & _IMAGE_FILE_DLL else "program"
    python = _MACHINES.get(interpreter) or \
        f"of machine type 0x{interpreter:04X}"
    return (f"it is {_described(machine, kind)}, and this Python is "
            f"{python}: a process loads only DLLs of its own machine type "
            f"(error {_ERROR_BAD_EXE_FORMAT})")


def _machine_error(path: str, image: bytes,
                   interpreter: int) -> Optional[LibraryError]:
    """The error to raise instead of loading the DLL at path, which starts
    with image, into a process of the machine type interpreter."""
    reason = _wrong_machine(image, interpreter)
    if reason is None:
        return None
    return LibraryError(errno.ENOEXEC, reason, path, _ERROR_BAD_EXE_FORMAT)


def _reason(error: BaseException, path: str) -> str:
    """The loader's reason, without the file's name where it starts with
    it: the error names the file once itself."""
    text = getattr(error, "strerror", None) or str(error)
    if text.startswith(f"{path}: "):
        text = text[len(path) + 2:]
    # Windows' text for error 193 keeps its "%1" unfilled.
    return text.replace("%1", "it")


def _errno_of(error: OSError, path: str) -> int:
    """The error's number: the one Python gives (Windows), else the one
    opening the file gives (ENOENT, EACCES), else ENOEXEC: the file is
    there but the loader cannot use it. dlopen gives none itself."""
    if error.errno is not None:
        return error.errno
    try:
        with open(path, "rb"):
            pass
    except OSError as opening:
        if opening.errno is not None:
            return opening.errno
    return errno.ENOEXEC


# Unloads a library that loaded but is of no use, so that the next call
# loads the file afresh: dlopen of a path that is still loaded gives back
# the old library whatever is at the path now.
_unload: Callable[[int], None] = getattr(
    _ctypes, "FreeLibrary" if sys.platform == "win32" else "dlclose")

_lock = threading.Lock()
_function: Optional[Callable[[], float]] = None


def _open(path: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        try:
            with open(path, "rb") as file:
                image = file.read(65536)
        except OSError as error:
            raise LibraryError(error.errno, error.strerror, path,
                               getattr(error, "winerror", None)) from error
        wrong = _machine_error(path, image, _interpreter_machine())
        if wrong is not None:
            raise wrong
    try:
        # cdecl on 32-bit Windows too; CDLL calls release the GIL, so
        # threads calling at once measure at once.
        return ctypes.CDLL(path)
    except OSError as error:
        raise LibraryError(_errno_of(error, path), _reason(error, path),
                           path, getattr(error, "winerror", None)) from error


def _load() -> Callable[[], float]:
    global _function
    with _lock:
        if _function is None:
            path = library_path()
            library = _open(path)
            try:
                function = library.ProcSpeedCalc
            except AttributeError as error:
                _unload(library._handle)
                raise MissingExportError(None, _reason(error, path),
                                         path) from error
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
    loaded, and MissingExportError if it has no ProcSpeedCalc. Either way
    nothing stays loaded, and the next call loads the file again.
    """
    function = _function or _load()
    return function()
