"""The source package made beside the Debian packages holds the sources
alone, and a tree not configured for /usr makes no .deb."""

import os
import re
import tarfile

import pytest

from velkarin_harness.commands import run

pytestmark = [
    pytest.mark.linux,
    # Each test's own limit leaves out the packages' build, which the first
    # test to ask for them waits for (a whole release tree compiled, packed
    # and linted: 17 s here, more on a slow machine); its commands have
    # limits of their own, and CTest's TIMEOUT bounds the whole run.
    pytest.mark.timeout(60, func_only=True),
]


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
