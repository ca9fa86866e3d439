// The exported measurement: the one instantiation of the measurement with
// the real platform.
#include "Measurement.h"
#include "Platform.h"
#include "Velkarin.h"

extern "C" VELKARIN_API float VELKARIN_CALL ProcSpeedCalc(void) {
  velkarin::Platform platform;
  return velkarin::MeasureClockRate(platform);
}
