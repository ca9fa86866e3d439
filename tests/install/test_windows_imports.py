"""What the Windows modules import, against the lists docs/binaries.md
gives ("Windows: imports"), read with python3-pefile: the doc holds the
fact, the modules are checked against it, both ways. And the link step
that makes them, cmake/link-with-lld, with stand-ins for gcc and lld."""

import os
import re
import stat
import subprocess
import sys

import pefile  # Debian package python3-pefile
import pytest

MACHINES = {"32": "x86", "64": "x64"}


def documented_imports(source):
    """{(module, machine): {dll: {function, ...}}} from docs/binaries.md:
    a '#### `module`, machine' heading, then '- `DLL`: `name`, ...' items,
    each running on over indented lines."""
    with open(os.path.join(source, "docs", "binaries.md"),
              encoding="utf-8") as file:
        text = file.read()
    section = text.split("## Windows: imports", 1)[1].split("\n## ", 1)[0]
    # An item's indented lines joined to it.
    section = re.sub(r"\n  +", " ", section)
    lists = {}
    current = None
    for line in section.splitlines():
        heading = re.match(r"^#### `([^`]+)`, (x86|x64)$", line)
        item = re.match(r"^- `([^`]+)`: (.*)$", line)
        if heading:
            current = lists.setdefault(heading.groups(), {})
        elif item and current is not None:
            current[item.group(1)] = set(re.findall(r"`([^`]+)`",
                                                    item.group(2)))
    return lists


def built_imports(path):
    pe = pefile.PE(path)
    return {entry.dll.decode(): {imported.name.decode()
                                 for imported in entry.imports
                                 if imported.name}
            for entry in pe.DIRECTORY_ENTRY_IMPORT}


@pytest.mark.windows
@pytest.mark.parametrize("entry", ["library", "tool"])
def test_imports_are_the_ones_the_doc_lists(build, entry):
    path = getattr(build, entry)
    key = (os.path.basename(path), MACHINES[build.bits])
    documented = documented_imports(build.source)
    assert key in documented, f"docs/binaries.md lists no imports for {key}"
    assert built_imports(path) == documented[key]


# ---- cmake/link-with-lld ----

STAND_IN_GCC = """#!/bin/sh
# Shows a link line as gcc -### does, on standard error.
case " $* " in
  *" -### "*) echo ' "/stand-in/collect2" -o out.exe in.o' >&2 ;;
esac
exit 0
"""


def program(folder, name, text):
    path = folder / name
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


# Ninja sees the link fail when lld fails: the launcher passes lld's
# status on, and its output.
@pytest.mark.windows
@pytest.mark.parametrize("status", [0, 1, 3])
def test_link_with_lld_passes_on_the_linkers_status(build, tmp_path, status):
    gcc = program(tmp_path, "gcc", STAND_IN_GCC)
    lld = program(tmp_path, "ld.lld", "#!/bin/sh\n"
                  "echo \"lld: $*\" >&2\n"
                  f"exit {status}\n")
    launcher = os.path.join(build.source, "cmake", "link-with-lld")
    done = subprocess.run([sys.executable, launcher, lld, gcc, "in.o",
                           "-o", "out.exe"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status, done.stderr
    assert "lld: -o out.exe in.o" in done.stderr
