// The reader of the advertised frequency, over the /proc/cpuinfo of a few
// processors (the kernel log's reader is the host kit's, tested with it),
// and what the report copies from the system, escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include "Machine.h"
#include "Report.h"

namespace bench {
namespace {

// One cpuinfo text and what ParseAdvertised must make of it. Where mhz is empty, model still holds
// text: the model name, or the message that there is none.
struct CpuinfoCase {
  const char* name;
  const char* cpuinfo;
  std::optional<double> mhz;
  const char* model;
};

// The figure comes from the model name after the @, never from the "cpu MHz" line: IntelGHz
// expects 3.20 * 1000 = 3200, not 800.012, and NoAtSign expects none although 2445.412 is there.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CpuinfoCase; without it a failure would show the struct's raw bytes.
void PrintTo(const CpuinfoCase& c, std::ostream* out) { *out << c.name; }

class CpuinfoTest : public testing::TestWithParam<CpuinfoCase> {};

TEST_P(CpuinfoTest, ReadsTheAdvertisedFrequency) {
  const CpuinfoCase& c = GetParam();
  const Advertised advertised = ParseAdvertised(c.cpuinfo);
  // Compares exactly, without a tolerance; an empty optional equals only another empty one.
  EXPECT_EQ(advertised.mhz, c.mhz);
  EXPECT_EQ(advertised.model, c.model);
}

INSTANTIATE_TEST_SUITE_P(Cpuinfo, CpuinfoTest, testing::ValuesIn(kCpuinfos),
                         [](const testing::TestParamInfo<CpuinfoCase>& test) {
                           // Test names must be unique and made of letters, digits and
                           // underscores, so the case names must be too.
                           return std::string(test.param.name);
                         });

// Whatever bytes the kernel's log line, the library's path and the model
// name hold, the report has no control byte, no code span ended early,
// and no table cell or emphasis of theirs.
TEST(Report, EscapesWhatItCopiesFromTheSystem) {
  Figures figures;
  figures.libraryPath = "/tmp/a`b|c\nd\x1b[2J/lib.so";
  figures.clocksource = "tsc";
  figures.kernel.mhz = 2445.404;
  figures.kernel.line = "tsc: Detected 2445.404 MHz `x` | *y* \x1b]0;t\x07";
  figures.advertised.model = "Odd | *Part* <b>\x1b[31m";
  figures.referenceSeconds = 1;
  figures.referenceMHz = 2445.4;
  figures.idle = {Call{2445.4F, 1.0, 1.0}};
  figures.together = {Call{2445.4F, 1.0, 1.0}};
  const std::string report = Markdown(figures);
  for (const char c : report) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << +byte;
  }
  EXPECT_NE(report.find("- Library: `/tmp/a\\x60b|c\\nd\\x1B[2J/lib.so`\n"),
            std::string::npos)
      << report;
  EXPECT_NE(
      report.find("- Processor: \"Odd \\| \\*Part\\* \\<b\\>\\\\x1B\\[31m\"\n"),
      std::string::npos)
      << report;
  // The prose is wrapped: its line ends read as spaces.
  std::string prose = report;
  std::replace(prose.begin(), prose.end(), '\n', ' ');
  EXPECT_NE(prose.find("`tsc: Detected 2445.404 MHz \\x60x\\x60 | *y* "
                       "\\x1B]0;t\\x07`."),
            std::string::npos)
      << prose;
}

}  // namespace
}  // namespace bench
