"""The tool as its tests run it: a process of the build tree (under Wine
for a Windows tree), its output and its status, over the real library or
the stand-ins."""

import os
import re
import shutil
import subprocess

import pytest

from velkarin_harness import commands
from velkarin_harness.binaries import windows_path

# What Wine and run-under-wine may add to a program's standard error: the
# tests read the tool's own lines.
WINE_LINE = re.compile(r"^(?:[0-9a-f]{4}:(?:fixme|err|warn|trace):|wine: |"
                       r"wineserver: |run-under-wine: )")


class Tool:
    """The tree's velkarin, or a copy of it (`program`), run as a user
    runs it. Output is text, with Windows' line ends read as "\\n"."""

    def __init__(self, build):
        self.build = build
        self.path = build.tool
        self.windows = build.windows
        self._help = None

    def run(self, *arguments, env=None, cwd=None, program=None,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **keywords):
        """The finished run, whatever its status."""
        return commands.run(*self.build.command(program or self.path,
                                                *arguments),
                            check=False, stdout=stdout, stderr=stderr,
                            encoding="utf-8", errors="replace", env=env,
                            cwd=cwd, timeout=120, **keywords)

    def scripted(self, results, *arguments, env=None, **keywords):
        """A run over the scripted stand-in, whose calls return `results`
        ("2400,2500": 2400, then 2500, then 2400 again) at once."""
        return self.run("--library", self.build.scripted, *arguments,
                        env=self.scripted_env(results, **(env or {})),
                        **keywords)

    def copy(self, folder, beside=()):
        """The tool copied into `folder`, with the files `beside` it."""
        os.makedirs(folder, exist_ok=True)
        for path in beside:
            shutil.copy(path, folder)
        return shutil.copy(self.path, folder)

    def alone(self, folder, *arguments, beside=(), env=None, cwd=None):
        """The tool copied into a folder of its own, with the files
        `beside`, run without the loader's path."""
        program = self.copy(folder, beside)
        env = dict(env or os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        return self.run(*arguments, env=env, cwd=cwd, program=program)

    def stderr(self, process):
        """The tool's standard error, without what Wine added to it."""
        if not self.windows:
            return process.stderr
        return "".join(line for line in
                       process.stderr.splitlines(keepends=True)
                       if not WINE_LINE.match(line))

    def errors(self, process):
        """The lines of the tool's standard error, without Wine's."""
        return self.stderr(process).splitlines()

    def help(self):
        """What --help prints, read once."""
        if self._help is None:
            process = self.run("--help")
            assert process.returncode == 0, process.stderr
            self._help = process.stdout
        return self._help

    def library_path(self, path):
        """A file's path as the tool names it: on Linux the folder made
        canonical and the file's own name kept; under Wine on drive Z:."""
        if self.windows:
            return self.windows_path(path)
        return os.path.join(os.path.realpath(os.path.dirname(path)),
                            os.path.basename(path))

    @property
    def module(self):
        """The file the tool loads when no --library is given."""
        names = self.build.names
        return names["dll"] if self.windows else names["soname"]

    windows_path = staticmethod(windows_path)

    @staticmethod
    def scripted_env(results, **settings):
        """The environment that has the scripted stand-in return
        `results`, with its other settings."""
        return dict(os.environ, VELKARIN_SCRIPTED_MHZ=results, **settings)


@pytest.fixture(scope="session")
def tool(build):
    return Tool(build)


@pytest.fixture
def folder(tmp_path):
    """A scratch folder by its canonical path, as the tool reports it."""
    return os.path.realpath(tmp_path)
