"""Wine as the suites run Windows programs under it: the prefix, the
settings (WINEDEBUG, the DLL overrides) and its server, started and ended.

The settings are cmake/wine-settings, which cmake/run-under-wine (a Windows
tree's emulator, behind Build.command) sources too, so that a program run
here and one run by CTest see the same Wine. run-under-wine makes a prefix
on first use and starts its server away from the caller's pipes; a suite
that runs `wine` itself starts the prefix through it first."""

import os
import re

from velkarin_harness.commands import capture, run

_SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__),
                                       os.pardir, os.pardir, os.pardir))
STARTER = os.path.join(_SOURCE, "cmake", "run-under-wine")
SETTINGS_FILE = os.path.join(_SOURCE, "cmake", "wine-settings")

# .NET 10 under Wine needs Wine's own mscoree, which the settings disable:
# without it, Wine's loader cannot map the runtime's IL-only assemblies
# ("Could not load file or assembly '...\\System.Runtime.dll'. Module not
# found."). Gecko stays off, and a crash starts no debugger, which would
# wait for a window nobody sees.
DOTNET_OVERRIDES = "mshtml=;winedbg.exe=d"


def settings():
    """cmake/wine-settings as a dict: its NAME=value lines."""
    found = {}
    with open(SETTINGS_FILE, encoding="utf-8") as file:
        for line in file:
            match = re.match(r"^([A-Z_]+)=(.*)$", line.rstrip("\n"))
            if match:
                found[match.group(1)] = match.group(2)
    return found


class Prefix:
    """A Wine prefix of ours (a folder, made on first use) and the DLL
    overrides its programs run with: the settings' own unless `overrides`
    says otherwise."""

    def __init__(self, path, overrides=None, starter=STARTER):
        self.path = os.path.abspath(path)
        self.overrides = overrides
        self.starter = starter

    def environment(self, base=None):
        """The environment a program runs in under this prefix."""
        env = dict(os.environ if base is None else base, **settings(),
                   WINEPREFIX=self.path)
        if self.overrides is not None:
            env["WINEDLLOVERRIDES"] = self.overrides
        return env

    def command(self, program, *arguments):
        """The command line that runs a program through run-under-wine."""
        return [self.starter, self.path, str(program), *arguments]

    def start(self):
        """The prefix made if it is not yet, and its server and Wine's own
        background processes started, away from any test's pipes (about
        20 s the first time, under a second after)."""
        run(*self.command("cmd", "/c", "rem"), timeout=150)

    def run(self, program, *arguments, env=None, **keywords):
        """The finished run of a program under `wine` itself (not through
        run-under-wine, which gathers its output in a file first), with its
        output apart; the prefix started first."""
        self.start()
        keywords.setdefault("timeout", 90)
        return capture("wine", str(program), *arguments,
                       env=self.environment(env), **keywords)

    def stop(self):
        """The prefix's server ended, with what it still runs: the server
        lingers after its last program for the next one."""
        if os.path.isdir(self.path):
            capture("wineserver", "-k", timeout=30,
                    env=self.environment())


def of_tree(build):
    """The prefix the tree's emulator (run-under-wine, which CMake names
    with the prefix) runs its programs in, or None where it has another
    emulator or none."""
    emulator = build.entries.get("emulator", [])
    if len(emulator) != 2 or os.path.basename(emulator[0]) != "run-under-wine":
        return None
    return Prefix(emulator[1], starter=emulator[0])
