// Linked against the installed library at build time; one measurement.
#include <Velkarin.h>

#include <cstdio>

// The static archive's consumers are told so by the package.
#if defined(CONSUMER_EXPECTS_STATIC) && !defined(VELKARIN_STATIC)
#error "VELKARIN_STATIC is not defined for a consumer of the static archive"
#endif

int main() {
  const float mhz = ProcSpeedCalc();
  if (!(mhz > 0.0f)) {
    std::fprintf(stderr, "consumer: ProcSpeedCalc returned %f\n",
                 static_cast<double>(mhz));
    return 1;
  }
  std::printf("%.3f MHz\n", static_cast<double>(mhz));
  return 0;
}
