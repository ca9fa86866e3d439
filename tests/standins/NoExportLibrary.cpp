// A stand-in for a wrong library: it loads, but offers no ProcSpeedCalc.
extern "C" __attribute__((visibility("default"))) float ProcSpeedCalculation(
    void) {
  return 1.0f;
}
