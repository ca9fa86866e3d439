"""Builds the velkarin wheel from a copy of this folder, with the library
copied into the package, and leaves it in the output folder. Run by the
CMake target 'wheel' with Debian's Python, whose setuptools, wheel and pip
build it offline:

  build_wheel.py --version V --statuses JSON --library FILE --license FILE
                 --stage DIR --output DIR

Prints the wheel's path. The version, the project's, is written into the
copy as velkarin/_version.py, and the exit statuses of python -m velkarin,
a JSON object of names and numbers read from the project's one table of
them (host/ExitStatus.h), as velkarin/_statuses.py. Nothing is written
into this folder: setuptools' egg-info and build folders are made in the
copy. The wheel's files carry SOURCE_DATE_EPOCH as their time if it is
set, and DEFAULT_EPOCH if not, so two builds of the same files give the
same bytes.
"""

import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# 2026-01-01 00:00:00 UTC
DEFAULT_EPOCH = 1767225600
SOURCES = ["pyproject.toml", "setup.py", "README.md", "src"]
LIBRARY_NAMES = {".dll": "Velkarin.dll"}  # and libVelkarin.so.1 otherwise
VERSION_FILE = '''"""The project's version, written when the wheel is built."""

__version__ = "{version}"
'''
STATUSES_FILE = '''"""The exit statuses of python -m velkarin: the numbers of the project's
table of them (host/ExitStatus.h), written when the wheel is built."""

'''


def missing_modules():
    return [module for module in ("setuptools", "wheel", "pip")
            if importlib.util.find_spec(module) is None]


def main():
    parser = argparse.ArgumentParser(prog="build_wheel.py")
    parser.add_argument("--version", required=True)
    parser.add_argument("--statuses", required=True, type=json.loads)
    parser.add_argument("--library", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--output", required=True)
    options = parser.parse_args()

    missing = missing_modules()
    if missing:
        sys.exit(f"build_wheel.py: {sys.executable} has no "
                 f"{', '.join(missing)}: install python3-setuptools, "
                 "python3-wheel and python3-pip (scripts/setup-debian)")

    # A fresh copy each time: nothing left over from an earlier build (an
    # old library, stale egg-info) can get into the wheel.
    shutil.rmtree(options.stage, ignore_errors=True)
    os.makedirs(options.stage)
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    for name in SOURCES:
        source, target = os.path.join(HERE, name), os.path.join(options.stage,
                                                                 name)
        if os.path.isdir(source):
            shutil.copytree(source, target, ignore=ignore,
                            copy_function=shutil.copyfile)
        else:
            shutil.copyfile(source, target)
    shutil.copyfile(options.license, os.path.join(options.stage, "LICENSE"))
    extension = os.path.splitext(options.library)[1].lower()
    library = os.path.join(options.stage, "src", "velkarin",
                           LIBRARY_NAMES.get(extension, "libVelkarin.so.1"))
    shutil.copyfile(options.library, library)
    with open(os.path.join(options.stage, "src", "velkarin", "_version.py"),
              "w", encoding="utf-8") as file:
        file.write(VERSION_FILE.format(version=options.version))
    with open(os.path.join(options.stage, "src", "velkarin", "_statuses.py"),
              "w", encoding="utf-8") as file:
        file.write(STATUSES_FILE + "".join(
            f"{name.upper()} = {number}\n"
            for name, number in options.statuses.items()))
    # The same mode whatever the umask: it goes into the wheel.
    for directory, _, files in os.walk(options.stage):
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)

    built = os.path.join(options.stage, "wheelhouse")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    env.setdefault("SOURCE_DATE_EPOCH", str(DEFAULT_EPOCH))
    env.pop("PIP_REQUIRE_VIRTUALENV", None)
    process = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps",
         "--no-build-isolation", "--no-cache-dir", "--wheel-dir", built,
         options.stage],
        cwd=options.stage, env=env, check=False)
    if process.returncode != 0:
        sys.exit(f"build_wheel.py: pip wheel failed with status "
                 f"{process.returncode}")
    wheels = os.listdir(built)
    if len(wheels) != 1 or not wheels[0].endswith(".whl"):
        sys.exit(f"build_wheel.py: expected one wheel, pip made {wheels}")
    os.makedirs(options.output, exist_ok=True)
    wheel = os.path.join(options.output, wheels[0])
    shutil.copyfile(os.path.join(built, wheels[0]), wheel)
    print(wheel)


if __name__ == "__main__":
    main()
