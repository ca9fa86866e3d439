"""The NuGet package the tree's nuget target builds: what it holds, its
metadata, that each native file is the very one the builds make, and that
two builds give the same bytes."""

import os
import re
import shutil
import zipfile
from xml.etree import ElementTree

import pytest

from velkarin_harness.binaries import pe_machine
from velkarin_harness.commands import run

pytestmark = pytest.mark.linux

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_entries(package):
    with zipfile.ZipFile(package) as archive:
        names = set(archive.namelist())
    assert names == {
        "_rels/.rels", "[Content_Types].xml", "Velkarin.nuspec",
        "package/services/metadata/core-properties/nuget.psmdcp",
        "README.md", "build/Velkarin.targets",
        "buildTransitive/Velkarin.targets",
        "lib/net40/Velkarin.Interop.dll", "lib/net40/Velkarin.Interop.xml",
        "lib/net8.0/Velkarin.Interop.dll", "lib/net8.0/Velkarin.Interop.xml",
        "lib/netstandard2.0/Velkarin.Interop.dll",
        "lib/netstandard2.0/Velkarin.Interop.xml",
        "runtimes/linux-x64/native/libVelkarin.so",
        "runtimes/win-x86/native/Velkarin.dll",
        "runtimes/win-x64/native/Velkarin.dll"}


def changelog_section(version):
    """CHANGELOG.md's text for a version, below its heading."""
    with open(os.path.join(SOURCE, "..", "..", "CHANGELOG.md"),
              encoding="utf-8") as file:
        text = file.read()
    section = re.search(rf"^## {re.escape(version)}[ \n].*?\n(.*?)(?=^## |\Z)",
                        text, re.M | re.S)
    assert section, f"CHANGELOG.md has no section for {version}"
    return section.group(1).strip()


def check_release_notes(notes, release):
    """Short, for .NET users: the version and whether it is a release, the
    section's opening, its items on .NET or NuGet and no other, and where
    the rest is."""
    section = changelog_section(release["version"])
    first = notes.splitlines()[0]
    assert first.startswith(f"Velkarin {release['nuget']}, "), first
    assert ("prerelease" in first) == release["prerelease"], first
    assert release["date"] in first
    assert section.split("\n### ")[0].strip() in notes
    items = re.findall(r"(?m)^- .*(?:\n  .*)*", section)
    dotnet = [item for item in items if re.search(r"NuGet|\.NET", item)]
    assert dotnet and len(dotnet) < len(items)
    for item in items:
        assert (item in notes) == (item in dotnet), item
    assert "CHANGELOG.md" in notes.splitlines()[-1]


def license_copyright():
    with open(os.path.join(SOURCE, "..", "..", "LICENSE"),
              encoding="utf-8") as file:
        return next(line.strip() for line in file
                    if line.startswith("Copyright "))


def test_metadata(build, package):
    with zipfile.ZipFile(package) as archive:
        nuspec = archive.read("Velkarin.nuspec").decode("utf-8-sig")
    metadata = ElementTree.fromstring(nuspec.encode("utf-8"))[0]
    fields = {element.tag.split("}")[1]: element.text for element in metadata}
    assert fields["copyright"] == license_copyright()
    check_release_notes(fields["releaseNotes"], build.release)
    assert "<id>Velkarin</id>" in nuspec
    assert f"<version>{build.release['nuget']}</version>" in nuspec
    assert '<license type="expression">MIT</license>' in nuspec
    assert "<readme>README.md</readme>" in nuspec
    # Nothing that names a host or a commit of ours.
    for element in ("repository", "projectUrl", "commit"):
        assert element not in nuspec
    groups = re.findall(r'<group targetFramework="([^"]+)"', nuspec)
    assert sorted(groups) == [".NETFramework4.0", ".NETStandard2.0", "net8.0"]


def test_files_are_the_builds_own(build, package):
    x86, x64 = build.nuget_windows_dlls
    expected = {
        "runtimes/linux-x64/native/libVelkarin.so":
            os.path.realpath(build.library),
        "runtimes/win-x86/native/Velkarin.dll": x86,
        "runtimes/win-x64/native/Velkarin.dll": x64,
        # The README for NuGet users, not the clone's.
        "README.md": os.path.join(SOURCE, "nuget", "README.md"),
        "build/Velkarin.targets": os.path.join(SOURCE, "nuget",
                                               "Velkarin.targets"),
        "buildTransitive/Velkarin.targets": os.path.join(
            SOURCE, "nuget", "Velkarin.targets"),
    }
    with zipfile.ZipFile(package) as archive:
        for entry, path in expected.items():
            with open(path, "rb") as file:
                assert archive.read(entry) == file.read(), entry
        assert pe_machine(archive.read(
            "runtimes/win-x86/native/Velkarin.dll")) == 0x014C
        assert pe_machine(archive.read(
            "runtimes/win-x64/native/Velkarin.dll")) == 0x8664


# Another compile of the assembly and another pack: about 10 s.
@pytest.mark.timeout(180)
def test_two_builds_give_the_same_bytes(build, package, tmp_path):
    first = shutil.copy(package, tmp_path / "first.nupkg")
    shutil.rmtree(os.path.join(build.dotnet_home, "build"))
    run(build.cmake, "--build", build.directory, "--target", "nuget",
        timeout=170)
    with open(first, "rb") as one, open(package, "rb") as two:
        assert one.read() == two.read()
