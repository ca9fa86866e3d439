"""What the Debian packages' test files share: the packages' names, the
maintainer scripts each holds, where the units go, and a package's list
of files."""

from velkarin_harness.commands import run

PACKAGES = ("libvelkarin1", "libvelkarin-dev", "velkarin")

# ldconfig runs through the library's trigger; the tool's scripts are its
# systemd units' (test_debs_units.py).
MAINTAINER_SCRIPTS = {"libvelkarin1": set(), "libvelkarin-dev": set(),
                      "velkarin": {"postinst", "prerm", "postrm"}}

UNITS = "usr/lib/systemd/system"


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
