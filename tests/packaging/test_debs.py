"""The Debian packages and the source package, made as the README makes
them: a copy of the source tree, with a stray file of each kind that is
not a source, goes through `cmake --preset deb`, `cmake --build --preset
deb` and `cpack --preset deb` in a scratch folder. The three .deb files are
checked as files (names, control fields and members, contents, stripping,
documentation, lintian); unpacked into a scratch root, never installed,
they serve a C++ consumer through find_package and a C consumer through
pkg-config, each of which runs once. The runtime package unpacked alone
serves the bindings' sample hosts, which need no libVelkarin.so."""

import gzip
import os
import pwd
import re
import shlex
import shutil
import subprocess
import tarfile

import pytest

from velkarin_harness.commands import capture, files_under, run
from velkarin_harness.binaries import RATE_LINE
from velkarin_harness.markdown import fenced_blocks

pytestmark = [
    pytest.mark.linux,
    # Each test's own limit leaves out the packages' build, which the first
    # test to ask for them waits for (a whole release tree compiled, packed
    # and linted: 17 s here, more on a slow machine); its commands have
    # limits of their own, and CTest's TIMEOUT bounds the whole run.
    pytest.mark.timeout(60, func_only=True),
]

MAINTAINER = re.compile(r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
PACKAGES = ("libvelkarin1", "libvelkarin-dev", "velkarin")

# Not sources: the copy leaves them out, then gets one of each, which the
# source package must leave out too.
NOT_SOURCES = {
    "build/deb-stray/CMakeCache.txt": "",
    ".git": "gitdir: /nowhere/.git/worktrees/velkarin\n",
    "CMakeUserPresets.json": '{"version": 6, "configurePresets": []}\n',
    "tool/tests/__pycache__/test_tool.cpython-311.pyc": "",
    "README.md~": "",
}


def copy_sources(source, target):
    """The source tree without build trees, Git data, user presets, Python
    caches or editor files."""
    for directory, subdirectories, files in os.walk(source):
        relative = os.path.relpath(directory, source)
        subdirectories[:] = [
            name for name in subdirectories
            if name not in (".git", "__pycache__") and
            not (relative == "." and name == "build")]
        os.makedirs(os.path.join(target, relative), exist_ok=True)
        for name in files:
            if name == ".git" or name.startswith(".#") or name.endswith(
                    ("~", ".pyc", ".pyo", ".swp", ".swo")) or (
                    relative == "." and name == "CMakeUserPresets.json"):
                continue
            shutil.copy2(os.path.join(directory, name),
                         os.path.join(target, relative, name))


def deb_contents(package):
    """path -> (mode string, owner, link target or None), without './'."""
    contents = {}
    for line in run("dpkg-deb", "-c", package).splitlines():
        fields = line.split(None, 5)
        mode, owner, name = fields[0], fields[1], fields[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        contents[name.removeprefix("./").rstrip("/")] = (mode, owner, target)
    contents.pop("", None)
    return contents


def section_names(path):
    output = run("readelf", "-W", "-S", path)
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", output, re.MULTILINE))


class Packages:
    """The packages made from a copy of the sources, and unpacked."""

    def __init__(self, build, scratch):
        self.scratch = scratch
        self.arch = run("dpkg", "--print-architecture").strip()
        multiarch = run("dpkg-architecture", "-qDEB_HOST_MULTIARCH",
                        stderr=subprocess.DEVNULL).strip()
        self.libdir = f"usr/lib/{multiarch}"
        # What a path below may name: {libdir}, and the library's files by
        # the build's names ({real}, {soname}, {link}, {static}).
        self.fields = dict(build.names, libdir=self.libdir)
        self.source = os.path.join(scratch, "velkarin")
        copy_sources(build.source, self.source)
        self.sources = files_under(self.source)
        for path, text in NOT_SOURCES.items():
            os.makedirs(os.path.dirname(os.path.join(self.source, path)),
                        exist_ok=True)
            with open(os.path.join(self.source, path), "w",
                      encoding="utf-8") as stray:
                stray.write(text)

        # The README's lines, in the copy.
        self.build = os.path.join(self.source, "build", "deb")
        # The copy has no Git history to count a prerelease's number by:
        # it gets this tree's.
        run(build.cmake, "--preset", "deb", f"-DCMAKE_CXX_COMPILER={build.cxx}",
            f"-DVELKARIN_DEV_NUMBER={build.release['dev_number']}",
            cwd=self.source, timeout=120)
        run(build.cmake, "--build", "--preset", "deb", cwd=self.source,
            timeout=240)
        run(build.cpack, "--preset", "deb", cwd=self.source, timeout=120)
        packages = os.path.join(self.build, "packages")
        self.debs = {name: os.path.join(packages, name)
                     for name in os.listdir(packages) if name.endswith(".deb")}
        self.version = f"{build.release['debian']}-1"
        self.names = {package: f"{package}_{self.version}_{self.arch}.deb"
                      for package in PACKAGES}

        self.root = os.path.join(scratch, "root")
        for path in self.debs.values():
            run("dpkg-deb", "-x", path, self.root)

    def deb(self, package):
        name = self.names[package]
        assert name in self.debs, sorted(self.debs)
        return self.debs[name]

    def field(self, package, name):
        return run("dpkg-deb", "-f", self.deb(package), name).strip()

    def control_member(self, package, member):
        return run("dpkg-deb", "-I", self.deb(package), member)

    def in_root(self, path):
        return os.path.join(self.root, path.format(**self.fields))


@pytest.fixture(scope="module")
def packages(build, tmp_path_factory):
    return Packages(build, str(tmp_path_factory.mktemp("debs")))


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


# ldconfig runs through the library's trigger; the tool's scripts are its
# systemd units' (below).
MAINTAINER_SCRIPTS = {"libvelkarin1": set(), "libvelkarin-dev": set(),
                      "velkarin": {"postinst", "prerm", "postrm"}}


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


# ---- The textfile collector's timer ----

UNITS = "usr/lib/systemd/system"


def unit_settings(path):
    """{(section, key): [values]} of a systemd unit file."""
    settings, section = {}, None
    with open(path, encoding="utf-8") as unit:
        for line in unit.read().splitlines():
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, value = line.split("=", 1)
            settings.setdefault((section, key), []).append(value)
    return settings


def test_tool_suggests_the_exporter(packages):
    assert packages.field("velkarin", "Suggests") == "prometheus-node-exporter"


def test_units_verify_clean(packages, require, tmp_path):
    # systemd-analyze verify checks that ExecStart's program exists: the
    # copies name the unpacked one. It warns without failing.
    analyze = require("systemd-analyze", "checks the unit files")
    tool = packages.in_root("usr/bin/velkarin")
    for name in ("velkarin-textfile.service", "velkarin-textfile.timer"):
        with open(packages.in_root(f"{UNITS}/{name}"),
                  encoding="utf-8") as unit:
            text = unit.read()
        (tmp_path / name).write_text(
            text.replace("=/usr/bin/velkarin ", f"={tool} "),
            encoding="utf-8")
    process = run(analyze, "verify", "--man=no",
                  str(tmp_path / "velkarin-textfile.service"),
                  str(tmp_path / "velkarin-textfile.timer"),
                  check=False, stderr=subprocess.PIPE)
    assert (process.returncode, process.stderr, process.stdout) == (0, "", "")


def fleet_drop_in(build):
    """docs/fleet.md's drop-in for another textfile folder: its path (the
    first line's comment) and its text."""
    block = next(block for block in fenced_blocks(
        os.path.join(build.source, "docs", "fleet.md"))
        if block.language == "ini")
    first, text = block.text.split("\n", 1)
    return first.removeprefix("# "), text


@pytest.mark.parametrize("broken", [False, True], ids=["as-written",
                                                       "bad-key"])
def test_fleets_drop_in_verifies_with_the_unit(build, packages, require,
                                               tmp_path, broken):
    # The unit and the docs' drop-in in one folder, as systemd-analyze
    # verify reads a unit's drop-ins from beside it; a key the drop-in
    # misspells is reported, so the drop-in is read.
    analyze = require("systemd-analyze", "checks the drop-in")
    tool = packages.in_root("usr/bin/velkarin")
    path, text = fleet_drop_in(build)
    assert path == ("/etc/systemd/system/velkarin-textfile.service.d/"
                    "textfile-folder.conf")
    assert "\nExecStart=\nExecStart=/usr/bin/velkarin " in "\n" + text
    assert "\nReadWritePaths=\nReadWritePaths=-" in "\n" + text
    if broken:
        text += "ReadWritePath=/srv\n"
    with open(packages.in_root(f"{UNITS}/velkarin-textfile.service"),
              encoding="utf-8") as unit:
        service = unit.read().replace("=/usr/bin/velkarin ", f"={tool} ")
    (tmp_path / "velkarin-textfile.service").write_text(service,
                                                        encoding="utf-8")
    drop_ins = tmp_path / "velkarin-textfile.service.d"
    drop_ins.mkdir()
    (drop_ins / os.path.basename(path)).write_text(
        text.replace("=/usr/bin/velkarin ", f"={tool} "), encoding="utf-8")
    process = run(analyze, "verify", "--man=no",
                  str(tmp_path / "velkarin-textfile.service"),
                  check=False, stderr=subprocess.PIPE)
    if broken:
        assert "Unknown key 'ReadWritePath'" in process.stderr, \
            process.stderr
    else:
        assert (process.returncode, process.stderr, process.stdout) == (
            0, "", "")


@pytest.mark.parametrize("owner, group_writes, writes", [
    ("root", False, True),
    # The folder another user owns: root without capabilities is any user.
    ("nobody", False, False),
    # docs/fleet.md's remedy: group root may write.
    ("nobody", True, True),
])
def test_service_without_capabilities_and_the_folders_owner(
        build, require, tmp_path, owner, group_writes, writes):
    # As the unit runs it: root, no capability (CapabilityBoundingSet=).
    if os.geteuid() != 0:
        pytest.skip("needs root, as the service runs (CI runs as root)")
    setpriv = require("setpriv", "drops the capabilities")
    folder = tmp_path / "node-exporter"
    folder.mkdir()
    account = pwd.getpwnam(owner)
    os.chown(folder, account.pw_uid, 0 if group_writes else account.pw_gid)
    folder.chmod(0o775 if group_writes else 0o755)
    tmp_path.chmod(0o755)
    textfile = folder / "velkarin.prom"
    # A run that cannot load a library still writes its record: the
    # folder decides alone.
    process = run(setpriv, "--bounding-set=-all", "--inh-caps=-all",
                  "--no-new-privs", "--", build.tool, "--prometheus",
                  "--library", str(tmp_path / "none.so"), "-o",
                  str(textfile), check=False, stderr=subprocess.PIPE)
    if writes:
        assert process.returncode == build.statuses["cannot_load"], \
            process.stderr
        assert "velkarin_success 0" in textfile.read_text(encoding="utf-8")
    else:
        assert process.returncode == build.statuses["failed"]
        assert "write error" in process.stderr, process.stderr
        assert not textfile.exists()


def test_service_writes_the_collectors_file_with_least_privilege(packages):
    service = unit_settings(packages.in_root(
        f"{UNITS}/velkarin-textfile.service"))
    command = shlex.split(service[("Service", "ExecStart")][0])
    assert command[0] == "/usr/bin/velkarin"
    assert "--prometheus" in command
    output = command[command.index("-o") + 1]
    assert output == "/var/lib/prometheus/node-exporter/velkarin.prom"
    assert service[("Service", "Type")] == ["oneshot"]
    # No capability, nothing writable but the collector's folder.
    assert service[("Service", "CapabilityBoundingSet")] == [""]
    assert service[("Service", "ProtectSystem")] == ["strict"]
    assert service[("Service", "ReadWritePaths")] == [
        "-" + os.path.dirname(output)]
    for key in ("NoNewPrivileges", "PrivateNetwork", "PrivateDevices",
                "ProtectHome", "ProtectKernelLogs"):
        assert service[("Service", key)] == ["yes"], key
    assert ("Install", "WantedBy") not in service  # the timer starts it


def test_timer_can_be_enabled_but_is_not(packages, tmp_path):
    timer = unit_settings(packages.in_root(f"{UNITS}/velkarin-textfile.timer"))
    assert timer[("Install", "WantedBy")] == ["timers.target"]
    assert timer[("Timer", "OnUnitActiveSec")] == ["15min"]
    # Enabled would be a link under /etc/systemd or a script making one
    # (the postinst's calls are checked below).
    contents = deb_contents(packages.deb("velkarin"))
    assert not any(path.startswith("etc/") for path in contents), contents
    control = tmp_path / "control"
    run("dpkg-deb", "-e", packages.deb("velkarin"), str(control))
    assert sorted(os.listdir(control)) == [
        "control", "md5sums", *sorted(MAINTAINER_SCRIPTS["velkarin"])]


# ---- The tool's maintainer scripts ----
# What dpkg's calls of them make of the units: each runs against stand-ins
# for deb-systemd-helper, deb-systemd-invoke and systemctl, found on PATH
# as dpkg's scripts find them, which log their arguments. The scripts test
# two paths of the machine's own, whether deb-systemd-helper is still
# there and whether systemd runs; a copy names a fake root's in their
# place, which each case fills or leaves empty.
GUARDED_PATHS = ("/usr/bin/deb-systemd-helper", "/run/systemd/system",
                 "/var/lib/prometheus/node-exporter")
STAND_IN = """#!/bin/sh
echo "${0##*/} $*" >>"$VELKARIN_STUB_LOG"
case "$1 $2" in
"debian-installed "*) [ "$VELKARIN_STUB_INSTALLED" = yes ]; exit ;;
"--quiet was-enabled") [ "$VELKARIN_STUB_ENABLED" = yes ]; exit ;;
esac
exit "${VELKARIN_STUB_STATUS:-0}"
"""


@pytest.fixture(scope="module")
def tool_scripts(packages, tmp_path_factory):
    """The tool package's control folder, and its units in their order
    in the package's list of them (that of their names)."""
    control = tmp_path_factory.mktemp("tool-control")
    run("dpkg-deb", "-e", packages.deb("velkarin"), str(control))
    units = sorted(os.path.basename(path) for path in deb_contents(
        packages.deb("velkarin")) if os.path.dirname(path) == UNITS)
    assert units, "no units in the package"
    return control, units


def run_maintainer_script(script, arguments, root, helper=True,
                          systemd=True, **env):
    """The calls the script made of the stand-ins, one line each."""
    shims = root / "shims"
    shims.mkdir()
    for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        (shims / name).write_text(STAND_IN, encoding="ascii")
        (shims / name).chmod(0o755)
    text = script.read_text(encoding="utf-8")
    for path in GUARDED_PATHS:
        text = text.replace(path, str(root / "fake") + path)
    if helper:
        os.makedirs(root / "fake/usr/bin")
        shutil.copy2(shims / "deb-systemd-helper", root / "fake/usr/bin")
    if systemd:
        os.makedirs(root / "fake/run/systemd/system")
    copy = root / script.name
    copy.write_text(text, encoding="utf-8")
    copy.chmod(0o755)
    log = root / "calls"
    log.touch()
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("DPKG_", "VELKARIN_STUB_"))}
    environment.update(PATH=f"{shims}:/usr/bin:/bin",
                       VELKARIN_STUB_LOG=str(log), **env)
    process = capture(str(copy), *arguments, env=environment, timeout=30)
    # Nothing printed: each call's output goes to /dev/null, and a helper
    # that fails or is missing stops nothing.
    assert (process.returncode, process.stdout, process.stderr) == (0, "", "")
    return log.read_text(encoding="utf-8").splitlines()


HELPER = "deb-systemd-helper"
RELOAD = "systemctl --system daemon-reload"
# Each unit's own calls in the postinst: a first install, and one where
# the units were installed before (an upgrade, or an install after a
# removal, which masked them) and the timer disabled or enabled.
FIRST = [f"{HELPER} debian-installed {{unit}}",
         f"{HELPER} update-state {{unit}}"]
AGAIN = [f"{HELPER} debian-installed {{unit}}", f"{HELPER} unmask {{unit}}",
         f"{HELPER} --quiet was-enabled {{unit}}"]
DISABLED = AGAIN + [f"{HELPER} update-state {{unit}}"]
ENABLED = AGAIN + [f"{HELPER} enable {{unit}}",
                   f"{HELPER} update-state {{unit}}"]
AGAIN_ENV = dict(VELKARIN_STUB_INSTALLED="yes")
# script, its arguments, the case's setting (helper, systemd and the
# stand-ins' environment), each unit's calls, then the calls for all of
# them ({units}).
MAINTAINER_CASES = [
    pytest.param("postinst", ["configure", ""], {}, FIRST, [RELOAD],
                 id="install"),
    pytest.param("postinst", ["configure", "1.0.0-1"], AGAIN_ENV, DISABLED,
                 [RELOAD], id="upgrade-disabled"),
    pytest.param("postinst", ["configure", "1.0.0-1"],
                 dict(AGAIN_ENV, VELKARIN_STUB_ENABLED="yes"), ENABLED,
                 [RELOAD], id="upgrade-enabled"),
    pytest.param("postinst", ["abort-remove"],
                 dict(AGAIN_ENV, VELKARIN_STUB_ENABLED="yes"), ENABLED,
                 [RELOAD], id="removal-aborted"),
    pytest.param("postinst", ["configure", ""], dict(systemd=False), FIRST,
                 [], id="install-without-systemd"),
    pytest.param("postinst", ["configure", ""], dict(helper=False), [],
                 [RELOAD], id="install-without-helper"),
    # Into another root (dpkg --root), systemd is not the root's own.
    pytest.param("postinst", ["configure", ""], dict(DPKG_ROOT="/target"),
                 FIRST, [], id="install-into-a-root"),
    pytest.param("postinst", ["configure", ""],
                 dict(VELKARIN_STUB_STATUS="1"), FIRST, [RELOAD],
                 id="install-helper-fails"),
    pytest.param("prerm", ["remove"], {}, [],
                 ["deb-systemd-invoke stop {units}"], id="stop-on-remove"),
    pytest.param("prerm", ["upgrade", "1.0.0-2"], {}, [], [],
                 id="keep-on-upgrade"),
    pytest.param("prerm", ["remove"], dict(systemd=False), [], [],
                 id="remove-without-systemd"),
    pytest.param("prerm", ["remove"], dict(DPKG_ROOT="/target"), [], [],
                 id="remove-from-a-root"),
    # No mask on removal, as debhelper 13.10 and later; a purge takes the
    # links and the helper's state (and the collector's file, below).
    pytest.param("postrm", ["remove"], {}, [], [RELOAD],
                 id="reload-on-remove"),
    pytest.param("postrm", ["purge"], {}, [], [f"{HELPER} purge {{units}}"],
                 id="purge"),
    pytest.param("postrm", ["upgrade", "1.0.0-2"], {}, [], [],
                 id="nothing-on-upgrade"),
    pytest.param("postrm", ["abort-install"], {}, [], [],
                 id="nothing-on-aborted-install"),
    # After its dependencies, deb-systemd-helper may be gone.
    pytest.param("postrm", ["remove"], dict(helper=False), [], [RELOAD],
                 id="remove-without-helper"),
    pytest.param("postrm", ["purge"], dict(systemd=False), [],
                 [f"{HELPER} purge {{units}}"], id="purge-without-systemd"),
    pytest.param("postrm", ["purge"], dict(VELKARIN_STUB_STATUS="1"), [],
                 [f"{HELPER} purge {{units}}"], id="purge-helper-fails"),
    pytest.param("postrm", ["remove"], dict(systemd=False), [], [],
                 id="remove-without-systemd"),
]


@pytest.mark.parametrize("script, arguments, setting, each, then",
                         MAINTAINER_CASES)
def test_maintainer_script_calls(tool_scripts, tmp_path, script, arguments,
                                 setting, each, then):
    control, units = tool_scripts
    calls = run_maintainer_script(control / script, arguments, tmp_path,
                                  **setting)
    expected = [call.format(unit=unit) for unit in units for call in each]
    expected += [call.format(units=" ".join(units)) for call in then]
    assert calls == expected


def systemd_state(root):
    """The links under the root's /etc/systemd with their targets, and
    deb-systemd-helper's records under its /var/lib/systemd."""
    state = {}
    for top in ("etc/systemd", "var/lib/systemd"):
        for directory, _, files in os.walk(root / top):
            for name in files:
                path = os.path.join(directory, name)
                state[os.path.relpath(path, root)] = (
                    os.readlink(path) if os.path.islink(path) else None)
    return state


def test_enabled_timer_through_removal_and_purge(packages, tool_scripts,
                                                 require, tmp_path):
    # The scripts with Debian's deb-systemd-helper, in a root of their own
    # (DPKG_ROOT, as dpkg --root gives it), where the timer is enabled as
    # an administrator would; systemd is not the root's, so nothing is
    # stopped or reloaded.
    helper = require("deb-systemd-helper", "keeps the units' state")
    systemctl = require("systemctl", "enables the timer in the root")
    control, units = tool_scripts
    timer = next(unit for unit in units if unit.endswith(".timer"))
    root = tmp_path / "root"
    # The scripts call it by name, as dpkg's PATH finds it.
    env = dict(os.environ, DPKG_ROOT=str(root),
               DPKG_MAINTSCRIPT_PACKAGE="velkarin",
               PATH=f"{os.path.dirname(helper)}:{os.environ['PATH']}")

    def unpack():
        run("dpkg-deb", "-x", packages.deb("velkarin"), str(root))

    def script(name, *arguments):
        run(str(control / name), *arguments, env=dict(
            env, DPKG_MAINTSCRIPT_NAME=name))

    def remove():
        script("prerm", "remove")
        for unit in units:
            os.remove(root / UNITS / unit)
        script("postrm", "remove")

    def links():
        return {path: target
                for path, target in systemd_state(root).items() if target}

    wanted = {f"etc/systemd/system/timers.target.wants/{timer}":
              f"/{UNITS}/{timer}"}
    masks = {f"etc/systemd/system/{unit}": "/dev/null" for unit in units}

    unpack()
    script("postinst", "configure", "")
    assert links() == {}
    run(systemctl, f"--root={root}", "enable", timer, env=env)
    assert links() == wanted
    # An upgrade keeps it enabled, and records the link for the purge.
    script("postinst", "configure", packages.version)
    assert links() == wanted
    # Removed, the links stay as they were, unmasked.
    remove()
    assert links() == wanted
    # Installed again, enabled as before; a mask that an earlier package's
    # removal left is taken away.
    unpack()
    run(helper, "mask", *units, env=env)
    assert links() == {**wanted, **masks}
    script("postinst", "configure", packages.version)
    assert links() == wanted
    # Purged, nothing is left.
    remove()
    script("postrm", "purge")
    assert systemd_state(root) == {}


@pytest.mark.parametrize("name", ["velkarin.rules.yml",
                                  "velkarin-dashboard.json"])
def test_rules_and_dashboard_are_the_projects(build, packages, name):
    source = os.path.join(build.source, "packaging", "prometheus", name)
    with open(source, "rb") as ours, open(packages.in_root(
            f"usr/share/velkarin/prometheus/{name}"), "rb") as packed:
        assert packed.read() == ours.read()


@pytest.mark.parametrize("page", ["fleet.md", "tool.md"])
def test_fleet_docs_are_the_projects(build, packages, page):
    # Where the alerts' runbook annotations name them.
    with open(os.path.join(build.source, "docs", page), "rb") as ours:
        with gzip.open(packages.in_root(f"usr/share/doc/velkarin/{page}.gz"),
                       "rb") as packed:
            assert packed.read() == ours.read()


# ---- The collector's file: the first record, and the purge ----

TEXTFILE = "var/lib/prometheus/node-exporter/velkarin.prom"


def maintainer_env(root, name):
    return dict(os.environ, DPKG_ROOT=str(root), DPKG_MAINTSCRIPT_NAME=name,
                DPKG_MAINTSCRIPT_PACKAGE="velkarin",
                PATH=f"{root / 'shims'}:/usr/bin:/bin")


def quiet_shims(root):
    """deb-systemd-helper and friends that do nothing: the file's part of
    the scripts is what these tests look at."""
    shims = root / "shims"
    shims.mkdir(parents=True)
    for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        (shims / name).write_text("#!/bin/sh\nexit 1\n", encoding="ascii")
        (shims / name).chmod(0o755)


def test_first_record_says_installed_not_yet_run(build, tool_scripts,
                                                 require, tmp_path):
    promtool = require("promtool", "lints the first record")
    control, _ = tool_scripts
    root = tmp_path / "root"
    quiet_shims(root)
    folder = root / os.path.dirname(TEXTFILE)
    folder.mkdir(parents=True)
    run(str(control / "postinst"), "configure", "",
        env=maintainer_env(root, "postinst"))
    record = (root / TEXTFILE).read_text(encoding="utf-8")
    assert (root / TEXTFILE).stat().st_mode & 0o777 == 0o644
    # The tool's own build_info lines, as any run of this build writes
    # them (one that cannot load a library too), and nothing else.
    process = run(build.tool, "--prometheus", "--library",
                  str(tmp_path / "none.so"), check=False)
    assert process.returncode == build.statuses["cannot_load"]
    assert record.splitlines() == [line for line in
                                   process.stdout.splitlines()
                                   if "velkarin_build_info" in line]
    assert run(promtool, "check", "metrics", input=record,
               check=False).stdout == ""
    # Nothing left beside it.
    assert os.listdir(folder) == ["velkarin.prom"]


@pytest.mark.parametrize("before", ["a run's file", "no folder", "a link"])
def test_first_record_replaces_nothing(tool_scripts, tmp_path, before):
    control, _ = tool_scripts
    root = tmp_path / "root"
    quiet_shims(root)
    textfile = root / TEXTFILE
    if before != "no folder":
        textfile.parent.mkdir(parents=True)
    if before == "a run's file":
        textfile.write_text("velkarin_success 1\n", encoding="utf-8")
    elif before == "a link":
        os.symlink(tmp_path / "elsewhere", textfile)
    run(str(control / "postinst"), "configure", "",
        env=maintainer_env(root, "postinst"))
    if before == "a run's file":
        assert textfile.read_text(encoding="utf-8") == "velkarin_success 1\n"
    elif before == "a link":
        assert os.readlink(textfile) == str(tmp_path / "elsewhere")
        assert not (tmp_path / "elsewhere").exists()
    else:
        assert not textfile.parent.exists()
    if textfile.parent.exists():
        assert os.listdir(textfile.parent) == ["velkarin.prom"]


@pytest.mark.parametrize("action, kept", [("remove", True), ("purge", False)])
def test_purge_removes_the_services_file(tool_scripts, tmp_path, action,
                                         kept):
    control, _ = tool_scripts
    root = tmp_path / "root"
    quiet_shims(root)
    textfile = root / TEXTFILE
    textfile.parent.mkdir(parents=True)
    textfile.write_text("velkarin_success 1\n", encoding="utf-8")
    other = textfile.parent / "apt.prom"
    other.write_text("", encoding="utf-8")
    run(str(control / "postrm"), action, env=maintainer_env(root, "postrm"))
    assert textfile.exists() == kept
    assert other.exists()


# ---- Used from the unpacked root ----

def assert_runs_against_root(packages, program):
    env = dict(os.environ, LD_LIBRARY_PATH=packages.in_root("{libdir}"))
    # The unpacked library, not one the machine may have installed.
    resolved = run("ldd", program, env=env)
    assert re.search(r"libVelkarin\.so\.1 => " +
                     re.escape(packages.in_root("{libdir}")), resolved), \
        resolved
    output = run(program, env=env)
    assert RATE_LINE.match(output), output


def test_consumer_through_find_package(build, packages):
    consumer_build = os.path.join(packages.scratch, "consumer-cmake")
    run(build.cmake,
        "-S", os.path.join(build.source, "tests", "install", "consumer"),
        "-B", consumer_build, "-G", "Ninja",
        f"-DCMAKE_CXX_COMPILER={build.cxx}",
        f"-DCMAKE_PREFIX_PATH={packages.in_root('usr')}")
    with open(os.path.join(consumer_build, "CMakeCache.txt"),
              encoding="utf-8") as cache:
        found = re.search(r"^Velkarin_DIR:PATH=(.*)$", cache.read(),
                          re.MULTILINE).group(1)
    assert found == packages.in_root("{libdir}/cmake/Velkarin")
    run(build.cmake, "--build", consumer_build)
    assert_runs_against_root(packages, os.path.join(consumer_build,
                                                    "consumer"))


def pkg_config_env(packages, **more):
    return dict(os.environ, PKG_CONFIG_PATH=packages.in_root(
        "{libdir}/pkgconfig"), **more)


def test_pkg_config_file_spells_usr(packages, require):
    # pkg-config leaves out the system's own directories only where the
    # file spells them plainly: installed, the flags are -lVelkarin.
    pkg_config = require("pkg-config", "reads the packaged velkarin.pc")
    with open(packages.in_root("{libdir}/pkgconfig/velkarin.pc"),
              encoding="utf-8") as pc:
        lines = pc.read().splitlines()
    assert lines[0] == "prefix=/usr"
    assert "pcfiledir" not in "\n".join(lines)
    assert run(pkg_config, "--cflags", "--libs", "velkarin",
               env=pkg_config_env(packages)).split() == ["-lVelkarin"]


@pytest.mark.parametrize("variable, path", [("libdir", "{libdir}"),
                                            ("includedir", "usr/include")])
def test_pkg_config_variables_under_a_sysroot(packages, require, variable,
                                              path):
    # The unpacked root stands in for /, as a cross build's sysroot.
    pkg_config = require("pkg-config", "reads the packaged velkarin.pc")
    env = pkg_config_env(packages, PKG_CONFIG_SYSROOT_DIR=packages.root)
    found = run(pkg_config, f"--variable={variable}", "velkarin",
                env=env).strip()
    assert os.path.realpath(found) == packages.in_root(path)


def test_consumer_through_pkg_config(build, packages, require):
    pkg_config = require("pkg-config", "gives the consumer's flags")
    compiler = require("cc", "builds the C consumer")
    env = pkg_config_env(packages, PKG_CONFIG_SYSROOT_DIR=packages.root)
    flags = run(pkg_config, "--cflags", "--libs", "velkarin", env=env)
    program = os.path.join(packages.scratch, "consumer-c")
    run(compiler, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
        "-o", program,
        os.path.join(build.source, "tests", "install", "consumer",
                     "consumer.c"),
        *shlex.split(flags))
    assert f"[{build.names['soname']}]" in run("readelf", "-d", program)
    assert_runs_against_root(packages, program)


@pytest.fixture(scope="module")
def runtime_root(packages):
    """The runtime package unpacked alone: its library folder."""
    root = os.path.join(packages.scratch, "runtime-only")
    run("dpkg-deb", "-x", packages.deb("libvelkarin1"), root)
    libdir = os.path.join(root, packages.libdir)
    assert not os.path.lexists(os.path.join(libdir, "libVelkarin.so"))
    return libdir


# Hosts that need the runtime package alone: the command that runs one,
# and the files it needs beside it, as names in the tree's description
# (where the tree has not built one, its case is skipped).
RUNTIME_HOSTS = [
    # The bindings' sample hosts, which bindings/dotnet and bindings/pascal
    # build with their tests: Velkarin.cs compiled by hand, under Mono, and
    # Free Pascal.
    pytest.param(["mono", "dotnet_host"], [], id="dotnet"),
    pytest.param(["pascal_host"], [], id="pascal"),
]


@pytest.mark.parametrize("command, needs", RUNTIME_HOSTS)
def test_host_needs_only_the_runtime_package(build, runtime_root, tmp_path,
                                             command, needs):
    command = [getattr(build, name) for name in command]
    for name in needs:
        assert os.path.isfile(getattr(build, name)), name
    # The dynamic loader's own account (LD_DEBUG) names the library it
    # initialised; files named like the library in the current directory,
    # which are not libraries at all, are not it.
    for name in (build.names["link"], build.names["soname"]):
        (tmp_path / name).write_text("not a library\n", encoding="ascii")
    process = capture(*command, cwd=tmp_path, timeout=120,
                      env=dict(os.environ, LD_LIBRARY_PATH=runtime_root,
                               LD_DEBUG="libs"))
    assert process.returncode == 0, process.stderr[-3000:]
    # The hosts print the figure alone, as a number.
    assert float(process.stdout) > 0, process.stdout
    assert (re.findall(r"calling init: (\S*libVelkarin\S*)", process.stderr)
            == [os.path.join(runtime_root, build.names["soname"])])


# ---- Elsewhere ----

def test_source_package_holds_the_sources_alone(build, packages):
    output = os.path.join(packages.scratch, "source-package")
    run(build.cpack, "--config",
        os.path.join(packages.build, "CPackSourceConfig.cmake"), "-B", output)
    archives = [name for name in os.listdir(output)
                if os.path.isfile(os.path.join(output, name))]
    top = f"velkarin-{build.release['archive']}"
    assert archives == [f"{top}.tar.gz"]
    with tarfile.open(os.path.join(output, archives[0])) as archive:
        held = {member.name for member in archive.getmembers()
                if not member.isdir()}
    assert held == {f"{top}/{path}" for path in packages.sources}


def test_debs_need_a_tree_configured_for_usr(build, packages):
    not_for_usr = os.path.join(packages.scratch, "not-for-usr")
    run(build.cmake, "-S", packages.source, "-B", not_for_usr, "-G", "Ninja",
        f"-DCMAKE_CXX_COMPILER={build.cxx}", "-DVELKARIN_BUILD_TOOL=OFF",
        f"-DCMAKE_INSTALL_PREFIX={os.path.join(packages.scratch, 'p')}")
    process = run(build.cpack, "-G", "DEB", "--config",
                  os.path.join(not_for_usr, "CPackConfig.cmake"), check=False)
    assert process.returncode != 0, process.stdout
    assert "cmake --preset deb" in process.stdout
    assert not re.search(r"\.deb generated", process.stdout)
