"""What the .NET binding's suites share: the .NET SDK with NuGet's folders
inside the build tree, the package the tree's nuget target builds, and
copies of the test projects outside the source tree, each restoring the
package from the tree's packages/ folder."""

import os
import shutil

import pytest

from velkarin_harness.commands import run
from velkarin_harness.markdown import fenced_blocks

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(HERE), "README.md")
# The folder the README's NuGet.config names, as a reader's would be.
README_FOLDER = "/home/me/velkarin/build/release/packages"


@pytest.fixture(autouse=True)
def configured(build):
    """Every test here needs the tree's .NET entries, which a tree has
    where it was configured with VELKARIN_TEST_BINDINGS."""
    build.optional("dotnet_home", "the .NET binding's tests are configured "
                   "with -DVELKARIN_TEST_BINDINGS=ON")


@pytest.fixture(scope="session")
def dotnet_env(build):
    """The environment every dotnet command runs in: no telemetry or
    banner, and NuGet's packages and caches in the build tree."""
    home = build.dotnet_home
    return dict(os.environ,
                DOTNET_CLI_TELEMETRY_OPTOUT="1", DOTNET_NOLOGO="1",
                DOTNET_SKIP_FIRST_TIME_EXPERIENCE="1",
                NUGET_PACKAGES=os.path.join(home, "packages"),
                NUGET_HTTP_CACHE_PATH=os.path.join(home, "http-cache"),
                NUGET_PLUGINS_CACHE_PATH=os.path.join(home, "plugins-cache"))


@pytest.fixture(scope="session")
def dotnet(require):
    return require("dotnet", "the .NET SDK, for the NuGet package's tests")


@pytest.fixture(scope="session")
def package(build, dotnet, dotnet_env):
    """The .nupkg, built by the tree's nuget target (CTest builds it first,
    velkarin_dotnet.build_package; here it is up to date, or built for a
    run by hand). NuGet keeps the first copy of a version it extracts: the
    tree's copy of ours goes, so that every restore takes the package just
    built."""
    run(build.cmake, "--build", build.directory, "--target", "nuget",
        timeout=240)
    shutil.rmtree(os.path.join(dotnet_env["NUGET_PACKAGES"], "velkarin"),
                  ignore_errors=True)
    return build.nupkg


@pytest.fixture(scope="session")
def project(build, package, tmp_path_factory):
    """project(name): a copy of tests/<name> in a folder of its own, with
    the README's NuGet.config, naming the tree's packages/ folder, which
    adds it to the machine's own sources."""
    config = next(block.text for block in fenced_blocks(README)
                  if block.language == "xml" and "<packageSources>" in block.text)
    assert README_FOLDER in config

    def copy(name):
        target = tmp_path_factory.mktemp(name) / name
        shutil.copytree(os.path.join(HERE, name), target)
        (target / "NuGet.config").write_text(config.replace(
            README_FOLDER, os.path.dirname(package)), encoding="utf-8")
        return target
    return copy


@pytest.fixture(scope="session")
def dotnet_command(build, dotnet, dotnet_env):
    """dotnet_command(*arguments, cwd=, env=, check=): a dotnet command with
    the package's version, its output (or the finished process)."""
    def command(*arguments, cwd, env=None, check=True, timeout=240):
        key = os.path.join(build.source, "bindings", "dotnet", "Velkarin.snk")
        return run(dotnet, *arguments, f"-p:VelkarinVersion={build.release['nuget']}",
                   f"-p:VelkarinKeyFile={key}",
                   cwd=cwd, env=dict(dotnet_env, **(env or {})), check=check,
                   timeout=timeout)
    return command


@pytest.fixture
def planted(build, tmp_path):
    """A current folder holding the scripted stand-in under every name a
    loader might try there, answering 4242, and libtool archives that
    point at another copy of it: what a test must never see loaded."""
    soname, link = build.names["soname"], build.names["link"]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    shutil.copy(build.scripted, elsewhere / soname)
    current = tmp_path / "current"
    current.mkdir()
    for name in (soname, link, "Velkarin.so", "Velkarin", "libVelkarin",
                 "Velkarin.dll"):
        shutil.copy(build.scripted, current / name)
    for name in (f"{soname}.la", f"{link}.la", "Velkarin.la",
                 "libVelkarin.la"):
        (current / name).write_text(
            "# libVelkarin.la - a libtool library file\n"
            f"dlname='{soname}'\n"
            f"library_names='{soname} {link}'\n"
            f"libdir='{elsewhere}'\n", encoding="ascii")
    return current


@pytest.fixture(scope="session")
def planted_figure():
    """What the planted copies answer, as VELKARIN_SCRIPTED_MHZ."""
    return "4242"


@pytest.fixture(scope="session")
def windows_publish(project, dotnet_command):
    """windows_publish(rid): the folder of a self-contained publish of the
    consumer for win-x86 or win-x64, made once a session. Its first run
    restores .NET's runtime pack for the RID into the tree's NuGet folder."""
    published = {}

    def publish(rid):
        if rid not in published:
            consumer = project("consumer")
            out = consumer / "out" / rid
            dotnet_command("publish", "-r", rid, "--self-contained", "-o",
                           str(out), cwd=consumer, timeout=280)
            published[rid] = out
        return published[rid]
    return publish
