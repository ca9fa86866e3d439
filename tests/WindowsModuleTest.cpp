// The DLL as the Windows loader sees it: its export and import directories,
// its PE header and its entry point, read from the module once loaded.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "Loader.h"

namespace {

// Casts to unsigned char because std::tolower is undefined for a negative char. The loop ends at
// the shorter string's terminator, so the closing comparison is true only when both ended
// together: "KERNEL32" against "KERNEL32.dll" compares '\0' with '.' and is false.
bool SameTextIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// Loads the DLL afresh for each test and finds its NT headers in the mapped image. The tests then
// follow RVAs from there, so the pointers below hold only until TearDown unloads the library.
class LoadedModule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.Load())
        << "cannot load " << library_.Tried() << ": " << library_.Error();
    module_ = static_cast<HMODULE>(library_.Handle());
    // A module handle from the Windows loader is the address the image is mapped at, so base_ +
    // rva reaches anything the headers refer to.
    base_ = reinterpret_cast<const unsigned char*>(module_);
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    // e_lfanew is a file offset, but the headers are mapped at the very start of the image, where
    // file offset and RVA are the same.
    nt_ = At<IMAGE_NT_HEADERS>(static_cast<DWORD>(dos->e_lfanew));
    ASSERT_EQ(nt_->Signature, IMAGE_NT_SIGNATURE);
  }
  void TearDown() override {
    // googletest runs TearDown even when an ASSERT in SetUp failed, so the library may not be
    // loaded here.
    if (library_.IsLoaded()) {
      EXPECT_TRUE(library_.Unload()) << library_.Error();
    }
  }

  // Does no range check: the RVA has to come from this image's own tables.
  template <class T>
  const T* At(DWORD rva) const {
    return reinterpret_cast<const T*>(base_ + rva);
  }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const {
    return nt_->OptionalHeader.DataDirectory[index];
  }

  host::Library library_;
  HMODULE module_ = nullptr;
  const unsigned char* base_ = nullptr;
  const IMAGE_NT_HEADERS* nt_ = nullptr;
};

TEST_F(LoadedModule, ExportsOneFunctionByNameAndOrdinalOne) {
  const FARPROC byName = GetProcAddress(module_, "ProcSpeedCalc");
  ASSERT_NE(byName, nullptr);
  // MAKEINTRESOURCEA puts the ordinal in the place of the name pointer, which is how
  // GetProcAddress tells a lookup by ordinal from one by name.
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(1)), byName);
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(2)), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "DllMain"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "_ProcSpeedCalc"), nullptr);

  const IMAGE_DATA_DIRECTORY& directory =
      Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(directory.VirtualAddress, 0u);
  const auto* exports = At<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  EXPECT_STREQ(At<char>(exports->Name), "Velkarin.dll");
  EXPECT_EQ(exports->Base, 1u);
  ASSERT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  // Two steps: AddressOfNames is the RVA of an array whose entries are themselves RVAs of the
  // names.
  const DWORD nameRva = At<DWORD>(exports->AddressOfNames)[0];
  EXPECT_STREQ(At<char>(nameRva), "ProcSpeedCalc");
  // This table holds indexes into AddressOfFunctions, without the base: index 0 plus Base 1 is
  // ordinal 1.
  EXPECT_EQ(At<WORD>(exports->AddressOfNameOrdinals)[0], 0);

  // An address inside the export directory would be a forwarder string.
  const DWORD functionRva = At<DWORD>(exports->AddressOfFunctions)[0];
  EXPECT_FALSE(functionRva >= directory.VirtualAddress &&
               functionRva < directory.VirtualAddress + directory.Size);
  EXPECT_EQ(reinterpret_cast<FARPROC>(
                const_cast<unsigned char*>(base_ + functionRva)),
            byName);
}

TEST_F(LoadedModule, ImportsOnlyTheCounterFunctionsOfKernel32) {
  const IMAGE_DATA_DIRECTORY& directory =
      Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(directory.VirtualAddress, 0u);
  int libraries = 0;
  std::set<std::string> functions;
  // The descriptor array carries no count; an entry of zeros ends it.
  for (const auto* import =
           At<IMAGE_IMPORT_DESCRIPTOR>(directory.VirtualAddress);
       import->Name != 0; ++import) {
    ++libraries;
    EXPECT_TRUE(SameTextIgnoringCase(At<char>(import->Name), "KERNEL32.dll"))
        << At<char>(import->Name);
    // Walks OriginalFirstThunk because the loader has overwritten the FirstThunk array with the
    // resolved addresses, which no longer lead to names.
    for (const auto* thunk = At<IMAGE_THUNK_DATA>(import->OriginalFirstThunk);
         thunk->u1.AddressOfData != 0; ++thunk) {
      // For an import by ordinal the thunk holds no RVA, so reading a name through it would go
      // astray; the ASSERT stops the test first.
      ASSERT_FALSE(IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal));
      const auto rva = static_cast<DWORD>(thunk->u1.AddressOfData);
      functions.insert(At<IMAGE_IMPORT_BY_NAME>(rva)->Name);
    }
  }
  EXPECT_EQ(libraries, 1);
  EXPECT_EQ(functions, (std::set<std::string>{"QueryPerformanceCounter",
                                              "QueryPerformanceFrequency"}));
  // Delay-loaded libraries have a directory of their own and would not show up in the walk above.
  EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
}

TEST_F(LoadedModule, HeaderAllowsWindows6WithAslrAndDepAndNoTls) {
  const auto& optional = nt_->OptionalHeader;
  EXPECT_TRUE(nt_->FileHeader.Characteristics & IMAGE_FILE_DLL);
#if defined(_WIN64)
  EXPECT_EQ(nt_->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
#else
  EXPECT_EQ(nt_->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
#endif  // _WIN64
  // Packs a version into one ordered number: 6.0 gives 600, 6.1 gives 601 and 5.1 gives 501. The
  // order holds while minor stays below 100.
  const auto version = [](WORD major, WORD minor) {
    return major * 100 + minor;
  };
  EXPECT_LE(
      version(optional.MajorSubsystemVersion, optional.MinorSubsystemVersion),
      600);
  EXPECT_LE(version(optional.MajorOperatingSystemVersion,
                    optional.MinorOperatingSystemVersion),
            600);
  EXPECT_TRUE(optional.DllCharacteristics &
              IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  EXPECT_TRUE(optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
  // Relocatable: code with no absolute addresses (x86-64) needs no fixups.
  EXPECT_FALSE(nt_->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_TLS).VirtualAddress, 0u);
  EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_TLS).Size, 0u);
#if !defined(_WIN64)
  // No exception handlers: NO_SEH says so, with no SafeSEH table to list
  // any (x86-64 unwinding is table-based and has no such flag).
  EXPECT_TRUE(optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH);
  EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG).Size, 0u);
#endif  // !_WIN64
}

TEST_F(LoadedModule, EntryPointAnswersTrueToEveryNotification) {
  using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
  // Zero means the image has no entry point, and the call below would then jump to the DOS header.
  ASSERT_NE(nt_->OptionalHeader.AddressOfEntryPoint, 0u);
  const auto entry = reinterpret_cast<Entry>(const_cast<unsigned char*>(
      base_ + nt_->OptionalHeader.AddressOfEntryPoint));
  // The four defined notifications are 0 to 3, so 4 is the first value past them and 0xFFFFFFFF
  // the largest a DWORD holds. These calls come on top of the loader's own, and the detach codes
  // here unload nothing.
  const DWORD codes[] = {DLL_PROCESS_ATTACH,
                         DLL_THREAD_ATTACH,
                         DLL_THREAD_DETACH,
                         DLL_PROCESS_DETACH,
                         4,
                         0xFFFFFFFFu};
  for (const DWORD code : codes) {
    EXPECT_EQ(entry(module_, code, nullptr), TRUE) << "code " << code;
    // It reads none of its arguments.
    EXPECT_EQ(entry(nullptr, code, reinterpret_cast<LPVOID>(1)), TRUE)
        << "code " << code;
  }
}

}  // namespace
