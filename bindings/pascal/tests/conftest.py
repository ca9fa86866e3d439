"""The Pascal sample host (VelkarinHost.pas) run as an application using
the unit runs: copied into a folder of its own, with the library where the
unit looks for it, under Wine in a Windows tree."""

import os
import shutil
from dataclasses import dataclass

import pytest

from velkarin_harness.commands import capture
from velkarin_harness.binaries import windows_path


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    # The file the unit loads, as its messages name it.
    library: str


@pytest.fixture(autouse=True)
def configured(build):
    """Every test here needs the tree's Pascal entries, which a Windows
    tree has, and a Linux one configured with VELKARIN_TEST_BINDINGS."""
    build.optional("pascal_host", "the Pascal tests are configured with "
                   "-DVELKARIN_TEST_BINDINGS=ON (always in a Windows tree)")


@pytest.fixture
def pascal(build, tmp_path):
    """pascal(library=None, folder="app", cwd=None, host=None, env={}):
    the sample host's run, copied into tmp_path/folder, with `library`
    where the unit looks for it: beside the host as Velkarin.dll on
    Windows, as libVelkarin.so.1 in a folder on LD_LIBRARY_PATH (and no
    other) on Linux. `host` is another build of the host (the other
    machine's)."""
    def run(library=None, folder="app", cwd=None, host=None, env=None):
        app = tmp_path / folder
        app.mkdir(parents=True)
        program = shutil.copy(host or build.pascal_host, app)
        environment = dict(os.environ, **(env or {}))
        if build.windows:
            dll = build.names["dll"]
            if library:
                shutil.copy(library, app / dll)
            loaded = windows_path(app / dll)
        else:
            libraries = tmp_path / f"{folder}-lib"
            libraries.mkdir()
            soname = build.names["soname"]
            if library:
                shutil.copy(library, libraries / soname)
            environment["LD_LIBRARY_PATH"] = str(libraries)
            loaded = soname
        process = capture(*build.command(program), env=environment,
                          cwd=cwd or app, timeout=120, encoding="utf-8")
        return Run(process.returncode, process.stdout, process.stderr,
                   loaded)
    return run
