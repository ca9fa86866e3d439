"""`cmake --install` of the build tree into a scratch prefix, and the
package CPack makes of it: what they hold, and that the installed tool
runs. On Linux, consumers build and run against the installation through
find_package(Velkarin) and through pkg-config, linked with the shared
library and with the static archive. On Windows the zip is checked as
Windows users get it (readme, licence, line endings, stripped binaries),
and consumers built against the installation through find_package, once
with the tree's own MinGW-w64 toolchain and once the Microsoft way (clang
and lld-link), run under Wine."""

import gzip
import os
import re
import shlex
import shutil
import struct
import tarfile
import time
import zipfile

import pefile
import pytest

from velkarin_harness.binaries import RATE_LINE, pe_header, windows_path
from velkarin_harness.commands import capture, run, tree
from velkarin_harness import wine

# The bindings for other languages, each folder's files.
BINDINGS = {
    "dotnet": ("Velkarin.cs", "README.md"),
    "pascal": ("Velkarin.pas", "README.md"),
    "vb": ("Velkarin.bas", "README.md"),
}


def binding_files(folder):
    return {f"{folder}/{language}/{name}"
            for language, names in BINDINGS.items() for name in names}


def without_loader_path():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    return env


def run_program(build, program, *arguments, **keywords):
    """The output of a program built for the tree's system: under Wine for
    a Windows tree (its emulator)."""
    return run(*build.command(program, *arguments), **keywords)


def consumer_source(build, folder):
    return os.path.join(build.source, "tests", "install", folder)


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return str(tmp_path_factory.mktemp("install"))


class Installation:
    def __init__(self, prefix):
        self.prefix = prefix
        # Relative path -> link target, or None for a file.
        self.files = tree(prefix)


@pytest.fixture(scope="module")
def installation(build, scratch):
    prefix = os.path.join(scratch, "prefix")
    run(build.cmake, "--install", build.directory, "--prefix", prefix)
    return Installation(prefix)


def pack(build, output, **env):
    """cpack into `output`, with `env` added to (or, where None, taken from)
    the environment; the archive's path, the only one made."""
    environment = dict(os.environ)
    for key, value in env.items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    run(build.cpack, "--config",
        os.path.join(build.directory, "CPackConfig.cmake"), "-B", output,
        env=environment)
    packages = [name for name in os.listdir(output)
                if name.endswith((".tar.gz", ".zip"))
                and not name.endswith("-symbols.zip")]
    assert len(packages) == 1, packages
    return os.path.join(output, packages[0])


@pytest.fixture(scope="module")
def package(build, scratch):
    return pack(build, os.path.join(scratch, "packages"))


def entry_times(package):
    """Each entry's time, as the archive stores it: a zip's in local time
    (date and time fields), a tarball's in seconds since 1970."""
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            return {info.filename: info.date_time
                    for info in archive.infolist()}
    with tarfile.open(package) as archive:
        return {member.name: member.mtime for member in archive.getmembers()}


# ---- What the installation and the package hold ----

def test_holds_the_header_library_tool_and_packages(build, installation):
    files = installation.files
    names = build.names
    common = {
        "include/Velkarin.h",
        "lib/cmake/Velkarin/VelkarinConfig.cmake",
        "lib/cmake/Velkarin/VelkarinConfigVersion.cmake",
        "lib/cmake/Velkarin/VelkarinTargets.cmake",
        "lib/pkgconfig/velkarin.pc",
        "share/doc/Velkarin/LICENSE",
        "share/doc/Velkarin/README.txt",
    }
    if build.windows:
        # The readme and licence for Windows are at the top instead.
        expected = (common - {"share/doc/Velkarin/LICENSE",
                              "share/doc/Velkarin/README.txt"}) | {
            "README.txt", "LICENSE.txt",
            "bin/velkarin.exe", f"bin/{names['dll']}",
            *(f"lib/{name}" for name in names["import"]),
            "lib/Velkarin.def", "examples/app.c", "examples/load.c",
            "prometheus/velkarin.rules.yml",
            "prometheus/velkarin-dashboard.json",
            "docs/fleet.md", "docs/tool.md",
        } | binding_files("bindings")
    else:
        expected = common | {"bin/velkarin", f"lib/{names['real']}",
                             f"lib/{names['soname']}", f"lib/{names['link']}",
                             f"lib/{names['static']}",
                             "share/man/man1/velkarin.1.gz",
                             "share/bash-completion/completions/velkarin",
                             "lib/systemd/system/velkarin-textfile.service",
                             "lib/systemd/system/velkarin-textfile.timer",
                             "share/velkarin/prometheus/velkarin.rules.yml",
                             "share/velkarin/prometheus/"
                             "velkarin-dashboard.json",
                             } | binding_files("share/velkarin/bindings")
        assert files[f"lib/{names['soname']}"] == names["real"]
        assert files[f"lib/{names['link']}"] == names["soname"]
    assert expected <= set(files), sorted(expected - set(files))
    # Nothing of the build or the tests comes along.
    extra = {path for path in files if path not in expected and
             not re.fullmatch(r"lib/cmake/Velkarin/VelkarinTargets-\w+"
                              r"\.cmake", path)}
    assert extra == set()


def test_package_holds_what_the_installation_holds(build, installation,
                                                   package):
    name = os.path.basename(package)
    top = re.sub(r"\.(tar\.gz|zip)$", "", name)
    version = re.escape(build.release["archive"])
    if build.windows:
        assert re.match(rf"^velkarin-{version}-windows-x(86|64)\.zip$",
                        name), name
        with zipfile.ZipFile(package) as archive:
            held = {entry: None for entry in archive.namelist()
                    if not entry.endswith("/")}
        # A zip keeps no links.
        installed = {path: None for path in installation.files}
    else:
        assert re.match(rf"^velkarin-{version}-linux-x86_64\.tar\.gz$",
                        name), name
        with tarfile.open(package) as archive:
            held = {member.name: member.linkname or None
                    for member in archive.getmembers() if not member.isdir()}
        installed = installation.files
    assert held == {f"{top}/{path}": link for path, link in installed.items()}


def test_package_is_the_same_bytes_from_two_runs(build, scratch):
    # Two runs seconds apart, in two time zones: one time for every entry,
    # whatever the files' own times and the packer's clock.
    first = pack(build, os.path.join(scratch, "again-1"),
                 SOURCE_DATE_EPOCH=None, TZ="UTC0")
    time.sleep(2.1)  # a zip's times go in steps of two seconds
    second = pack(build, os.path.join(scratch, "again-2"),
                  SOURCE_DATE_EPOCH=None, TZ="EST5")
    with open(first, "rb") as one, open(second, "rb") as other:
        assert one.read() == other.read(), "the two packages differ"
    if build.windows:
        # The symbols zip beside each, too.
        symbols = [package[:-len(".zip")] + "-symbols.zip"
                   for package in (first, second)]
        with open(symbols[0], "rb") as one, open(symbols[1], "rb") as other:
            assert one.read() == other.read(), "the symbols zips differ"
    assert len(set(entry_times(first).values())) == 1
    # SOURCE_DATE_EPOCH, when given, is the time of every entry.
    given = pack(build, os.path.join(scratch, "given-time"),
                 SOURCE_DATE_EPOCH="1000000000")
    expected = ((2001, 9, 9, 1, 46, 40) if given.endswith(".zip")
                else 1000000000)
    assert set(entry_times(given).values()) == {expected}


# The same build tree installed twice: the form is chosen when installing,
# from the prefix given then.
@pytest.mark.parametrize("under_usr, first_line", [
    (False, "prefix=${pcfiledir}/../.."),
    (True, "prefix=/usr"),
], ids=["relocatable", "usr"])
def test_pkg_config_file_relocatable_except_under_usr(
        build, installation, scratch, require, under_usr, first_line):
    pkg_config = require("pkg-config", "reads the installed velkarin.pc")
    prefix = installation.prefix
    if under_usr:
        destdir = os.path.join(scratch, "destdir")
        run(build.cmake, "--install", build.directory, "--prefix", "/usr",
            "--component", "Development", env=dict(os.environ,
                                                   DESTDIR=destdir))
        prefix = os.path.join(destdir, "usr")
    pkgconfig = os.path.join(prefix, "lib", "pkgconfig")
    with open(os.path.join(pkgconfig, "velkarin.pc"), encoding="utf-8") as pc:
        assert pc.read().splitlines()[0] == first_line
    # --static adds the archive's define only where there is an archive:
    # none on Windows.
    flags = run(pkg_config, "--static", "--cflags", "velkarin",
                env=dict(os.environ, PKG_CONFIG_PATH=pkgconfig))
    assert ("-DVELKARIN_STATIC" in flags) == (not build.windows), flags


# ---- The installed tool ----

def test_installed_tool_finds_the_installed_library(build, installation):
    tool = os.path.join(installation.prefix, "bin",
                        "velkarin.exe" if build.windows else "velkarin")
    output = run_program(build, tool, env=without_loader_path())
    assert RATE_LINE.match(output), output


@pytest.mark.linux
def test_installed_tool_names_the_installed_library(build, installation):
    output = run(os.path.join(installation.prefix, "bin", "velkarin"),
                 "--version", env=without_loader_path())
    library = os.path.join(os.path.realpath(installation.prefix), "lib",
                           build.names["soname"])
    assert output.splitlines()[1] == f"library: {library}"


@pytest.mark.linux
def test_manual_page_is_the_tools_help(build, installation):
    path = os.path.join(installation.prefix, "share", "man", "man1",
                        "velkarin.1.gz")
    with open(path, "rb") as file:
        head = file.read(10)
    # gzip -n: no file name (flag 0x08) and no time stamp inside.
    assert head[:2] == b"\x1f\x8b"
    assert not head[3] & 0x08
    assert head[4:8] == b"\0\0\0\0"
    with gzip.open(path, "rt") as file:
        page = file.read()
    assert re.search(r'(?m)^\.TH VELKARIN "1" "[^"]+" '
                     r'"velkarin \d+\.\d+\.\d+"', page)
    assert ".SH SYNOPSIS" in page
    for option in ("count", "threads", "json", "library", "version"):
        assert rf"\-\-{option}" in page
    assert "Exit status" in page
    # Nothing of the build tree it was made in.
    assert build.directory not in page


# ---- Linux consumers ----

@pytest.mark.linux
@pytest.mark.parametrize("static", [False, True], ids=["shared", "static"])
def test_consumer_through_find_package(build, installation, scratch, require,
                                       static):
    readelf = require("readelf", "reads what the consumer needs")
    consumer_build = os.path.join(scratch, f"consumer-cmake-static-{static}")
    run(build.cmake, "-S", consumer_source(build, "consumer"),
        "-B", consumer_build, "-G", "Ninja",
        f"-DCMAKE_CXX_COMPILER={build.cxx}",
        f"-DCMAKE_PREFIX_PATH={installation.prefix}",
        f"-DCONSUMER_STATIC={'ON' if static else 'OFF'}")
    run(build.cmake, "--build", consumer_build)
    consumer = os.path.join(consumer_build, "consumer")
    needed = run(readelf, "-d", consumer)
    # The imported target carries the library's place into the RUNPATH; the
    # archive leaves nothing to find at run time.
    assert (f"[{build.names['soname']}]" in needed) == (not static), needed
    output = run(consumer, env=without_loader_path())
    assert RATE_LINE.match(output), output


@pytest.mark.linux
@pytest.mark.parametrize("pkg_config_arguments, compiler_arguments, dynamic", [
    (["--cflags", "--libs"], ["-Wl,-rpath,{libdir}"], True),
    # --static: the archive's define, and a program linked whole.
    (["--static", "--cflags", "--libs"],
     ["-static", "-DCONSUMER_EXPECTS_STATIC"], False),
], ids=["shared", "static"])
def test_consumer_through_pkg_config(build, installation, scratch, require,
                                     pkg_config_arguments,
                                     compiler_arguments, dynamic):
    pkg_config = require("pkg-config", "gives the consumer's flags")
    readelf = require("readelf", "reads what the consumer needs")
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(
        installation.prefix, "lib", "pkgconfig"))
    libdir = run(pkg_config, "--variable=libdir", "velkarin", env=env).strip()
    assert (os.path.realpath(libdir)
            == os.path.realpath(os.path.join(installation.prefix, "lib")))
    flags = run(pkg_config, *pkg_config_arguments, "velkarin", env=env)
    program = os.path.join(scratch, f"consumer-pkg-config-{dynamic}")
    run(build.cxx, "-std=c++17", "-o", program,
        os.path.join(consumer_source(build, "consumer"), "consumer.cpp"),
        *shlex.split(flags),
        *(argument.format(libdir=libdir) for argument in compiler_arguments))
    needed = run(readelf, "-d", program)
    assert (f"[{build.names['soname']}]" in needed) == dynamic, needed
    output = run(program, env=without_loader_path())
    assert RATE_LINE.match(output), output


# ---- The zip, as Windows users get it ----

@pytest.fixture(scope="module")
def zip_entries(package):
    """The zip's files, by their path under its top folder: their bytes."""
    top = os.path.basename(package)[:-len(".zip")]
    with zipfile.ZipFile(package) as archive:
        return {name[len(top) + 1:]: archive.read(name)
                for name in archive.namelist() if not name.endswith("/")}


@pytest.mark.windows
@pytest.mark.parametrize("name", [
    "README.txt", "LICENSE.txt", "lib/Velkarin.def", "include/Velkarin.h",
    "examples/app.c", "examples/load.c", "prometheus/velkarin.rules.yml",
    "prometheus/velkarin-dashboard.json", "docs/fleet.md", "docs/tool.md",
    *sorted(binding_files("bindings"))])
def test_zip_documents_have_windows_line_endings(zip_entries, name):
    assert b"\r\n" in zip_entries[name]
    assert re.search(rb"(?<!\r)\n", zip_entries[name]) is None


@pytest.mark.windows
def test_zip_readme_is_windows_users_own_and_names_everything(build,
                                                             zip_entries):
    readme = zip_entries["README.txt"].decode("ascii")
    # The version the zip's own name carries, a prerelease's too.
    assert readme.startswith(f"Velkarin {build.release['archive']} for Windows, ")
    for name in zip_entries:
        path = name.replace("/", "\\")
        folder = os.path.dirname(name).replace("/", "\\") + "\\"
        assert path in readme or ("/" in name and folder in readme), path


# Release binaries: no COFF symbol table. The link time stamp is lld's
# hash of the image (/Brepro), not 0, and a REPRO entry in the debug
# directory says so; the CodeView record carries the same stamp.
@pytest.mark.windows
@pytest.mark.parametrize("name", ["dll", "bin/velkarin.exe"])
def test_zip_binaries_are_stripped_and_stamped_by_hash(build, zip_entries,
                                                       name):
    image = zip_entries[f"bin/{build.names['dll']}" if name == "dll"
                        else name]
    stamp, symbols, count = struct.unpack_from("<III", image,
                                               pe_header(image) + 8)
    assert (symbols, count) == (0, 0)
    assert stamp != 0
    pe = pefile.PE(data=image)
    kinds = {entry.struct.Type: entry.struct.TimeDateStamp
             for entry in pe.DIRECTORY_ENTRY_DEBUG}
    repro = pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_REPRO"]
    codeview = pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_CODEVIEW"]
    assert repro in kinds, kinds
    assert kinds[repro] == kinds[codeview] == stamp


# The DLL and the tool, different images, get different keys.
@pytest.mark.windows
def test_zip_binaries_have_keys_of_their_own(build, zip_entries):
    keys = {store_key(pefile.PE(data=zip_entries[name]))
            for name in MODULES}
    assert len(keys) == len(MODULES), keys


@pytest.mark.windows
def test_zip_dll_has_no_compiler_identification(build, zip_entries):
    assert b"GCC: (GNU)" not in zip_entries[f"bin/{build.names['dll']}"]


# ---- Windows consumers, through find_package, run under Wine ----

def gnu_way(build, _):
    """The tree's own MinGW-w64 toolchain."""
    return [f"-DCMAKE_TOOLCHAIN_FILE={build.toolchain}",
            "-DCMAKE_EXE_LINKER_FLAGS=-static"]


def microsoft_way(build, _):
    """clang for *-windows-msvc and lld-link, for this tree's machine."""
    source = consumer_source(build, "consumer-msvc")
    return ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source,
                                                     "clang-msvc.cmake"),
            f"-DVELKARIN_MSVC_TARGET={build.msvc_target}"]


def microsoft_way_with_gnu_import_library(build, installation):
    """The same, handed libVelkarin.dll.a in Velkarin.lib's place."""
    gnu = os.path.join(installation.prefix, "lib", "libVelkarin.dll.a")
    return microsoft_way(build, installation) + [
        f"-DCONSUMER_IMPORT_LIBRARY={gnu}"]


# On x86 the Microsoft way links with /safeseh, which every import library
# must be fit for: README.txt says both are.
@pytest.mark.windows
@pytest.mark.parametrize("folder, options, links, never_links", [
    ("consumer", gnu_way, r"libVelkarin\.dll\.a", r"[/\\]Velkarin\.lib\b"),
    ("consumer-msvc", microsoft_way, r"[/\\]Velkarin\.lib\b",
     r"libVelkarin\.dll\.a"),
    ("consumer-msvc", microsoft_way_with_gnu_import_library,
     r"libVelkarin\.dll\.a", r"[/\\]Velkarin\.lib\b"),
], ids=["gnu", "msvc", "msvc-gnu-import-library"])
def test_windows_consumer_through_find_package(
        build, installation, scratch, folder, options, links, never_links):
    consumer_build = os.path.join(scratch, f"{folder}-{options.__name__}")
    run(build.cmake, "-S", consumer_source(build, folder),
        "-B", consumer_build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DVelkarin_DIR=" + os.path.join(installation.prefix, "lib", "cmake",
                                         "Velkarin"),
        *options(build, installation))
    output = run(build.cmake, "--build", consumer_build, "--verbose")
    link_lines = [line for line in output.splitlines()
                  if "consumer.exe" in line and " -o " in line]
    assert len(link_lines) == 1, output
    (link,) = link_lines
    assert re.search(links, link), link
    assert not re.search(never_links, link), link
    shutil.copy(os.path.join(installation.prefix, "bin", build.names["dll"]),
                consumer_build)
    output = run_program(build, os.path.join(consumer_build, "consumer.exe"))
    print(f"{folder}: {output}", end="")
    assert RATE_LINE.match(output), output


# ---- The symbols zip and the PDBs, as a debugger reads them ----

MODULES = ["bin/Velkarin.dll", "bin/velkarin.exe"]


def store_key(pe):
    """A module's symbol-server key: TimeDateStamp as 8 hex digits, then
    SizeOfImage in hex."""
    return (f"{pe.FILE_HEADER.TimeDateStamp:08X}"
            f"{pe.OPTIONAL_HEADER.SizeOfImage:X}")


def find_in_store(store, name, key):
    """What a debugger given `store` as its symbol path opens for `name`
    under `key`: <store>\\<name>\\<key>\\<name>, case ignored as
    Windows ignores it."""
    path = store
    for part in (name, key, name):
        matches = [entry for entry in os.listdir(path)
                   if entry.lower() == part.lower()]
        assert len(matches) == 1, (path, part, os.listdir(path))
        path = os.path.join(path, matches[0])
    return path


@pytest.fixture(scope="module")
def symbols(package, scratch):
    """The symbols zip beside the package, unpacked: the store's folder."""
    zipped = package[:-len(".zip")] + "-symbols.zip"
    assert os.path.exists(zipped), f"no {os.path.basename(zipped)} beside "\
        "the package"
    top = os.path.basename(zipped)[:-len(".zip")]
    folder = os.path.join(scratch, "symbols")
    with zipfile.ZipFile(zipped) as archive:
        names = archive.namelist()
        archive.extractall(folder)
    assert all(name.startswith(top + "/") for name in names), names
    return os.path.join(folder, top)


# Windows folders ignore case: two paths of a zip that differ only by case
# (a file, or any folder above it) become one when unpacked there.
@pytest.mark.windows
def test_no_two_paths_in_a_windows_zip_differ_only_by_case(package):
    zips = [package, package[:-len(".zip")] + "-symbols.zip"]
    for zipped in zips:
        with zipfile.ZipFile(zipped) as archive:
            names = archive.namelist()
        paths = set()
        for name in names:
            parts = name.rstrip("/").split("/")
            paths.update("/".join(parts[:end])
                         for end in range(1, len(parts) + 1))
        spellings = {}
        for path in paths:
            spellings.setdefault(path.lower(), set()).add(path)
        clashes = [sorted(spelled) for spelled in spellings.values()
                   if len(spelled) > 1]
        assert clashes == [], (os.path.basename(zipped), clashes)


# The store holds each module and each PDB under its key, and nothing else.
@pytest.mark.windows
def test_symbols_zip_is_a_symbol_store(zip_entries, symbols):
    expected = set()
    for name in MODULES:
        pe = pefile.PE(data=zip_entries[name])
        module = os.path.basename(name)
        signature, pdb_name = code_view(zip_entries[name])
        expected |= {f"{module}/{store_key(pe)}/{module}".lower(),
                     f"{pdb_name}/{signature}/{pdb_name}".lower()}
        with open(find_in_store(symbols, module, store_key(pe)), "rb") as file:
            assert file.read() == zip_entries[name], name
    held = {path.replace(os.sep, "/").lower() for path in tree(symbols)}
    assert held == expected


def code_view(image):
    """The CodeView record of a PE image's debug directory: the PDB's GUID
    and age as one text (pefile's Signature_String) and its file name."""
    pe = pefile.PE(data=image)
    records = [entry.entry for entry in pe.DIRECTORY_ENTRY_DEBUG
               if entry.struct.Type == pefile.DEBUG_TYPE[
                   "IMAGE_DEBUG_TYPE_CODEVIEW"]]
    assert len(records) == 1, records
    return (records[0].Signature_String,
            records[0].PdbFileName.rstrip(b"\0").decode())


def pdb_summary(build, pdb):
    """GUID and age as llvm-pdbutil reads them from the PDB, in pefile's
    form (the GUID's hex digits, then the age), and its public names."""
    text = run(build.pdbutil, "dump", "--summary", "--publics", pdb)
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", text).group(1)
    age = int(re.search(r"Age: (\d+)", text).group(1))
    publics = re.findall(r"S_PUB32 \[size = \d+\] `([^`]+)`", text)
    return guid.replace("-", "") + f"{age:X}", publics


@pytest.mark.windows
@pytest.mark.parametrize("name", MODULES)
def test_each_module_names_its_pdb_in_the_symbols_zip(build, zip_entries,
                                                      symbols, name):
    signature, pdb_name = code_view(zip_entries[name])
    # The file's own name, no build path: the same bytes from any clone.
    assert pdb_name == os.path.splitext(os.path.basename(name))[0] + ".pdb"
    guid_and_age, publics = pdb_summary(
        build, find_in_store(symbols, pdb_name, signature))
    assert guid_and_age == signature
    # x86 names C functions with a leading underscore.
    exported = "ProcSpeedCalc" if name.endswith(".dll") else "main"
    assert {exported, "_" + exported} & set(publics), publics[:20]


# An address inside the one export, as a crash dump would give it, reads
# back as ProcSpeedCalc with the store as the symbol path: the module found
# by its time stamp and size, as a dump names it, and the PDB by the
# module's CodeView record, each under its key.
@pytest.mark.windows
def test_an_address_in_the_dll_symbolises_through_the_store(
        build, zip_entries, symbols, tmp_path):
    pe = pefile.PE(data=zip_entries["bin/Velkarin.dll"])
    module = find_in_store(symbols, "Velkarin.dll", store_key(pe))
    signature, pdb_name = code_view(zip_entries["bin/Velkarin.dll"])
    shutil.copy(module, tmp_path / "Velkarin.dll")
    shutil.copy(find_in_store(symbols, pdb_name, signature),
                tmp_path / pdb_name)
    (export,) = pe.DIRECTORY_ENTRY_EXPORT.symbols
    address = pe.OPTIONAL_HEADER.ImageBase + export.address + 4
    shown = run(build.symbolizer, "--obj", str(tmp_path / "Velkarin.dll"),
                hex(address), cwd=str(tmp_path))
    assert shown.splitlines()[0].lstrip("_") == "ProcSpeedCalc", shown


# A debugger stopped inside ProcSpeedCalc's spin walks to its caller. The
# helper stops a thread in the DLL's own code (not in the
# QueryPerformanceCounter it calls) and dumps the process; winedbg walks
# the dump. On x86 it walks by EBP alone (lld writes no FPO data), so the
# frame pointer the DLL keeps is what carries it to the caller; the store
# names the DLL's frames. Wine 8's winedbg reads these PDBs no further than "Missing
# hash table" and then faults, so it is given the module without its PDB.
@pytest.mark.windows
def test_a_stack_walk_from_inside_the_spin_reaches_the_caller(
        build, zip_entries, symbols, tmp_path):
    winedbg = build.optional("winedbg", "Windows trees with Wine")
    helper = build.optional("spin_dump", "Windows trees")
    pe = pefile.PE(data=zip_entries["bin/Velkarin.dll"])
    folder = tmp_path / "module"
    folder.mkdir()
    shutil.copy(find_in_store(symbols, "Velkarin.dll", store_key(pe)),
                folder / "Velkarin.dll")
    dump = tmp_path / "spin.mdmp"
    output = run_program(build, helper,
                         windows_path(str(folder / "Velkarin.dll")),
                         windows_path(str(dump)))
    caller = int(re.search(r"^caller \+0x([0-9a-f]+)$", output,
                           re.MULTILINE).group(1), 16)
    prefix = wine.of_tree(build)
    prefix.start()
    shown = capture(winedbg, str(dump), input="bt\nquit\n", cwd=tmp_path,
                    env=prefix.environment(), timeout=90).stdout
    print(shown)
    frames = re.findall(r"^(?:=>| ) ?(\d+) 0x[0-9a-f]+ in (\S+) \(\+0x"
                        r"([0-9a-f]+)\)", shown, re.MULTILINE)
    # The first walk only: winedbg may read the dump again after it.
    walk = [frame for at, frame in enumerate(frames)
            if all(int(earlier[0]) < int(frame[0]) for earlier in frames[:at])]
    assert walk and walk[0][:2] == ("0", "velkarin"), shown
    # The DLL's frames named through the store: module and PDB under their
    # keys.
    signature, pdb_name = code_view(zip_entries["bin/Velkarin.dll"])
    shutil.copy(find_in_store(symbols, pdb_name, signature),
                tmp_path / pdb_name)
    shutil.copy(folder / "Velkarin.dll", tmp_path / "Velkarin.dll")
    ours = [frame for frame in walk if frame[1] == "velkarin"]
    named = run(build.symbolizer, "--obj", str(tmp_path / "Velkarin.dll"),
                *(hex(pe.OPTIONAL_HEADER.ImageBase + int(offset, 16))
                  for _, _, offset in ours), cwd=str(tmp_path))
    names = [block.splitlines()[0].lstrip("_")
             for block in named.strip().split("\n\n")]
    assert len(names) == len(ours), named
    if build.bits == "64" and len(walk) == 1:
        pytest.xfail("Wine 8's winedbg unwinds no x64 frame from a dump, "
                     "though the DLL's .pdata covers the address")
    assert "ProcSpeedCalc" in names, (shown, names)
    # The frame after ProcSpeedCalc's is its caller's: the return address,
    # just past the call, inside the helper's function.
    after = walk.index(ours[names.index("ProcSpeedCalc")]) + 1
    assert after < len(walk), shown
    _, caller_module, caller_offset = walk[after]
    helper_name = os.path.splitext(os.path.basename(helper))[0]
    assert caller_module == helper_name, shown
    assert 0 < int(caller_offset, 16) - caller < 0x100, (shown, caller)


# The tool links the stack protector's and _FORTIFY_SOURCE's checks, as
# the Linux programs do; its PDB names what the static link took in.
@pytest.mark.windows
def test_the_tool_carries_the_stack_protector_and_fortify(build, zip_entries,
                                                          symbols):
    signature, pdb_name = code_view(zip_entries["bin/velkarin.exe"])
    _, publics = pdb_summary(build,
                             find_in_store(symbols, pdb_name, signature))
    names = {name.lstrip("_") for name in publics}
    assert {"stack_chk_fail", "stack_chk_guard"} <= names
    assert any(name.endswith("_chk") for name in names), sorted(names)[:40]
