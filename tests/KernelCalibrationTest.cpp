// The kernel log's reader, over captured text: logs as dmesg and
// journalctl print them.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "KernelCalibration.h"

namespace host {
namespace {

// Feeds captured kernel log text to ParseCalibration and checks the figure it picks, in MHz and in
// hertz, and the log line it keeps as evidence. Each table row pairs one log with its expected
// outcome, and a single parameterized test runs once per row. A row either expects all three
// results or none, and the test branches on that.
struct CalibrationCase {
  const char* name;
  const char* log;
  std::optional<double> mhz;
  std::optional<double> hertz;  // exact: the kernel's digits, read in Hz
  // Null in the rows that expect no figure, so it may be compared only where mhz is set.
  const char* line;             // the words kept, when found
};

// Refined must win by kind, not position: 2793.437 stands after its detected line, 3000.003 before
// it.
const CalibrationCase kCalibrations[] = {
    {"DmesgDetectedOnly",
     "[    0.000000] [Firmware Bug]: TSC doesn't count with P0 frequency!\n"
     "[    0.000030] tsc: Detected 2445.412 MHz processor\n"
     "[    0.289157] clocksource: Switched to clocksource tsc\n",
     2445.412, 2445412000.0, "tsc: Detected 2445.412 MHz processor"},
    {"DmesgRefinedPreferredOverDetected",
     "[    0.000000] tsc: Fast TSC calibration using PIT\n"
     "[    0.000000] tsc: Detected 2793.552 MHz processor\n"
     "[    1.512345] tsc: Refined TSC clocksource calibration: 2793.437 MHz\n"
     "[    1.512400] clocksource: Switched to clocksource tsc\n",
     2793.437, 2793437000.0,
     "tsc: Refined TSC clocksource calibration: 2793.437 MHz"},
    {"JournalctlRefinedBeforeDetectedInText",
     "Dec 22 09:14:03 host kernel: tsc: Refined TSC clocksource "
     "calibration: 3000.003 MHz\n"
     "Dec 22 09:14:01 host kernel: tsc: Detected 3000.000 MHz processor\n",
     3000.003, 3000003000.0,
     "tsc: Refined TSC clocksource calibration: 3000.003 MHz"},
    {"DetectedTscFromCpuid", "[    0.000000] tsc: Detected 2100.000 MHz TSC\n",
     2100.0, 2100000000.0, "tsc: Detected 2100.000 MHz TSC"},
    {"LastLineWithoutNewline",
     "[    0.000021] tsc: Detected 1996.249 MHz processor", 1996.249,
     1996249000.0, "tsc: Detected 1996.249 MHz processor"},
    {"BadRefinedFallsBackToDetected",
     "[    0.000000] tsc: Detected 2400.000 MHz processor\n"
     "[    1.000000] tsc: Refined TSC clocksource calibration: unknown\n",
     2400.0, 2400000000.0, "tsc: Detected 2400.000 MHz processor"},
    // 1065.507 * 1e6 in double is 1065507000.0000001: the digits are
    // read in hertz instead.
    {"HertzFromTheDigitsNotTheProduct",
     "[    0.000000] tsc: Detected 1065.507 MHz processor\n", 1065.507,
     1065507000.0, "tsc: Detected 1065.507 MHz processor"},
    {"NumberWithoutUnitIsNoCalibration",
     "[    0.000000] tsc: Detected 2400.000 kHz processor\n", std::nullopt,
     std::nullopt, nullptr},
    {"NoTscLines",
     "[    0.000000] Linux version 6.1.0-28-amd64\n"
     "[    0.004000] clocksource: Switched to clocksource kvm-clock\n",
     std::nullopt, std::nullopt, nullptr},
    {"RestrictedDmesgPrintsNothing", "", std::nullopt, std::nullopt, nullptr},
};

// Names the case in messages and listings instead of dumping its bytes.
void PrintTo(const CalibrationCase& c, std::ostream* out) { *out << c.name; }

class CalibrationTest : public testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTest, ReadsTheKernelsFigure) {
  const CalibrationCase& c = GetParam();
  const Calibration calibration = ParseCalibration(c.log);
  // Fatal on mismatch, because the branch below dereferences the parsed optional whenever the row
  // has a figure.
  ASSERT_EQ(calibration.mhz.has_value(), c.mhz.has_value());
  if (c.mhz) {
    // Exact equality, no tolerance: the parsed value must be the same double as the literal in the
    // table.
    EXPECT_EQ(*calibration.mhz, *c.mhz);
    // Compares two optionals, so a missing hertz value fails here without being dereferenced.
    EXPECT_EQ(calibration.hertz, c.hertz);
    EXPECT_EQ(calibration.line, c.line);
  } else {
    // The assertion above has already shown mhz to be empty here, which leaves hertz to check.
    EXPECT_FALSE(calibration.hertz.has_value());
    EXPECT_FALSE(calibration.line.empty());  // says why there is none
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CalibrationTest, testing::ValuesIn(kCalibrations),
    [](const testing::TestParamInfo<CalibrationCase>& test) {
      // GoogleTest needs these names unique and made of letters, digits or underscores, so a new
      // row's name must be too.
      return std::string(test.param.name);
    });

}  // namespace
}  // namespace host
