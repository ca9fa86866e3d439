// A stand-in for a wrong library: it loads, but offers no ProcSpeedCalc.
#if defined(_WIN32)
#define STANDIN_EXPORT __declspec(dllexport)
#else
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif  // _WIN32

extern "C" STANDIN_EXPORT float ProcSpeedCalculation(void) { return 1.0f; }
