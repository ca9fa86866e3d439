// What Windows reads from our modules without running them: the version
// resource of the DLL and of the tool (through GetFileVersionInfoW and
// VerQueryValueW, as Explorer and installers do), and the tool's
// application manifest and PE header. The files are the ones beside this
// test, named by full path.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A null module asks for the path of the running executable. The buffer is large enough for the
// longest path Windows supports, so long build directories are not cut off.
std::wstring BesideThisTest(const wchar_t* name) {
  std::vector<wchar_t> path(32768);
  const DWORD length =
      GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::wstring result(path.data(), length);
  result.erase(result.find_last_of(L"\\/") + 1);
  return result + name;
}

// For printing only. Each UTF-16 unit outside ASCII becomes one '?', so the output does not depend
// on the console's code page, and a surrogate pair shows as two.
std::string Narrow(const std::wstring& text) {
  std::string result;
  for (const wchar_t c : text) {
    result += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return result;
}

// A file's version resource, queried the documented way.
class VersionResource {
 public:
  explicit VersionResource(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // A size of 0 means the file or its version resource could not be found. loaded_ then stays
    // false and each query answers null.
    if (size == 0) return;
    data_.resize(size);
    loaded_ = GetFileVersionInfoW(path.c_str(), 0, size, data_.data()) != 0;
  }
  bool Loaded() const { return loaded_; }

  // The path "\" names the fixed-size root block. The pointer leads into data_, so it must not
  // outlive this object.
  const VS_FIXEDFILEINFO* Fixed() {
    return static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\"));
  }
  // The first language and code page the resource lists.
  bool Translation(WORD& language, WORD& codePage) {
    // The value is an array of WORD pairs, language first and then code page; only the first pair
    // is read.
    const auto* pair =
        static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation"));
    if (pair == nullptr) return false;
    language = pair[0];
    codePage = pair[1];
    return true;
  }
  // Strings are filed under a key of eight hex digits, language then code page: 0x0409 and 1200
  // (0x04b0) give \StringFileInfo\040904b0\. A missing string and an empty one both come back as
  // L"".
  std::wstring String(const wchar_t* name) {
    WORD language = 0;
    WORD codePage = 0;
    if (!Translation(language, codePage)) return L"";
    // The finished prefix is 25 characters long. The field name is joined on afterwards as a
    // std::wstring, so its length does not count against this buffer.
    wchar_t block[64];
    std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", language,
                  codePage);
    const auto* text = static_cast<const wchar_t*>(
        Query((block + std::wstring(name)).c_str()));
    return text != nullptr ? text : L"";
  }

 private:
  // All lookups pass through here, so the loaded_ test keeps an unfilled buffer from reaching
  // VerQueryValueW. A value of length 0 is treated as missing.
  const void* Query(const wchar_t* path) {
    void* value = nullptr;
    UINT length = 0;
    if (!loaded_ || VerQueryValueW(data_.data(), path, &value, &length) == 0 ||
        length == 0) {
      return nullptr;
    }
    return value;
  }

  std::vector<unsigned char> data_;
  bool loaded_ = false;
};

// The first page of a module's file, where its PE headers are.
std::vector<unsigned char> FileHead(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  // An empty result is how failure is reported; NtHeaders turns it into null.
  if (file == INVALID_HANDLE_VALUE) return {};
  std::vector<unsigned char> head(4096);
  DWORD read = 0;
  const BOOL ok = ReadFile(file, head.data(), static_cast<DWORD>(head.size()),
                           &read, nullptr);
  CloseHandle(file);
  // Cuts the buffer to what was really read, so that NtHeaders' bounds checks work on file bytes
  // and not on the zeros of a short file's padding.
  head.resize(ok != 0 ? read : 0);
  return head;
}

// The NT headers in `head`, or null if they are not all there. The test is
// built for the modules' machine, so IMAGE_NT_HEADERS is their layout.
const IMAGE_NT_HEADERS* NtHeaders(const std::vector<unsigned char>& head) {
  // Must come before e_lfanew is read, since `head` may be empty or shorter than a DOS header.
  if (head.size() < sizeof(IMAGE_DOS_HEADER)) return nullptr;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  // The whole structure has to fit, not only its start: in a head of 4096 bytes, 32-bit headers of
  // 248 bytes at offset 4000 would end at 4248, and the answer is null.
  if (static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS) >
      head.size()) {
    return nullptr;
  }
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(head.data() + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// One row of parameters for the VersionInfo tests. `file` is both the file to open and the
// expected OriginalFilename, and `type` is the expected VFT_ value.
struct Module {
  const wchar_t* file;
  DWORD type;
  const char* name;  // of the test case
};

// googletest finds this by argument-dependent lookup, so it has to stay in Module's namespace;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const Module& module, std::ostream* out) { *out << module.name; }

class VersionInfo : public testing::TestWithParam<Module> {};

TEST_P(VersionInfo, CarriesTheProjectVersion) {
  VersionResource resource(BesideThisTest(GetParam().file));
  ASSERT_TRUE(resource.Loaded())
      << "GetFileVersionInfoW: error " << GetLastError();
  const VS_FIXEDFILEINFO* fixed = resource.Fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  const DWORD major = VELKARIN_VERSION_MAJOR;
  const DWORD minor = VELKARIN_VERSION_MINOR;
  const DWORD patch = VELKARIN_VERSION_PATCH;
  // Each DWORD packs two 16-bit parts, the more significant in the high word: version 1.2.3 is
  // 0x00010002 here and 0x00030000 in the LS half, whose low word, the fourth part, must be 0.
  EXPECT_EQ(fixed->dwFileVersionMS, major << 16 | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, major << 16 | minor);
  EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwFileType, GetParam().type);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  // A flag bit means something only where the mask has it set, so the others are masked out; a
  // valid debug or prerelease flag fails the test.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
  std::printf(
      "%ls: FILEVERSION %lu.%lu.%lu.%lu, PRODUCTVERSION %lu.%lu.%lu.%lu\n",
      GetParam().file, fixed->dwFileVersionMS >> 16,
      fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
      fixed->dwFileVersionLS & 0xFFFF, fixed->dwProductVersionMS >> 16,
      fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
      fixed->dwProductVersionLS & 0xFFFF);
}

// What the PE header says of the version: the image version is the
// project's major.minor (the linker's default is 0.0).
TEST_P(VersionInfo, ImageVersionIsTheProjectsMajorAndMinor) {
  // Has to stay in a named variable: nt points into this buffer.
  const std::vector<unsigned char> head =
      FileHead(BesideThisTest(GetParam().file));
  const IMAGE_NT_HEADERS* nt = NtHeaders(head);
  ASSERT_NE(nt, nullptr) << "no PE headers in the file's first page";
  const unsigned major = nt->OptionalHeader.MajorImageVersion;
  const unsigned minor = nt->OptionalHeader.MinorImageVersion;
  EXPECT_EQ(major, VELKARIN_VERSION_MAJOR);
  EXPECT_EQ(minor, VELKARIN_VERSION_MINOR);
}

TEST_P(VersionInfo, NamesTheFileTheProductAndTheLicence) {
  VersionResource resource(BesideThisTest(GetParam().file));
  ASSERT_TRUE(resource.Loaded());
  WORD language = 0;
  WORD codePage = 0;
  ASSERT_TRUE(resource.Translation(language, codePage));
  EXPECT_EQ(language, 0x0409);  // U.S. English
  EXPECT_EQ(codePage, 1200);    // Unicode
  // The empty wide literal joins the macro's literal at compile time and makes the whole wide, so
  // the macro must expand to a string literal.
  const std::wstring version = L"" VELKARIN_VERSION_WIDE;
  EXPECT_EQ(resource.String(L"FileVersion"), version);
  EXPECT_EQ(resource.String(L"ProductVersion"), version);
  EXPECT_EQ(resource.String(L"ProductName"), L"Velkarin");
  EXPECT_EQ(resource.String(L"OriginalFilename"), GetParam().file);
  std::wstring internal = GetParam().file;
  // Cuts at the first dot: "Velkarin.dll" must have the internal name "Velkarin".
  internal.erase(internal.find(L'.'));
  EXPECT_EQ(resource.String(L"InternalName"), internal);
  EXPECT_NE(resource.String(L"FileDescription"), L"");
  EXPECT_NE(resource.String(L"LegalCopyright").find(L"MIT License"),
            std::wstring::npos);
  // Prints the fields for the log. CompanyName appears only here and is not checked; a field the
  // resource lacks prints as "".
  for (const wchar_t* field :
       {L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion",
        L"OriginalFilename", L"InternalName", L"CompanyName",
        L"LegalCopyright"}) {
    std::printf("%ls: %ls = \"%s\"\n", GetParam().file, field,
                Narrow(resource.String(field)).c_str());
  }
}

// The DLL's row is unconditional, so the list is never empty; the tool's row is there only in
// builds that test the tool.
const Module kModules[] = {
    {L"Velkarin.dll", VFT_DLL, "Library"},
#if VELKARIN_TEST_TOOL
    {L"velkarin.exe", VFT_APP, "Tool"},
#endif
};

// Names the cases by row, as in Modules/VersionInfo.CarriesTheProjectVersion/Library. The names
// must therefore be unique and made of characters googletest allows in a test name.
INSTANTIATE_TEST_SUITE_P(Modules, VersionInfo, testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<Module>& param) {
                           return std::string(param.param.name);
                         });

#if VELKARIN_TEST_TOOL
// The tool's file, mapped as an image resource: its manifest is resource 1
// of type RT_MANIFEST, as the loader looks for it when the program starts.
class ToolImage : public testing::Test {
 protected:
  void SetUp() override {
    // These flags map the file for its resources only: none of its code runs and its imports are
    // not loaded.
    module_ = LoadLibraryExW(
        BesideThisTest(L"velkarin.exe").c_str(), nullptr,
        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

// The LONG_PTR carries the address of the caller's int. Returning TRUE keeps the enumeration
// going; FALSE would stop it at the first manifest and a second would go uncounted.
BOOL CALLBACK CountName(HMODULE /*module*/, LPCWSTR /*type*/, LPWSTR /*name*/,
                        LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST_F(ToolImage, ManifestAsksForUtf8LongPathsAndTheCallersRights) {
  // Stays 0 if the file has no resource of this type, because the callback is then never called,
  // and the count check fails.
  int manifests = 0;
  EnumResourceNamesW(module_, MAKEINTRESOURCEW(24), CountName,
                     reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1);  // ours alone, none from a toolchain default

  const HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(1),
                                    MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "error " << GetLastError();
  const HGLOBAL loaded = LoadResource(module_, found);
  ASSERT_NE(loaded, nullptr);
  // Resource data has no terminator, so the length must come from SizeofResource. The string is a
  // copy; the locked memory belongs to the module and is not freed here.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(module_, found));
  // A plain substring search, not XML parsing: a manifest that means the same but uses other
  // quotes, spacing or letter case would fail.
  for (const char* expected : {
           R"(level="asInvoker")", ">UTF-8</activeCodePage>",
           ">true</longPathAware>",
           "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
       }) {
    EXPECT_NE(manifest.find(expected), std::string::npos) << expected;
  }
}

// Reads the headers from the file's bytes on disk, with no image mapped, so it needs neither the
// ToolImage fixture nor any clean-up.
TEST(ToolHeader, AsksForWindows6WithAslrDepLargeAddressesAndHashedStamp) {
  const std::vector<unsigned char> head =
      FileHead(BesideThisTest(L"velkarin.exe"));
  const IMAGE_NT_HEADERS* nt = NtHeaders(head);
  ASSERT_NE(nt, nullptr) << "no PE headers in the file's first page";
  const auto& optional = nt->OptionalHeader;
  EXPECT_EQ(optional.MajorOperatingSystemVersion, 6);
  EXPECT_EQ(optional.MinorOperatingSystemVersion, 0);
  EXPECT_EQ(optional.MajorSubsystemVersion, 6);
  EXPECT_EQ(optional.MinorSubsystemVersion, 0);
  // The console subsystem: Windows gives the tool a console, and a shell waits for it to finish.
  EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
  EXPECT_TRUE(optional.DllCharacteristics &
              IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  EXPECT_TRUE(optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
  // lld's hash of the image (/Brepro): never 0, which would give every
  // build the same symbol-server key.
  EXPECT_NE(nt->FileHeader.TimeDateStamp, 0u);
  // Matters to a 32-bit build, which is otherwise kept to the lower 2 GB of address space.
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE);
}
#endif  // VELKARIN_TEST_TOOL

}  // namespace
