// The embedding application: one measurement through the embedded library.
#include <cstdio>

#if defined(EMBEDDING_APP_BASELINE)
// The baseline build neither includes nor calls the library.
int main() { return 0; }
#else
#include <Velkarin.h>

#if defined(EMBEDDING_APP_EXPECTS_STATIC) && !defined(VELKARIN_STATIC)
#error "Velkarin::Static did not define VELKARIN_STATIC for its consumer"
#endif

int main() {
  const float mhz = ProcSpeedCalc();
  // Written as a negation so that NaN, which fails any comparison, is reported too, along with
  // 0.0.
  if (!(mhz > 0.0f)) {
    std::fprintf(stderr, "app: ProcSpeedCalc returned %f\n",
                 static_cast<double>(mhz));
    return 1;
  }
  std::printf("%.3f MHz\n", static_cast<double>(mhz));
  return 0;
}
#endif
