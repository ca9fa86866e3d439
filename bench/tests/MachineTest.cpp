// The readers of the machine's own figures, over captured text: kernel logs
// as dmesg and journalctl print them, and /proc/cpuinfo of a few
// processors.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "Machine.h"

namespace bench {
namespace {

struct CalibrationCase {
  const char* name;
  const char* log;
  std::optional<double> mhz;
  const char* line;  // the words kept, when found
};

const CalibrationCase kCalibrations[] = {
    {"DmesgDetectedOnly",
     "[    0.000000] [Firmware Bug]: TSC doesn't count with P0 frequency!\n"
     "[    0.000030] tsc: Detected 2445.412 MHz processor\n"
     "[    0.289157] clocksource: Switched to clocksource tsc\n",
     2445.412, "tsc: Detected 2445.412 MHz processor"},
    {"DmesgRefinedPreferredOverDetected",
     "[    0.000000] tsc: Fast TSC calibration using PIT\n"
     "[    0.000000] tsc: Detected 2793.552 MHz processor\n"
     "[    1.512345] tsc: Refined TSC clocksource calibration: 2793.437 MHz\n"
     "[    1.512400] clocksource: Switched to clocksource tsc\n",
     2793.437, "tsc: Refined TSC clocksource calibration: 2793.437 MHz"},
    {"JournalctlRefinedBeforeDetectedInText",
     "Dec 22 09:14:03 host kernel: tsc: Refined TSC clocksource "
     "calibration: 3000.003 MHz\n"
     "Dec 22 09:14:01 host kernel: tsc: Detected 3000.000 MHz processor\n",
     3000.003, "tsc: Refined TSC clocksource calibration: 3000.003 MHz"},
    {"DetectedTscFromCpuid", "[    0.000000] tsc: Detected 2100.000 MHz TSC\n",
     2100.0, "tsc: Detected 2100.000 MHz TSC"},
    {"LastLineWithoutNewline",
     "[    0.000021] tsc: Detected 1996.249 MHz processor", 1996.249,
     "tsc: Detected 1996.249 MHz processor"},
    {"BadRefinedFallsBackToDetected",
     "[    0.000000] tsc: Detected 2400.000 MHz processor\n"
     "[    1.000000] tsc: Refined TSC clocksource calibration: unknown\n",
     2400.0, "tsc: Detected 2400.000 MHz processor"},
    {"NumberWithoutUnitIsNoCalibration",
     "[    0.000000] tsc: Detected 2400.000 kHz processor\n", std::nullopt,
     nullptr},
    {"NoTscLines",
     "[    0.000000] Linux version 6.1.0-28-amd64\n"
     "[    0.004000] clocksource: Switched to clocksource kvm-clock\n",
     std::nullopt, nullptr},
    {"RestrictedDmesgPrintsNothing", "", std::nullopt, nullptr},
};

// Names the case in messages and listings instead of dumping its bytes.
void PrintTo(const CalibrationCase& c, std::ostream* out) { *out << c.name; }

class CalibrationTest : public testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTest, ReadsTheKernelsFigure) {
  const CalibrationCase& c = GetParam();
  const Calibration calibration = ParseCalibration(c.log);
  ASSERT_EQ(calibration.mhz.has_value(), c.mhz.has_value());
  if (c.mhz) {
    EXPECT_EQ(*calibration.mhz, *c.mhz);
    EXPECT_EQ(calibration.line, c.line);
  } else {
    EXPECT_FALSE(calibration.line.empty());  // says why there is none
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CalibrationTest, testing::ValuesIn(kCalibrations),
    [](const testing::TestParamInfo<CalibrationCase>& test) {
      return std::string(test.param.name);
    });

struct CpuinfoCase {
  const char* name;
  const char* cpuinfo;
  std::optional<double> mhz;
  const char* model;
};

const CpuinfoCase kCpuinfos[] = {
    {"IntelGHz",
     "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 158\n"
     "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
     "cpu MHz\t\t: 800.012\n",
     3200.0, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"},
    {"FirstProcessorCounts",
     "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU E5-2670 0 @ 2.60GHz\n"
     "\nprocessor\t: 1\nmodel name\t: Something Else @ 9.99GHz\n",
     2600.0, "Intel(R) Xeon(R) CPU E5-2670 0 @ 2.60GHz"},
    {"MHzWithSpace", "model name\t: Embedded Core @ 800 MHz\n", 800.0,
     "Embedded Core @ 800 MHz"},
    {"NoAtSign",
     "processor\t: 0\nmodel name\t: AMD EPYC\ncpu MHz\t\t: 2445.412\n",
     std::nullopt, "AMD EPYC"},
    {"AtWithoutUnit", "model name\t: Odd Part @ fast\n", std::nullopt,
     "Odd Part @ fast"},
    {"AtWithUnknownUnit", "model name\t: Odd Part @ 3.2THz\n", std::nullopt,
     "Odd Part @ 3.2THz"},
    {"NoModelName", "processor\t: 0\nvendor_id\t: GenuineIntel\n", std::nullopt,
     "no model name in /proc/cpuinfo"},
    {"Empty", "", std::nullopt, "no model name in /proc/cpuinfo"},
};

void PrintTo(const CpuinfoCase& c, std::ostream* out) { *out << c.name; }

class CpuinfoTest : public testing::TestWithParam<CpuinfoCase> {};

TEST_P(CpuinfoTest, ReadsTheAdvertisedFrequency) {
  const CpuinfoCase& c = GetParam();
  const Advertised advertised = ParseAdvertised(c.cpuinfo);
  EXPECT_EQ(advertised.mhz, c.mhz);
  EXPECT_EQ(advertised.model, c.model);
}

INSTANTIATE_TEST_SUITE_P(Cpuinfo, CpuinfoTest, testing::ValuesIn(kCpuinfos),
                         [](const testing::TestParamInfo<CpuinfoCase>& test) {
                           return std::string(test.param.name);
                         });

}  // namespace
}  // namespace bench
