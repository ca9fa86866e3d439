"""The Windows modules we ship (the DLL and the tool) against the rules of
BinSkim, the binary analyzer of Microsoft's SDL that Windows build
pipelines run, read with python3-pefile. Each case is named by the rule's
number and name, so that pytest -v reads as BinSkim's report; a rule that
does not apply to this machine is skipped, saying why, and one that
Debian 12's tools cannot meet is an expected failure, saying why (see
docs/binaries.md)."""

import pefile  # Debian package python3-pefile
import pytest

pytestmark = pytest.mark.windows

IMAGE_SCN_MEM_SHARED = 0x10000000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
DYNAMIC_BASE = 0x0040
HIGH_ENTROPY_VA = 0x0020
NX_COMPAT = 0x0100
NO_SEH = 0x0400
GUARD_CF = 0x4000
RELOCS_STRIPPED = 0x0001
LARGE_ADDRESS_AWARE = 0x0020  # file header characteristics
FILE_DLL = 0x2000
PAGE_SIZE = 0x1000
# Digest algorithms in an Authenticode signature, as DER object identifiers.
SHA256 = bytes.fromhex("0609608648016503040201")
WEAK_DIGESTS = {"SHA-1": bytes.fromhex("06052b0e03021a"),
                "MD5": bytes.fromhex("06082a864886f70d0205")}
EX_DLLCHARACTERISTICS = 20  # debug directory entry type
CET_COMPAT = 0x01
# The values a /GS cookie has in the image, before the loader sets it.
DEFAULT_COOKIE = {32: 0xBB40E64E, 64: 0x00002B992DDFA232}


class Module:
    def __init__(self, path):
        self.path = path
        self.pe = pefile.PE(path)
        self.bits = 64 if self.pe.FILE_HEADER.Machine == 0x8664 else 32
        self.flags = self.pe.OPTIONAL_HEADER.DllCharacteristics

    def load_config(self):
        return getattr(self.pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)

    def is_dll(self):
        return bool(self.pe.FILE_HEADER.Characteristics & FILE_DLL)

    def signature(self):
        """The Authenticode signature's bytes (WIN_CERTIFICATE), or None."""
        directory = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        if not directory.Size:
            return None
        with open(self.path, "rb") as file:
            file.seek(directory.VirtualAddress)
            return file.read(directory.Size)

    def debug_entries(self, kind):
        return [entry for entry in getattr(self.pe, "DIRECTORY_ENTRY_DEBUG",
                                           []) if entry.struct.Type == kind]


def only_64(module):
    if module.bits != 64:
        pytest.skip("NotApplicable: a 32-bit module")


def ba2001_load_image_above_four_gigabyte_address(module):
    only_64(module)
    assert module.pe.OPTIONAL_HEADER.ImageBase >= 1 << 32


def ba2009_enable_address_space_layout_randomization(module):
    assert module.flags & DYNAMIC_BASE
    assert not module.pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED


def ba2015_enable_high_entropy_virtual_addresses(module):
    only_64(module)
    if module.is_dll():
        pytest.skip("NotApplicable: a DLL (the executable decides)")
    assert module.flags & HIGH_ENTROPY_VA
    assert module.flags & DYNAMIC_BASE
    assert module.pe.FILE_HEADER.Characteristics & LARGE_ADDRESS_AWARE


def ba2016_mark_image_as_nx_compatible(module):
    if module.bits == 64:
        pytest.skip("NotApplicable: 64-bit processes always run with DEP")
    assert module.flags & NX_COMPAT


def ba2018_enable_safe_seh(module):
    if module.bits != 32:
        pytest.skip("NotApplicable: x64 handlers are in the .pdata table")
    config = module.load_config()
    if module.flags & NO_SEH:
        return
    assert config is not None, "neither NO_SEH nor a load configuration"
    assert config.struct.SEHandlerTable and config.struct.SEHandlerCount


def ba2019_do_not_mark_writable_sections_as_shared(module):
    for section in module.pe.sections:
        both = IMAGE_SCN_MEM_SHARED | IMAGE_SCN_MEM_WRITE
        assert section.Characteristics & both != both, section.Name


def ba2021_do_not_mark_writable_sections_as_executable(module):
    # Below a page, one page's protection would cover code and data.
    assert module.pe.OPTIONAL_HEADER.SectionAlignment >= PAGE_SIZE
    for section in module.pe.sections:
        both = IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_WRITE
        assert section.Characteristics & both != both, section.Name


def ba2010_do_not_mark_imports_section_as_executable(module):
    imports = module.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    section = module.pe.get_section_by_rva(imports.VirtualAddress)
    assert section is not None
    assert not section.Characteristics & IMAGE_SCN_MEM_EXECUTE


def ba2012_do_not_modify_stack_protection_cookie(module):
    config = module.load_config()
    if config is None or not config.struct.SecurityCookie:
        # No /GS cookie for the loader to set: MinGW's stack protector
        # keeps its guard in libssp's own variable.
        return
    cookie_rva = config.struct.SecurityCookie - \
        module.pe.OPTIONAL_HEADER.ImageBase
    size = 8 if module.bits == 64 else 4
    value = int.from_bytes(module.pe.get_data(cookie_rva, size), "little")
    assert value == DEFAULT_COOKIE[module.bits]


def ba2008_enable_control_flow_guard(module):
    assert module.flags & GUARD_CF
    config = module.load_config()
    assert config is not None and config.struct.GuardCFFunctionTable


def ba2025_enable_shadow_stack(module):
    only_64(module)
    entries = module.debug_entries(EX_DLLCHARACTERISTICS)
    assert entries, "no extended DLL characteristics in the debug directory"
    data = module.pe.get_data(entries[0].struct.AddressOfRawData, 4)
    assert int.from_bytes(data, "little") & CET_COMPAT


def ba2022_sign_securely(module):
    signature = module.signature()
    if signature is None:
        # tests/signing checks the digest of the files a signing tree makes.
        pytest.skip("NotApplicable: not signed")
    assert SHA256 in signature, "no SHA-256 digest in the signature"
    for name, oid in WEAK_DIGESTS.items():
        assert oid not in signature, f"a {name} digest in the signature"


NO_CFG = ("MinGW-w64 GCC 12 cannot instrument indirect calls for CFG, and "
          "Debian 12's mingw-w64 10 runtime has no load configuration "
          "(_load_config_used) for lld to fill in")

RULES = [
    ("BA2001", "LoadImageAboveFourGigabyteAddress",
     ba2001_load_image_above_four_gigabyte_address),
    ("BA2009", "EnableAddressSpaceLayoutRandomization",
     ba2009_enable_address_space_layout_randomization),
    ("BA2015", "EnableHighEntropyVirtualAddresses",
     ba2015_enable_high_entropy_virtual_addresses),
    ("BA2016", "MarkImageAsNXCompatible", ba2016_mark_image_as_nx_compatible),
    ("BA2018", "EnableSafeSEH", ba2018_enable_safe_seh),
    ("BA2019", "DoNotMarkWritableSectionsAsShared",
     ba2019_do_not_mark_writable_sections_as_shared),
    ("BA2021", "DoNotMarkWritableSectionsAsExecutable",
     ba2021_do_not_mark_writable_sections_as_executable),
    ("BA2022", "SignSecurely", ba2022_sign_securely),
    ("BA2010", "DoNotMarkImportsSectionAsExecutable",
     ba2010_do_not_mark_imports_section_as_executable),
    ("BA2012", "DoNotModifyStackProtectionCookie",
     ba2012_do_not_modify_stack_protection_cookie),
    ("BA2008", "EnableControlFlowGuard", ba2008_enable_control_flow_guard),
    ("BA2025", "EnableShadowStack", ba2025_enable_shadow_stack),
]


@pytest.mark.parametrize("module_entry", ["library", "tool"])
@pytest.mark.parametrize("rule, name, check", [
    pytest.param(rule, name, check, id=f"{rule}.{name}",
                 marks=[pytest.mark.xfail(reason=NO_CFG, strict=True)]
                 if rule == "BA2008" else [])
    for rule, name, check in RULES])
def test_binskim_rule(build, module_entry, rule, name, check):
    check(Module(getattr(build, module_entry)))
