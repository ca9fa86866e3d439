"""Signing the DLL and the tool with the signer's own certificate
(cmake/signing.cmake), as docs/windows.md shows it: a throwaway code-signing
certificate in a .pfx, converted with the doc's commands; a tree of its own
configured from the same preset as the Windows tree under test, with the
key encrypted, its passphrase in a file and a timestamp server (a local
one, answered by `openssl ts`); built, packed into the zip and the wheel,
and checked with osslsigncode. The tree under test itself signs nothing,
and its installation and zip carry its build's files byte for byte."""

import http.server
import os
import re
import struct
import subprocess
import threading
import zipfile

import pytest

from velkarin_harness.binaries import pe_header
from velkarin_harness.commands import run

# Each test may be the first to ask for the signing tree, which is
# configured, built and packed then: 20-40 s here, more on a slow machine.
pytestmark = [pytest.mark.windows, pytest.mark.timeout(240)]

PASSPHRASE = "signing test passphrase 7f3a"
SUBJECT = "/CN=Velkarin signing test"
TSA_SUBJECT = "/CN=Velkarin signing test timestamps"
PACKED = ("bin/Velkarin.dll", "bin/velkarin.exe")


def openssl(*arguments, cwd):
    return run("openssl", *arguments, cwd=cwd, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def keys(tmp_path_factory, require):
    """A throwaway code-signing certificate, handed over as a signer gets
    one (a .pfx with a passphrase) and turned into the PEM files the build
    takes with docs/windows.md's commands; and a timestamp authority's
    certificate and key."""
    require("openssl", "makes the throwaway certificates")
    folder = tmp_path_factory.mktemp("keys")
    for name, secret in (("passphrase", PASSPHRASE),
                         ("pfx-passphrase", "the .pfx's own")):
        (folder / name).write_text(secret + "\n", encoding="utf-8")
        os.chmod(folder / name, 0o600)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-keyout", "issued-key.pem", "-out", "issued-cert.pem",
            "-days", "1", "-subj", SUBJECT,
            "-addext", "extendedKeyUsage=codeSigning", cwd=folder)
    openssl("pkcs12", "-export", "-in", "issued-cert.pem",
            "-inkey", "issued-key.pem", "-passout", "file:pfx-passphrase",
            "-out", "signing.pfx", cwd=folder)
    # docs/windows.md, "Signing": the .pfx to a certificate and a key
    # encrypted with the passphrase in its file; the .pfx's password,
    # which the doc's commands ask for, comes from a file here.
    pfx = ("pkcs12", "-in", "signing.pfx", "-passin", "file:pfx-passphrase")
    openssl(*pfx, "-nokeys", "-out", "cert.pem", cwd=folder)
    openssl(*pfx, "-nocerts", "-passout", "file:passphrase", "-out", "key.pem",
            cwd=folder)
    assert "ENCRYPTED PRIVATE KEY" in (folder / "key.pem").read_text()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
            "-keyout", "tsa-key.pem", "-out", "tsa-cert.pem", "-days", "1",
            "-subj", TSA_SUBJECT,
            "-addext", "extendedKeyUsage=critical,timeStamping", cwd=folder)
    return folder


class TimestampAuthority(http.server.BaseHTTPRequestHandler):
    """RFC 3161 over HTTP, as osslsigncode -ts asks for it: each query
    answered by `openssl ts -reply`."""

    def do_POST(self):
        folder = self.server.folder
        query = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.queries.append(self.headers["Content-Type"])
        (folder / "query.tsq").write_bytes(query)
        run("openssl", "ts", "-reply", "-config", "tsa.cnf",
            "-queryfile", "query.tsq", "-out", "reply.tsr", cwd=folder)
        reply = (folder / "reply.tsr").read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="module")
def timestamps(keys):
    """A local timestamp server: its URL, and the queries it answered."""
    (keys / "tsa.cnf").write_text(
        "[ tsa ]\ndefault_tsa = local\n"
        "[ local ]\nserial = serial\n"
        "signer_cert = tsa-cert.pem\nsigner_key = tsa-key.pem\n"
        "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
        "digests = sha256, sha384, sha512\ness_cert_id_alg = sha256\n",
        encoding="utf-8")
    (keys / "serial").write_text("01\n", encoding="utf-8")
    server = http.server.HTTPServer(("127.0.0.1", 0), TimestampAuthority)
    server.folder = keys
    server.queries = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}/", server.queries
    server.shutdown()
    server.server_close()


def cache_entry(tree, name):
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as file:
        for line in file:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def windows_preset(build):
    return "windows-x86" if build.bits == "32" else "windows-x64"


def configure(build, tree, *options, check=True):
    """Configures a tree of the tree under test's preset without its tests,
    as docs/windows.md does with the preset itself."""
    return run(build.cmake, "-S", build.source, "--preset",
               windows_preset(build), "-B", str(tree),
               "-DVELKARIN_BUILD_TESTS=OFF", *options, check=check,
               stdin=subprocess.DEVNULL)


def packages_of(folder):
    """The zips cpack made in `folder`, less the symbols zip beside each."""
    return [path for path in folder.glob("*.zip")
            if not path.name.endswith("-symbols.zip")]


class Signed:
    """The signing tree and what it packed."""

    def __init__(self, tree):
        self.tree = tree
        (self.zip,) = packages_of(tree / "packages")
        (self.wheel,) = (tree / "packages").glob("*.whl")

    def packed(self, name):
        """A file of the zip, by its path under the zip's folder."""
        with zipfile.ZipFile(self.zip) as archive:
            (entry,) = [entry for entry in archive.namelist()
                        if entry.split("/", 1)[1] == name]
            return archive.read(entry)


@pytest.fixture(scope="module")
def signed(build, keys, timestamps, tmp_path_factory, require):
    require("osslsigncode", "signs the DLL and the tool")
    url, _ = timestamps
    tree = tmp_path_factory.mktemp("signing") / "tree"
    # docs/windows.md, "Signing": configure, build, pack the zip and the
    # wheel.
    configure(build, tree,
              f"-DVELKARIN_SIGN_CERTIFICATE={keys / 'cert.pem'}",
              f"-DVELKARIN_SIGN_KEY={keys / 'key.pem'}",
              f"-DVELKARIN_SIGN_PASSWORD_FILE={keys / 'passphrase'}",
              f"-DVELKARIN_SIGN_TIMESTAMP_URL={url}")
    # The local timestamp server is asked directly, whatever proxy the
    # environment names.
    local = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    run(build.cmake, "--build", str(tree), "-j4", env=local,
        stdin=subprocess.DEVNULL)
    run(build.cpack, cwd=tree, stdin=subprocess.DEVNULL)
    run(build.cmake, "--build", str(tree), "--target", "wheel",
        stdin=subprocess.DEVNULL)
    return Signed(tree)


@pytest.fixture(scope="module")
def unsigned_zip(build, tmp_path_factory):
    """The zip of the tree under test, which signs nothing."""
    if cache_entry(build.directory, "VELKARIN_SIGN_CERTIFICATE"):
        pytest.skip("the tree under test signs: its zip is not the "
                    "unsigned one")
    packages = tmp_path_factory.mktemp("unsigned")
    run(build.cpack, "--config",
        os.path.join(build.directory, "CPackConfig.cmake"),
        "-B", str(packages), stdin=subprocess.DEVNULL)
    (archive,) = packages_of(packages)
    return archive


def built(build, name):
    return build.library if name.endswith(".dll") else build.tool


def read(path):
    with open(path, "rb") as file:
        return file.read()


# ---- Without a certificate ----

def test_unsigned_install_and_zip_carry_the_builds_own_files(
        build, unsigned_zip, tmp_path):
    run(build.cmake, "--install", build.directory, "--prefix",
        str(tmp_path), stdin=subprocess.DEVNULL)
    with zipfile.ZipFile(unsigned_zip) as archive:
        entries = {entry.split("/", 1)[1]: entry
                   for entry in archive.namelist()}
        for name in PACKED:
            own = read(built(build, name))
            assert read(tmp_path / name) == own, name
            assert archive.read(entries[name]) == own, name
            assert security_directory(own) == (0, 0), name


# ---- The signatures ----

def verify(keys, path):
    return run("osslsigncode", "verify", "-CAfile", str(keys / "cert.pem"),
               "-TSA-CAfile", str(keys / "tsa-cert.pem"), "-in", str(path))


@pytest.mark.parametrize("where, name", [
    ("zip", "bin/Velkarin.dll"),
    ("zip", "bin/velkarin.exe"),
    ("wheel", "velkarin/Velkarin.dll"),
])
def test_packed_files_carry_a_verified_sha256_signature(
        signed, keys, timestamps, tmp_path, where, name):
    if where == "zip":
        image = signed.packed(name)
    else:
        with zipfile.ZipFile(signed.wheel) as wheel:
            image = wheel.read(name)
        # The wheel carries the zip's signed DLL, not a signing of its own.
        assert image == signed.packed("bin/Velkarin.dll")
    path = tmp_path / os.path.basename(name)
    path.write_bytes(image)
    report = verify(keys, path)
    assert "Signature verification: ok" in report, report
    assert "Timestamp Server Signature verification: ok" in report, report
    assert re.search(r"^Message digest algorithm\s*: SHA256$", report,
                     re.MULTILINE), report
    assert f"Subject: {SUBJECT}" in report, report
    # One timestamp a signed file: the DLL's and the tool's.
    assert timestamps[1] == ["application/timestamp-query"] * 2


def security_directory(image):
    """The PE image's certificate table: (file offset, size)."""
    header = pe_header(image)
    optional = header + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    return struct.unpack_from("<II", image, directories + 4 * 8)


def image_parts(image):
    """The headers, with the two fields signing sets (the checksum and the
    certificate table's entry) blanked, and each section's bytes by name."""
    header = pe_header(image)
    sections, optional_size = struct.unpack_from("<H12xH", image, header + 6)
    optional = header + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    headers_size = struct.unpack_from("<I", image, optional + 60)[0]
    headers = bytearray(image[:headers_size])
    headers[optional + 64:optional + 68] = bytes(4)
    directory = optional + (96 if magic == 0x10B else 112) + 4 * 8
    headers[directory:directory + 8] = bytes(8)
    contents = {}
    for index in range(sections):
        entry = optional + optional_size + 40 * index
        name = image[entry:entry + 8].rstrip(b"\0").decode()
        size, offset = struct.unpack_from("<II", image, entry + 16)
        contents[name] = image[offset:offset + size]
    return bytes(headers), contents


def objdump_p(objdump, path):
    """What objdump -p says of the file, less the lines that name the file
    or the two fields that signing sets."""
    return [line for line in run(objdump, "-p", str(path)).splitlines()
            if "file format" not in line and not line.startswith("CheckSum")
            and "Security Directory" not in line]


@pytest.mark.parametrize("name", PACKED)
def test_signing_adds_a_signature_and_changes_nothing_else(
        build, signed, tmp_path, name):
    image = signed.packed(name)
    unsigned = read(signed.tree / "bin" / os.path.basename(name))
    # The signing tree's own build is the tree under test's, byte for byte:
    # its files stay unsigned.
    assert unsigned == read(built(build, name))
    offset, size = security_directory(image)
    assert offset >= len(unsigned) and offset % 8 == 0
    assert offset + size == len(image)
    assert image_parts(image) == image_parts(unsigned)
    assert ".text" in image_parts(image)[1]
    (tmp_path / "signed").write_bytes(image)
    (tmp_path / "unsigned").write_bytes(unsigned)
    assert (objdump_p(build.objdump, tmp_path / "signed")
            == objdump_p(build.objdump, tmp_path / "unsigned"))
    run("osslsigncode", "remove-signature", "-in", str(tmp_path / "signed"),
        "-out", str(tmp_path / "removed"))
    assert read(tmp_path / "removed") == unsigned


def test_signed_zip_differs_from_the_unsigned_one_in_the_two_files_alone(
        signed, unsigned_zip):
    def entries(path):
        with zipfile.ZipFile(path) as archive:
            return {info.filename.split("/", 1)[1]:
                    (info.external_attr, archive.read(info))
                    for info in archive.infolist()}
    ours, theirs = entries(signed.zip), entries(unsigned_zip)
    assert ours.keys() == theirs.keys()
    for name in ours:
        attributes, contents = ours[name]
        assert attributes == theirs[name][0], name
        assert (contents == theirs[name][1]) == (name not in PACKED), name


@pytest.mark.measuring
def test_signed_tool_measures_with_the_signed_dll_under_wine(
        build, signed, tmp_path):
    with zipfile.ZipFile(signed.zip) as archive:
        archive.extractall(tmp_path)
    (folder,) = tmp_path.iterdir()
    output = run(*build.command(str(folder / "bin" / "velkarin.exe")),
                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    assert re.fullmatch(r"[1-9][0-9]*(\.[0-9]+)? MHz\n", output), output


def test_the_passphrase_stays_out_of_the_tree(signed):
    secret = PASSPHRASE.encode()
    for directory, _, files in os.walk(signed.tree):
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                assert secret not in read(path), path


# ---- Other ways to give the key, and mistakes ----

def test_an_unencrypted_key_signs_without_a_passphrase(
        build, keys, tmp_path, require):
    require("osslsigncode", "signs the DLL")
    # The key as a signer may keep it instead, in a file only they read.
    os.chmod(keys / "issued-key.pem", 0o600)
    tree = tmp_path / "tree"
    configure(build, tree,
              f"-DVELKARIN_SIGN_CERTIFICATE={keys / 'issued-cert.pem'}",
              f"-DVELKARIN_SIGN_KEY={keys / 'issued-key.pem'}")
    run(build.cmake, "--build", str(tree), "--target",
        "velkarin_signed_velkarin_library", stdin=subprocess.DEVNULL)
    report = verify(keys, tree / "signed" / "Velkarin.dll")
    assert "Signature verification: ok" in report, report
    assert "Timestamp is not available" in report, report


@pytest.mark.parametrize("options, message", [
    (["-DVELKARIN_SIGN_CERTIFICATE={keys}/cert.pem"],
     "VELKARIN_SIGN_CERTIFICATE is set but not VELKARIN_SIGN_KEY"),
    (["-DVELKARIN_SIGN_CERTIFICATE={keys}/cert.pem",
      "-DVELKARIN_SIGN_KEY={keys}/key.pem",
      "-DVELKARIN_SIGN_PASSWORD_FILE={keys}/missing"],
     "VELKARIN_SIGN_PASSWORD_FILE: no such file"),
])
def test_signing_options_are_checked_when_configuring(
        build, keys, tmp_path, options, message):
    process = configure(build, tmp_path / "tree",
                        *(option.format(keys=keys) for option in options),
                        check=False)
    assert process.returncode != 0
    assert message in re.sub(r"\s+", " ", process.stdout), process.stdout


# Clearing the certificate alone turns signing off, whatever else stays set:
# the build signs nothing and says what it does not use.
def test_clearing_the_certificate_turns_signing_off(build, keys, tmp_path):
    tree = tmp_path / "tree"
    output = configure(build, tree, "-DVELKARIN_SIGN_CERTIFICATE=",
                       f"-DVELKARIN_SIGN_KEY={keys}/key.pem",
                       "-DVELKARIN_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/")
    said = re.sub(r"\s+", " ", output)
    for option in ("VELKARIN_SIGN_KEY", "VELKARIN_SIGN_TIMESTAMP_URL"):
        assert f"Signing is off (no VELKARIN_SIGN_CERTIFICATE): {option} " \
            "is not used" in said, output
    targets = run(build.cmake, "--build", str(tree), "--target", "help")
    assert "velkarin_signed_" not in targets
