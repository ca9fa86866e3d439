/* Windows: loads the Velkarin.dll beside the program by its full path, at
   run time, and calls ProcSpeedCalc through the pointer GetProcAddress
   gives. Needs no import library. */
#include <Velkarin.h>

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

/* The Velkarin.dll in the program's own folder, or NULL. Never a bare
   name: that is searched for in the current folder too. */
static HMODULE LoadVelkarinBesideProgram(void) {
  wchar_t path[MAX_PATH + 16]; /* room for the DLL's name */
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  wchar_t* slash = n > 0 && n < MAX_PATH ? wcsrchr(path, L'\\') : NULL;
  if (slash == NULL) {
    fprintf(stderr, "cannot load Velkarin.dll: no folder for the program\n");
    return NULL;
  }
  wcscpy(slash + 1, L"Velkarin.dll");
  HMODULE module = LoadLibraryExW(path, NULL, 0);
  if (module == NULL) {
    fprintf(stderr, "cannot load %ls: error %lu\n", path, GetLastError());
  }
  return module;
}

int main(void) {
  HMODULE module = LoadVelkarinBesideProgram();
  if (module == NULL) return 1;
  /* GetProcAddress returns a FARPROC; going through a function type with no
     parameters keeps GCC's -Wcast-function-type quiet. */
  ProcSpeedCalcFn calc =
      (ProcSpeedCalcFn)(void (*)(void))GetProcAddress(module, "ProcSpeedCalc");
  if (calc == NULL) {
    fprintf(stderr, "Velkarin.dll has no ProcSpeedCalc\n");
    FreeLibrary(module);
    return 1;
  }
  float mhz = calc(); /* about one second */
  FreeLibrary(module);
  if (mhz == 0.0f) {
    fprintf(stderr, "no figure: no high-resolution counter\n");
    return 1;
  }
  printf("%.3f MHz\n", (double)mhz);
  return 0;
}
