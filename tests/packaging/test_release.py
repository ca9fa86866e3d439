"""The packages' version and the release's folder: CHANGELOG.md's first
heading against the build's version, the prerelease rule over a table of
headings (cmake/version.cmake run as a script), the names of what a
release holds in this tree's manifest, and the folder's check and its
SHA256SUMS over stand-in files (cmake/release-files.cmake). The whole
release, `cmake --workflow --preset release`, takes minutes and is run by
hand before a release (CONTRIBUTING.md, "Releasing")."""

import hashlib
import json
import os
import re
import subprocess

import pytest

from velkarin_harness.commands import run

pytestmark = pytest.mark.linux


def versions(build, changelog, version="1.0.0", number=7):
    """version.cmake's entry for a changelog's text."""
    output = run(build.cmake, f"-DCHANGELOG={changelog}",
                 f"-DVERSION={version}", f"-DDEV_NUMBER={number}", "-P",
                 os.path.join(build.source, "cmake", "version.cmake"))
    return json.loads(output)


def heading(build, tmp_path, first):
    changelog = tmp_path / "CHANGELOG.md"
    changelog.write_text(f"# Changelog\n\nSome words.\n\n{first}\n\n- one\n\n"
                         "## 0.9.0 - 2026-03-01\n\n- older\n",
                         encoding="utf-8")
    return versions(build, changelog)


def test_changelog_first_heading_is_the_builds_version(build):
    found = versions(build, os.path.join(build.source, "CHANGELOG.md"),
                     build.version, build.release["dev_number"])
    assert found.pop("problem") == ""
    # The same outcome the tree was configured with, for every package.
    assert found == build.release
    assert found["version"] == build.version


RELEASE = {"prerelease": False, "archive": "1.0.0", "nuget": "1.0.0",
           "python": "1.0.0", "debian": "1.0.0"}
PRERELEASE = {"prerelease": True, "date": "", "archive": "1.0.0-dev.7",
              "nuget": "1.0.0-dev.7", "python": "1.0.0.dev7",
              "debian": "1.0.0~dev7"}


@pytest.mark.parametrize("first, expected, problem", [
    ("## 1.0.0 - 2027-01-15", dict(RELEASE, date="2027-01-15"), ""),
    ("## 1.0.0 - 2028-02-29", dict(RELEASE, date="2028-02-29"), ""),
    ("## 1.0.0 (unreleased)", PRERELEASE, ""),
    # Not a dated release of this version: a prerelease, and a problem
    # that fails the test above and stops the release target.
    ("## 1.0.0 - 2027-02-29", PRERELEASE, "no day of the calendar"),
    ("## 1.0.0 - 2027-13-01", PRERELEASE, "no day of the calendar"),
    ("## 1.0.0 - 15.01.2027", PRERELEASE, "is neither"),
    ("## 1.0.0", PRERELEASE, "is neither"),
    ("## 1.0.1 (unreleased)", PRERELEASE, "is not of version 1.0.0"),
    ("## 1.0.0.1 - 2027-01-15", PRERELEASE, "is not of version 1.0.0"),
    ("## 10.0.0 - 2027-01-15", PRERELEASE, "is not of version 1.0.0"),
    ("### 1.0.0 - 2027-01-15", PRERELEASE, "is not of version 1.0.0"),
])
def test_prerelease_rule(build, tmp_path, first, expected, problem):
    found = heading(build, tmp_path, first)
    found_problem = found.pop("problem")
    assert (problem in found_problem) and (bool(problem) ==
                                            bool(found_problem)), found_problem
    assert {name: found[name] for name in expected} == expected


def test_no_heading_is_a_problem(build, tmp_path):
    changelog = tmp_path / "CHANGELOG.md"
    changelog.write_text("# Changelog\n\nNothing yet.\n", encoding="utf-8")
    found = versions(build, changelog)
    assert found["prerelease"] and "no \"## \" heading" in found["problem"]


def test_each_prerelease_sorts_before_its_release(build, tmp_path):
    # By each ecosystem's own rules: dpkg's, and PEP 440's as pip has them;
    # NuGet's (SemVer) puts any version with a "-" suffix first.
    from pip._vendor.packaging.version import Version
    prerelease = heading(build, tmp_path, "## 1.0.0 (unreleased)")
    release = heading(build, tmp_path, "## 1.0.0 - 2027-01-15")
    assert subprocess.run(
        ["dpkg", "--compare-versions", prerelease["debian"] + "-1", "lt",
         release["debian"] + "-1"], check=False).returncode == 0
    assert Version(prerelease["python"]) < Version(release["python"])
    assert Version(prerelease["python"]).is_prerelease
    assert prerelease["nuget"].startswith(release["nuget"] + "-")
    assert "-" not in release["nuget"]


def test_the_names_of_a_release_carry_each_formats_version(build):
    release = build.release
    names = build.release_files
    archive, debian = release["archive"], release["debian"]
    assert sorted(names) == sorted(set(names))
    expected_kinds = {
        f"velkarin-{archive}-windows-x86.zip", f"velkarin-{archive}-"
        "windows-x64.zip", f"velkarin-{archive}-windows-x86-symbols.zip",
        f"velkarin-{archive}-windows-x64-symbols.zip",
        f"Velkarin.{release['nuget']}.nupkg",
        f"velkarin-{release['python']}-py3-none-win32.whl",
        f"velkarin-{release['python']}-py3-none-win_amd64.whl",
        f"velkarin-{release['python']}-py3-none-{build.wheel_platform}.whl",
    } | {f"{package}_{debian}-1_amd64.deb"
         for package in ("libvelkarin1", "libvelkarin-dev", "velkarin")}
    assert set(names) == expected_kinds
    # This tree's own NuGet package is the one the release takes.
    assert os.path.basename(build.nupkg) in names
    prerelease = re.compile(r"[-.~]dev\.?\d+[-._]")
    assert all(bool(prerelease.search(name)) == release["prerelease"]
               for name in names), names


# ---- The folder: the list's check and the sums ----

def collect(build, tmp_path, files, expected):
    """release-files.cmake over stand-in files named `files` (in two
    folders, as two trees would make them), for the list `expected`."""
    folders = [tmp_path / "one", tmp_path / "two"]
    for index, name in enumerate(files):
        folder = folders[index % 2]
        folder.mkdir(exist_ok=True)
        (folder / name).write_bytes(f"the bytes of {name}\n".encode())
    output = tmp_path / "release"
    process = run(build.cmake, f"-DOUTPUT={output}",
                  f"-DEXPECTED={';'.join(expected)}",
                  f"-DFOLDERS={';'.join(map(str, folders))}",
                  "-P", build.release_script, check=False)
    return process, output


def test_folder_holds_the_list_and_its_sums(build, tmp_path):
    names = build.release_files
    process, output = collect(build, tmp_path, reversed(names), names)
    assert process.returncode == 0, process.stdout
    assert sorted(os.listdir(output)) == sorted(names + ["SHA256SUMS"])
    lines = (output / "SHA256SUMS").read_text(encoding="utf-8").splitlines()
    # sha256sum's own format, in byte order of the names.
    def sha256(name):
        return hashlib.sha256(f"the bytes of {name}\n".encode()).hexdigest()
    assert lines == [f"{sha256(name)}  {name}"
                     for name in sorted(names, key=str.encode)]
    assert run("sha256sum", "-c", "--strict", "SHA256SUMS", cwd=output)


@pytest.mark.parametrize("change, message", [
    ("drop", "missing: "),
    ("add", "not in the release's list: velkarin-stray.tar.gz"),
    ("twice", "made twice: "),
])
def test_folder_refuses_a_set_other_than_the_list(build, tmp_path, change,
                                                  message):
    names = list(build.release_files)
    files = list(names)
    if change == "drop":
        message += files.pop()
    elif change == "add":
        files.append("velkarin-stray.tar.gz")
    else:
        message += files[0]
        files.insert(1, files[0])
    process, output = collect(build, tmp_path, files, names)
    assert process.returncode != 0
    assert message in process.stdout, process.stdout
    assert not output.exists()
