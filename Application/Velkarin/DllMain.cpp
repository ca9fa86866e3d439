// The module boundary on Windows: the loader's notification handler.
//
// The library has nothing to set up or tear down, so the handler reads none
// of its arguments and accepts every notification, known or not. It keeps no
// module handle and leaves thread notifications on. It is also the DLL's
// entry point: with no C runtime to start, the DLL imports nothing but the
// two counter functions of KERNEL32 and loads with no runtime DLL beside it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/,
                               LPVOID /*reserved*/) {
  return TRUE;
}
