"""What the Python package's suites share: the wheel that the CMake target
'wheel' leaves in packages/, unpacked or installed by pip into a fresh
virtual environment."""

import importlib.util
import os
import shutil
import sys
import zipfile

import pytest

from velkarin_harness.commands import capture, run


@pytest.fixture(autouse=True)
def configured(build):
    """Every test here needs the tree's wheel entries, which a tree has
    where Debian's python3 was found to build the wheel with."""
    build.optional("wheel_python", "the wheel is built where Debian's "
                   "python3 is found (VELKARIN_PYTHON)")


@pytest.fixture(scope="session")
def wheel(build):
    """The wheel's path."""
    path = os.path.join(build.packages, f"velkarin-{build.release['python']}-py3-none-"
                        f"{build.wheel_platform}.whl")
    if not os.path.exists(path):
        pytest.fail(f"{path} not built: cmake --build {build.directory} "
                    "--target wheel (ctest runs velkarin_python.build_wheel "
                    "first)")
    return path


@pytest.fixture(scope="session")
def library_name(build):
    return build.names["dll"] if build.windows else build.names["soname"]


@pytest.fixture(scope="session")
def unpacked(wheel, tmp_path_factory):
    """The wheel's files, unpacked into a folder of their own."""
    folder = tmp_path_factory.mktemp("unpacked")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(folder)
    return folder


@pytest.fixture(scope="session")
def package(unpacked):
    """The wheel's velkarin package imported into this process, whatever
    the system it is for: its pure functions, never its library."""
    folder = unpacked / "velkarin"
    found = importlib.util.spec_from_file_location(
        "velkarin", folder / "__init__.py",
        submodule_search_locations=[str(folder)])
    module = importlib.util.module_from_spec(found)
    sys.modules["velkarin"] = module
    found.loader.exec_module(module)
    yield module
    del sys.modules["velkarin"]


class Installed:
    """A fresh virtual environment with the wheel installed by pip, no
    index; commands run from an empty folder outside the source tree."""

    def __init__(self, build, wheel, scratch):
        self.build = build
        self.scratch = scratch
        venv = scratch / "venv"
        run(build.wheel_python, "-m", "venv", str(venv))
        self.python = str(venv / "bin" / "python")
        run(self.python, "-m", "pip", "install", "--no-index", "--quiet",
            "--disable-pip-version-check", wheel)
        self.folder = scratch / "empty"
        self.folder.mkdir()
        self.installed = os.path.dirname(self.python_of(
            "import velkarin; print(velkarin.library_path())").strip())
        self.copies = 0

    def python_of(self, code, package=None, env=None, **keywords):
        """The output of Python code run by the environment's interpreter,
        with the installed package or a copy of it (package_copy)."""
        return run(self.python, "-c", code, cwd=self.folder,
                   env=self.environment(package, env), **keywords)

    @staticmethod
    def environment(package=None, env=None):
        env = dict(env or os.environ)
        env.pop("PYTHONPATH", None)
        if package:
            env["PYTHONPATH"] = str(package)
        return env

    def command(self, *arguments, package=None, env=None, cwd=None,
                **keywords):
        """python -m velkarin, from the installed package or from a copy of
        it in package (a folder put first on the module path)."""
        return capture(self.python, "-m", "velkarin", *arguments,
                       env=self.environment(package, env),
                       cwd=cwd or self.folder, timeout=60, **keywords)

    def package_copy(self, library):
        """A copy of the installed package in a new folder, its library
        replaced by the file library, by bytes, or (None) by nothing: the
        folder to put on the module path, and the library's path."""
        self.copies += 1
        folder = self.scratch / f"copy{self.copies}"
        package = folder / "velkarin"
        shutil.copytree(self.installed, package,
                        ignore=shutil.ignore_patterns("__pycache__"))
        path = package / "libVelkarin.so.1"
        path.unlink()
        if isinstance(library, bytes):
            path.write_bytes(library)
        elif library is not None:
            shutil.copyfile(library, path)
        return folder, str(path)

    @staticmethod
    def plant(folder, library):
        """library as libVelkarin.so.1 in folder; an environment with that
        folder and the current directory on the loader's path."""
        shutil.copyfile(library, os.path.join(folder, "libVelkarin.so.1"))
        return dict(os.environ, LD_LIBRARY_PATH=f".:{folder}")


@pytest.fixture(scope="session")
def installed(build, wheel, tmp_path_factory):
    if build.windows:
        pytest.skip("the Windows wheels are read, not installed")
    return Installed(build, wheel, tmp_path_factory.mktemp("installed"))
