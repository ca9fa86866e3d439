"""The tool package's textfile collector: its service and timer (verified,
with the fleet docs' drop-in, and run as the unit runs it against the
folder's owner), its maintainer scripts' calls of deb-systemd-helper and
systemctl, through an enabled timer's removal and purge, and the
collector's file they write first and take away on a purge."""

import gzip
import os
import pwd
import shlex
import shutil
import subprocess

import pytest

from velkarin_harness.commands import capture, run
from velkarin_harness.debs import MAINTAINER_SCRIPTS, UNITS, deb_contents
from velkarin_harness.markdown import fenced_blocks

pytestmark = [
    pytest.mark.linux,
    # Each test's own limit leaves out the packages' build, which the first
    # test to ask for them waits for (a whole release tree compiled, packed
    # and linted: 17 s here, more on a slow machine); its commands have
    # limits of their own, and CTest's TIMEOUT bounds the whole run.
    pytest.mark.timeout(60, func_only=True),
]


# ---- The textfile collector's timer ----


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

