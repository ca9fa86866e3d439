/* Windows: loads the Velkarin.dll beside the program by its full path, at
   run time, and calls ProcSpeedCalc through the pointer GetProcAddress
   gives. Needs no import library. */
#include <Velkarin.h>

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

/* Standard error as UTF-8 text, or as wide characters on a console:
   msvcrt's "C" locale would cut %ls at the first non-ASCII character. */
static void PrintError(const wchar_t* text) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(error, &mode)) {
    WriteConsoleW(error, text, (DWORD)wcslen(text), &written, NULL);
    return;
  }
  char utf8[4 * (MAX_PATH + 512)];
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  if (n > 1) fwrite(utf8, 1, (size_t)n - 1, stderr);
}

/* "cannot load PATH: the system's reason (error N)". The reason's inserts
   (error 193's "%1 is not a valid Win32 application") say "it": the
   message names the file already. */
static void PrintLoadError(const wchar_t* path, DWORD code) {
  DWORD_PTR inserts[99];
  for (int i = 0; i < 99; ++i) inserts[i] = (DWORD_PTR)L"it";
  wchar_t reason[512] = L"";
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, NULL, code, 0,
      reason, sizeof reason / sizeof reason[0], (va_list*)inserts);
  while (n > 0 && (reason[n - 1] == L'\r' || reason[n - 1] == L'\n' ||
                   reason[n - 1] == L' ' || reason[n - 1] == L'.')) {
    reason[--n] = L'\0';
  }
  wchar_t text[MAX_PATH + 600];
  _snwprintf(text, sizeof text / sizeof text[0] - 1,
             L"cannot load %s: %s (error %lu)\n", path,
             n > 0 ? reason : L"no reason given", code);
  text[sizeof text / sizeof text[0] - 1] = L'\0';
  PrintError(text);
}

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
  if (module == NULL) PrintLoadError(path, GetLastError());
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
