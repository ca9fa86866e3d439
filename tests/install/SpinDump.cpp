// Stops a thread inside ProcSpeedCalc's one-second spin and writes a
// minidump of this process, that thread's stop as its exception, as a
// debugger that breaks in and dumps would: the test then walks the dump's
// stack with winedbg. It prints where its function that calls
// ProcSpeedCalc lies, for the test to find the caller's frame by.
//
//   velkarin_spin_dump <Velkarin.dll> <dump file>
//
// Exit status 0 when the dump is written, 1 otherwise, with the reason.
#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <cstdio>

namespace {

using ProcSpeedCalcFn = float(__cdecl*)(void);

ProcSpeedCalcFn calc = nullptr;
volatile float result = 0.0f;
volatile LONG stopped = 0;
// Tries at the thread before giving up: a few seconds of spins.
constexpr int kTries = 4000;

int Fail(const char* what) {
  std::fprintf(stderr, "velkarin_spin_dump: %s failed: error %lu\n", what,
               GetLastError());
  return 1;
}

}  // namespace

// The frame the walk must reach from ProcSpeedCalc's: a function of its
// own, by name, not inlined into the thread's start.
extern "C" __attribute__((noinline)) DWORD WINAPI
CallerOfProcSpeedCalc(void* /*unused*/) {
  // Again until the thread has been caught, for a few calls at most.
  for (int call = 0; call < 5 && stopped == 0; ++call) result = calc();
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velkarin_spin_dump DLL DUMP\n");
    return 2;
  }
  HMODULE library = LoadLibraryExW(argv[1], nullptr, 0);
  if (library == nullptr) return Fail("LoadLibraryExW");
  calc = reinterpret_cast<ProcSpeedCalcFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "ProcSpeedCalc")));
  if (calc == nullptr) return Fail("GetProcAddress");

  DWORD id = 0;
  HANDLE thread =
      CreateThread(nullptr, 0, CallerOfProcSpeedCalc, nullptr, 0, &id);
  if (thread == nullptr) return Fail("CreateThread");
  // The spin calls QueryPerformanceCounter over and over: the thread is
  // stopped until it is caught in the DLL's own code, not in the call.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(library);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      reinterpret_cast<const char*>(library) + dos->e_lfanew);
  const auto start = reinterpret_cast<ULONG_PTR>(library);
  const ULONG_PTR end = start + nt->OptionalHeader.SizeOfImage;
  CONTEXT context = {};
  ULONG_PTR at = 0;
  Sleep(200);
  for (int tries = 0;; ++tries) {
    if (tries == kTries) {
      SetLastError(0);
      return Fail("stopping the thread inside the DLL");
    }
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      return Fail("SuspendThread");
    }
    context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (GetThreadContext(thread, &context) == 0) {
      return Fail("GetThreadContext");
    }
#if defined(_WIN64)
    at = context.Rip;
#else
    at = context.Eip;
#endif
    if (at >= start && at < end) break;
    ResumeThread(thread);
    Sleep(1);
  }
  stopped = 1;

  EXCEPTION_RECORD stop = {};
  stop.ExceptionCode = EXCEPTION_BREAKPOINT;
  stop.ExceptionAddress = reinterpret_cast<void*>(at);
  EXCEPTION_POINTERS pointers = {&stop, &context};
  MINIDUMP_EXCEPTION_INFORMATION exception = {id, &pointers, FALSE};
  HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("CreateFileW");
  const BOOL written =
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                        MiniDumpNormal, &exception, nullptr, nullptr);
  CloseHandle(file);
  if (written == 0) return Fail("MiniDumpWriteDump");

  ResumeThread(thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // Where the caller's frame must point: its function, from the start of
  // this program's image.
  std::printf("caller +0x%llx\n",
              static_cast<unsigned long long>(
                  reinterpret_cast<ULONG_PTR>(&CallerOfProcSpeedCalc) -
                  reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr))));
  std::printf("%.3f MHz\n", static_cast<double>(result));
  return 0;
}
