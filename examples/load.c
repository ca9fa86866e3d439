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
  if (slash == NULL) return NULL;
  wcscpy(slash + 1, L"Velkarin.dll");
  return LoadLibraryExW(path, NULL, 0);
}

int main(void) {
  HMODULE module = LoadVelkarinBesideProgram();
  if (module == NULL) {
    fprintf(stderr, "cannot load Velkarin.dll: error %lu\n", GetLastError());
    return 1;
  }
  /* GetProcAddress returns a FARPROC; going through a function type with no
     parameters keeps GCC's -Wcast-function-type quiet. */
  ProcSpeedCalcFn calc =
      (ProcSpeedCalcFn)(void (*)(void))GetProcAddress(module, "ProcSpeedCalc");
  if (calc == NULL) {
    fprintf(stderr, "Velkarin.dll has no ProcSpeedCalc\n");
    return 1;
  }
  float mhz = calc(); /* about one second */
  if (mhz == 0.0f) {
    fprintf(stderr, "no figure: no high-resolution counter\n");
    return 1;
  }
  printf("%.3f MHz\n", (double)mhz);
  FreeLibrary(module);
  return 0;
}
