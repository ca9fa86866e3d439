"""scripts/setup-debian against stand-ins for dpkg, dpkg-query, apt-get
and id, which record what would have been done: which packages it installs,
and that it adds the i386 architecture only for a package of it."""

import os

import pytest

from velkarin_harness.commands import run

# Each stand-in appends its command line to $LOG. dpkg-query reports the
# packages in $INSTALLED as installed; dpkg lists $FOREIGN as the foreign
# architectures.
STAND_INS = {
    "id": 'echo 0\n',
    "dpkg-query": (
        'for package; do :; done\n'
        'case " $INSTALLED " in *" $package "*)\n'
        '  echo "install ok installed"; exit 0 ;; esac\n'
        'exit 1\n'),
    "dpkg": (
        'if [ "$1" = --print-foreign-architectures ]; then\n'
        '  [ -z "$FOREIGN" ] || echo "$FOREIGN"; exit 0\n'
        'fi\n'
        'echo "dpkg $*" >>"$LOG"\n'),
    "apt-get": 'echo "apt-get $*" >>"$LOG"\n',
}


@pytest.fixture
def setup(build, tmp_path):
    """setup(*arguments, installed=, foreign=): the finished run of the
    script over the stand-ins, and the commands it would have run."""
    log = tmp_path / "log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in STAND_INS.items():
        path = bin_dir / name
        path.write_text("#!/bin/sh\n" + body, encoding="utf-8")
        path.chmod(0o755)
    script = os.path.join(build.source, "scripts", "setup-debian")

    def run_setup(*arguments, installed="", foreign=""):
        process = run("sh", script, *arguments, check=False,
                      env=dict(os.environ,
                               PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
                               LOG=str(log), INSTALLED=installed,
                               FOREIGN=foreign))
        try:
            commands = log.read_text(encoding="utf-8").splitlines()
            log.unlink()
        except FileNotFoundError:
            commands = []
        return process, commands
    return run_setup


def installs(commands):
    (install,) = [line for line in commands if " install " in line]
    return install.split(" --no-install-recommends ")[1].split()


@pytest.mark.parametrize("arguments, everything_but_lintian, foreign, added", [
    (["--build"], False, "", False),
    ([], False, "", True),
    ([], False, "i386", False),  # there already
    # wine32:i386 installed: nothing of i386 is missing.
    ([], True, "", False),
])
def test_i386_is_added_only_for_a_package_of_it(
        setup, arguments, everything_but_lintian, foreign, added):
    installed = ""
    if everything_but_lintian:
        installed = " ".join(name for name in installs(setup()[1])
                             if name != "lintian")
    process, commands = setup(*arguments, installed=installed,
                              foreign=foreign)
    assert process.returncode == 0, process.stdout
    assert ("dpkg --add-architecture i386" in commands) == added, commands
    if added:
        assert commands[0] == "dpkg --add-architecture i386"
    assert commands[-2].startswith("apt-get update"), commands
    packages = installs(commands)
    assert (any(name.endswith(":i386") for name in packages)
            == (not arguments and not installed)), packages


def test_build_set_is_part_of_the_full_set(setup):
    build_set = set(installs(setup("--build")[1]))
    full = set(installs(setup()[1]))
    assert build_set < full
    assert "wine32:i386" in full


def test_nothing_to_do_when_everything_is_installed(setup):
    full = " ".join(installs(setup()[1]))
    process, commands = setup(installed=full)
    assert process.returncode == 0, process.stdout
    assert "everything needed is installed" in process.stdout
    assert commands == []


def test_an_unknown_argument_is_a_usage_error(setup):
    process, commands = setup("--bogus")
    assert process.returncode == 2
    assert "usage: setup-debian [--build]" in process.stdout
    assert commands == []
