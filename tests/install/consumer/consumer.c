/* Linked against the installed library at build time, from C; one
   measurement. */
#include <Velkarin.h>

#include <stdio.h>

int main(void) {
  const float mhz = ProcSpeedCalc();
  if (!(mhz > 0.0f)) {
    fprintf(stderr, "consumer: ProcSpeedCalc returned %f\n", (double)mhz);
    return 1;
  }
  printf("%.3f MHz\n", (double)mhz);
  return 0;
}
