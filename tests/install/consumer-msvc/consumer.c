/* Linked the Microsoft way against the installed Velkarin.lib, with no C
   runtime: KERNEL32 writes the one measurement and ends the process. */
#include <Velkarin.h>

#define VELKARIN_KERNEL32 __declspec(dllimport) __stdcall
typedef void *Handle;
VELKARIN_KERNEL32 Handle GetStdHandle(unsigned long which);
VELKARIN_KERNEL32 int WriteFile(Handle file, const void *data,
                                unsigned long size, unsigned long *written,
                                void *overlapped);
VELKARIN_KERNEL32 __declspec(noreturn) void ExitProcess(unsigned int code);

/* Any floating-point code references this; the C runtime would define it,
   by this reserved name. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int _fltused = 0;

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* "<rate> MHz\n" with three decimals; the rate in thousandths fits 32 bits
   for any plausible figure. */
static unsigned long Format(char *out, float mhz) {
  unsigned long thousandths = (unsigned long)(mhz * 1000.0f + 0.5f);
  char digits[16];
  unsigned long n = 0;
  unsigned long length = 0;
  do {
    digits[n++] = (char)('0' + thousandths % 10);
    thousandths /= 10;
  } while (thousandths != 0 || n < 4);
  while (n > 0) {
    if (n == 3) out[length++] = '.';
    out[length++] = digits[--n];
  }
  const char unit[] = " MHz\n";
  for (unsigned long i = 0; i < sizeof unit - 1; ++i) out[length++] = unit[i];
  return length;
}

void mainCRTStartup(void) {
  const float mhz = ProcSpeedCalc();
  char line[32];
  unsigned long length;
  unsigned int status = 0;
  if (mhz > 0.0f && mhz < 4.0e6f) {
    length = Format(line, mhz);
  } else {
    const char failed[] = "consumer: no rate\n";
    for (length = 0; length < sizeof failed - 1; ++length) {
      line[length] = failed[length];
    }
    status = 1;
  }
  unsigned long written = 0;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, length, &written, 0) ||
      written != length) {
    status = 1;
  }
  ExitProcess(status);
}
