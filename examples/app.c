/* A program that links Velkarin and calls ProcSpeedCalc directly: with
   libVelkarin.so on Linux, with an import library of Velkarin.dll on
   Windows (the zip's README.txt builds it). */
#include <Velkarin.h>

#include <stdio.h>

int main(void) {
  float mhz = ProcSpeedCalc(); /* about one second */
  if (mhz == 0.0f) {
    fprintf(stderr, "no figure: no counter, or reading it failed\n");
    return 1;
  }
  printf("%.3f MHz\n", (double)mhz);
  return 0;
}
