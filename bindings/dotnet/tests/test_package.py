"""The NuGet package the tree's nuget target builds: what it holds, its
metadata, that each native file is the very one the builds make, and that
two builds give the same bytes."""

import os
import re
import shutil
import struct
import zipfile
from xml.etree import ElementTree

import pytest

from velkarin_harness.binaries import pe_machine
from velkarin_harness.commands import run

pytestmark = pytest.mark.linux

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NUSPEC = "{http://schemas.microsoft.com/packaging/2012/06/nuspec.xsd}"


def test_entries(package):
    with zipfile.ZipFile(package) as archive:
        names = set(archive.namelist())
    assert names == {
        "_rels/.rels", "[Content_Types].xml", "Velkarin.nuspec",
        "package/services/metadata/core-properties/nuget.psmdcp",
        "README.md", "icon.png", "build/Velkarin.targets",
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
    assert "<icon>icon.png</icon>" in nuspec
    # The commit packed, and the links this tree's cache gives, if any.
    repository = {"type": "git"}
    if os.path.exists(os.path.join(build.source, ".git")):
        repository["commit"] = run("git", "-C", build.source, "rev-parse",
                                   "HEAD").strip()
    if build.nuget_repository_url:
        repository["url"] = build.nuget_repository_url
    assert metadata.find(f"{NUSPEC}repository").attrib == repository
    assert fields.get("projectUrl") == (build.nuget_project_url or None)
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
        "icon.png": build.nuget_icon,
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


def test_the_icon_is_a_small_png(package):
    with zipfile.ZipFile(package) as archive:
        icon = archive.read("icon.png")
    # The signature, then IHDR: 128 by 128, 8-bit RGBA; NuGet takes up to 1 MB.
    assert icon[:8] == b"\x89PNG\r\n\x1a\n"
    assert icon[12:16] == b"IHDR"
    assert struct.unpack(">IIBB", icon[16:26]) == (128, 128, 8, 6)
    assert len(icon) < 4096


# A pack of the assembly alone with the links set, as a tree configured
# with them passes them: about 10 s.
@pytest.mark.timeout(180)
def test_the_page_links_are_the_ones_given(build, package, dotnet,
                                           dotnet_env, tmp_path):
    x86, x64 = build.nuget_windows_dlls
    notes = tmp_path / "notes.md"
    notes.write_text("Notes.\n", encoding="utf-8")
    # Links to this machine's folders: no host is named.
    repository = "file:///srv/git/velkarin.git"
    project = "file:///srv/www/velkarin/"
    run(dotnet, "pack", os.path.join(SOURCE, "Velkarin.csproj"),
        "--configuration", "Release", "--output", str(tmp_path),
        f"-p:VelkarinBuildDir={tmp_path / 'build'}", "-p:Copyright=C",
        f"-p:VelkarinReleaseNotesFile={notes}",
        f"-p:VelkarinIconFile={build.nuget_icon}",
        f"-p:VelkarinLinuxX64Library={os.path.realpath(build.library)}",
        f"-p:VelkarinWindowsX86Library={x86}",
        f"-p:VelkarinWindowsX64Library={x64}",
        f"-p:VelkarinRepositoryUrl={repository}",
        f"-p:VelkarinProjectUrl={project}", "-p:RepositoryCommit=0",
        env=dotnet_env, timeout=170)
    packed, = tmp_path.glob("*.nupkg")
    with zipfile.ZipFile(packed) as archive:
        metadata = ElementTree.fromstring(archive.read("Velkarin.nuspec"))[0]
    assert metadata.find(f"{NUSPEC}repository").attrib == {
        "type": "git", "url": repository, "commit": "0"}
    assert metadata.find(f"{NUSPEC}projectUrl").text == project
