"""The Debian packages checked as files: names, control fields and
members, maintainer scripts, contents, stripping, documentation and
lintian. The packages are conftest.py's, made once for the suite."""

import gzip
import os
import re
import subprocess

import pytest

from velkarin_harness.commands import run
from velkarin_harness.debs import MAINTAINER_SCRIPTS, PACKAGES, deb_contents

pytestmark = [
    pytest.mark.linux,
    # Each test's own limit leaves out the packages' build, which the first
    # test to ask for them waits for (a whole release tree compiled, packed
    # and linted: 17 s here, more on a slow machine); its commands have
    # limits of their own, and CTest's TIMEOUT bounds the whole run.
    pytest.mark.timeout(60, func_only=True),
]

MAINTAINER = re.compile(r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")


def section_names(path):
    output = run("readelf", "-W", "-S", path)
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", output, re.MULTILINE))



# ---- The files and their control data ----

def test_three_packages_with_debian_names(packages):
    assert set(packages.debs) == set(packages.names.values())


@pytest.mark.parametrize("package, section, multiarch", [
    # Multi-Arch "no" where the field is absent.
    ("libvelkarin1", "libs", "same"),
    ("libvelkarin-dev", "libdevel", "same"),
    ("velkarin", "utils", "no"),
])
def test_control_fields(packages, package, section, multiarch):
    def field(name):
        return packages.field(package, name)
    assert field("Package") == package
    assert field("Version") == packages.version
    assert field("Architecture") == packages.arch
    assert field("Section") == section
    assert field("Priority") == "optional"
    assert field("Multi-Arch") == multiarch
    assert field("Source") == "velkarin"
    assert MAINTAINER.match(field("Maintainer")), field("Maintainer")
    # A synopsis of its own, then a paragraph or more.
    synopsis, *extended = field("Description").splitlines()
    assert len(synopsis) < 80
    assert len(" ".join(extended).split()) > 40


def test_one_maintainer_and_a_synopsis_each(packages):
    maintainers = {packages.field(package, "Maintainer")
                   for package in PACKAGES}
    assert len(maintainers) == 1, maintainers
    synopses = {packages.field(package, "Description").splitlines()[0]
                for package in PACKAGES}
    assert len(synopses) == len(PACKAGES), synopses


@pytest.mark.parametrize("package, depends", [
    ("libvelkarin1", "libc6 (>= 2.17)"),
    ("libvelkarin-dev", "libvelkarin1 (= {version})"),
])
def test_library_packages_depends(packages, package, depends):
    assert (packages.field(package, "Depends")
            == depends.format(version=packages.version))


def test_tool_depends_on_the_library_and_what_it_links(packages):
    # The tool loads the library at run time, which dpkg-shlibdeps cannot
    # see; the rest comes from dpkg-shlibdeps, whose versions follow the
    # toolchain.
    depends = packages.field("velkarin", "Depends").split(", ")
    assert depends[0] == "libvelkarin1 (>= 1.0.0~)"
    assert ([re.sub(r" \(>= [\w.~+-]+\)$", "", item) for item in depends[1:]]
            == ["libc6", "libgcc-s1", "libstdc++6"]), depends
    assert all(" (>= " in item for item in depends[1:]), depends


@pytest.mark.parametrize("member, text", [
    ("shlibs", "libVelkarin 1 libvelkarin1 (>= 1.0.0~)\n"),
    ("symbols", "libVelkarin.so.1 libvelkarin1 #MINVER#\n"
                "* Build-Depends-Package: libvelkarin-dev\n"
                " ProcSpeedCalc@Base 1.0.0~\n"),
    ("triggers", "activate-noawait ldconfig\n"),
])
def test_library_package_control_members(packages, member, text):
    assert packages.control_member("libvelkarin1", member) == text


def test_minimum_versions_take_prereleases_and_the_release(build, packages):
    # What a package built against this one asks for (shlibs, symbols) and
    # what the tool asks for, as dpkg compares them: a prerelease
    # (1.0.0~devN-1) must meet them, and sort before the release.
    shlibs = packages.control_member("libvelkarin1", "shlibs")
    symbols = packages.control_member("libvelkarin1", "symbols")
    tool = packages.field("velkarin", "Depends").split(", ")[0]
    minimums = (re.findall(r"\(>= (\S+)\)", shlibs)
                + re.findall(r"@Base (\S+)", symbols)
                + re.findall(r"\(>= (\S+)\)", tool))
    assert len(minimums) == 3, (shlibs, symbols, tool)
    version = build.release["version"]
    prerelease, release = f"{version}~dev0-1", f"{version}-1"
    for minimum in minimums:
        for candidate in (packages.version, prerelease, release):
            assert subprocess.run(
                ["dpkg", "--compare-versions", candidate, "ge", minimum],
                check=False).returncode == 0, (candidate, minimum)
    assert subprocess.run(["dpkg", "--compare-versions", prerelease, "lt",
                           release], check=False).returncode == 0


@pytest.mark.parametrize("package", PACKAGES)
def test_maintainer_scripts(packages, package, tmp_path):
    control = tmp_path / "control"
    run("dpkg-deb", "-e", packages.deb(package), str(control))
    scripts = {"preinst", "postinst", "prerm", "postrm"}
    held = scripts & set(os.listdir(control))
    assert held == MAINTAINER_SCRIPTS[package]
    for name in held:
        path = control / name
        assert path.stat().st_mode & 0o7777 == 0o755, name
        lines = path.read_text(encoding="utf-8").splitlines()
        assert lines[0] == "#!/bin/sh", name
        assert "set -e" in lines, name


# ---- What they hold ----

# Each package's files, with their link targets ({libdir} the multiarch
# library folder, {real} and the others the library's files,
# Packages.fields); each has its copyright, changelog and lintian overrides
# besides.
CMAKE_PACKAGE = "{libdir}/cmake/Velkarin"
BINDINGS = "usr/share/velkarin/bindings"
CONTENTS = {
    "libvelkarin1": {
        "{libdir}/{real}": None,
        "{libdir}/{soname}": "{real}",
    },
    "libvelkarin-dev": {
        "usr/include/Velkarin.h": None,
        "{libdir}/{link}": "{soname}",
        "{libdir}/{static}": None,
        f"{CMAKE_PACKAGE}/VelkarinConfig.cmake": None,
        f"{CMAKE_PACKAGE}/VelkarinConfigVersion.cmake": None,
        f"{CMAKE_PACKAGE}/VelkarinTargets.cmake": None,
        f"{CMAKE_PACKAGE}/VelkarinTargets-release.cmake": None,
        "{libdir}/pkgconfig/velkarin.pc": None,
        # The bindings for other languages come with the development files.
        **{f"{BINDINGS}/{path}": None for path in (
            "dotnet/Velkarin.cs", "dotnet/README.md",
            "pascal/Velkarin.pas", "pascal/README.md",
            "vb/Velkarin.bas", "vb/README.md")},
    },
    "velkarin": {
        "usr/bin/velkarin": None,
        # For the textfile collector: where systemd looks; for the
        # Prometheus server the rules and the dashboard, and the fleet's
        # docs, which the alerts name.
        "usr/lib/systemd/system/velkarin-textfile.service": None,
        "usr/lib/systemd/system/velkarin-textfile.timer": None,
        "usr/share/velkarin/prometheus/velkarin.rules.yml": None,
        "usr/share/velkarin/prometheus/velkarin-dashboard.json": None,
        "usr/share/doc/velkarin/fleet.md.gz": None,
        "usr/share/doc/velkarin/tool.md.gz": None,
    },
}
# The tool's manual page and shell completion, where the build installs
# them.
OPTIONAL = {"velkarin": {"usr/share/man/man1/velkarin.1.gz",
                         "usr/share/bash-completion/completions/velkarin"}}
EXECUTABLES = {"usr/bin/velkarin"}


@pytest.mark.parametrize("package", PACKAGES)
def test_contents(packages, package):
    expected = {path.format(**packages.fields):
                target and target.format(**packages.fields)
                for path, target in CONTENTS[package].items()}
    expected.update({f"usr/share/doc/{package}/copyright": None,
                     f"usr/share/doc/{package}/changelog.Debian.gz": None,
                     f"usr/share/lintian/overrides/{package}": None})
    contents = deb_contents(packages.deb(package))
    held = {path: target for path, (mode, _, target) in contents.items()
            if not mode.startswith("d")}
    extra = set(held) - set(expected)
    assert extra <= OPTIONAL.get(package, set()), sorted(extra)
    assert {path: held.get(path) for path in expected} == expected
    for path, (mode, owner, _) in contents.items():
        assert owner == "root/root", path
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", path
        elif path in EXECUTABLES:
            assert mode == "-rwxr-xr-x", path
        elif mode.startswith("-"):
            assert mode == "-rw-r--r--", path
    # The project's own LICENSE and README belong to the archives.
    assert not any("doc/Velkarin" in path for path in contents), \
        sorted(contents)


@pytest.mark.parametrize("path", ["{libdir}/{real}",
                                  "usr/bin/velkarin"],
                         ids=["library", "tool"])
def test_binaries_are_stripped(packages, path):
    sections = section_names(packages.in_root(path))
    assert sections & {".symtab", ".comment", ".note"} == set(), \
        sorted(sections)


def test_library_keeps_its_export_and_the_archive_its_symbols(packages):
    # The export stays in the dynamic symbol table.
    library = packages.in_root("{libdir}/{real}")
    assert (run("nm", "-D", "--defined-only", library).split()[-2:]
            == ["T", "ProcSpeedCalc"])
    # The archive keeps its symbols, for the linker.
    archive = packages.in_root("{libdir}/{static}")
    assert re.search(r"\bT ProcSpeedCalc\b", run("nm", archive))
    assert ".comment" not in run("readelf", "-W", "-S", archive)


@pytest.mark.parametrize("package", PACKAGES)
def test_copyright_is_the_licence(build, packages, package):
    with open(os.path.join(build.source, "LICENSE"),
              encoding="utf-8") as license_file:
        license_text = license_file.read()
    grant = license_text[license_text.index("Permission is hereby"):]
    with open(packages.in_root(f"usr/share/doc/{package}/copyright"),
              encoding="utf-8") as copyright_file:
        copyright_text = copyright_file.read()
    assert copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/"
        "copyright-format/1.0/\n")
    assert "\nFiles: *\n" in copyright_text
    assert "\nLicense: Expat\n" in copyright_text
    # The licence text is the project's LICENSE, word for word.
    body = copyright_text.rsplit("\nLicense: Expat\n", 1)[1]
    body = "".join("\n" if line == " .\n" else line[1:]
                   for line in body.splitlines(keepends=True))
    assert body == grant


@pytest.mark.parametrize("package", PACKAGES)
def test_changelog(packages, package):
    # gzip -9n: no name, no time stamp.
    path = packages.in_root(f"usr/share/doc/{package}/changelog.Debian.gz")
    with open(path, "rb") as raw:
        header = raw.read(10)
    assert header[3] & 0x08 == 0, "name in gzip header"
    assert header[4:8] == b"\0\0\0\0", "gzip time stamp"
    with gzip.open(path, "rt", encoding="utf-8") as changelog:
        first = changelog.readline()
    assert first == f"velkarin ({packages.version}) unstable; urgency=medium\n"


def test_lintian_clean(packages, require):
    lintian = require("lintian", "run scripts/setup-debian")
    process = run(lintian, "--pedantic", "--info", "--display-info",
                  "--display-experimental", *sorted(packages.debs.values()),
                  check=False)
    output = process.stdout
    tags = re.findall(r"^([EWIPX]): (\S+): (\S+)", output, re.MULTILINE)
    allowed = set()
    # The tool's manual page comes with the tool's build; until it is
    # there, lintian's warning stands.
    if "usr/share/man/man1/velkarin.1.gz" not in deb_contents(
            packages.deb("velkarin")):
        allowed.add(("W", "velkarin", "no-manual-page"))
    unclean = [tag for tag in tags if tag not in allowed and (
        tag[0] in "EW" or tag[2] in ("unused-override",
                                     "mismatched-override"))]
    assert unclean == [], f"lintian:\n{output}"
    # 1 would be an error tag, 2 lintian's own failure.
    assert process.returncode == 0, f"lintian:\n{output}"

