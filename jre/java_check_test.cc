// Version reports of old and new numbering schemes, and the check against a real runtime.
#include "jre/java_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/java/java_fixtures.h"

namespace {

using java_fixtures::RunInChild;
using java_fixtures::TempDir;
using ::testing::HasSubstr;

struct ReportCase {
  std::string report;
  std::string expected;
};

TEST(ParseJavaVersionReportTest, ReadsOldAndNewVersionTexts) {
  const ReportCase cases[] = {
      {"java version \"1.8.0_292\"\nJava(TM) SE Runtime Environment (build 1.8.0_292-b10)", "8"},
      {"java version \"1.6.0_65\"\nJava(TM) SE Runtime Environment", "6"},
      {"openjdk version \"11.0.12\" 2021-07-20\nOpenJDK Runtime Environment", "11"},
      {"openjdk version \"17.0.15\" 2025-04-15\nOpenJDK Runtime Environment", "17"},
      {"openjdk version \"21\" 2023-09-19\nOpenJDK Runtime Environment", "21"},
      {"openjdk version \"10.0.2\" 2018-07-17", "10"},
      {"java version \"abc\"", "0"},  // a quote and no dot after it
      {"java version 1.8.0", "0"},    // no quote
      {"java version \"1.8\"", "0"},  // old scheme without a second dot
      {"", "0"},
  };
  for (const ReportCase& c : cases) {
    EXPECT_EQ(ParseJavaVersionReport(c.report), c.expected) << c.report;
  }
}

TEST(JavaCheckTest, ReadsTheReportFromStandardErrorOfARealRuntime) {
  TempDir dir;
  // The report goes to standard error, as the real tool writes it.
  java_fixtures::WriteText(dir / "java8", "#!/bin/sh\necho 'java version \"1.8.0_292\"' >&2\n",
                           0755);
  const std::string java17 = java_fixtures::kRuntime + "/bin/java";
  auto result = RunInChild([&] {
    std::printf("v8=%s\n", JavaCheck(dir / "java8").c_str());
    std::printf("v17=%s\n", JavaCheck(java17).c_str());
    std::printf("missing=%s\n", JavaCheck(dir / "missing").c_str());
    std::printf("pass8=%d fail99=%d empty=%d none=%d\n", CheckJREVersion(java17, "8"),
                CheckJREVersion(java17, "99"), CheckJREVersion(dir / "missing", ""),
                CheckJREVersion(java17, std::nullopt));
    return 0;
  });
  const std::string& out = result.output;
  EXPECT_THAT(out, HasSubstr("\nv8=8\n"));
  EXPECT_THAT(out, HasSubstr("\nv17=17\n"));
  EXPECT_THAT(out, HasSubstr("\nmissing=0\n"));
  // An empty requirement reads as 0, so even an undetected runtime passes; none fails.
  EXPECT_THAT(out, HasSubstr("\npass8=1 fail99=0 empty=1 none=0\n"));
  EXPECT_THAT(out, HasSubstr("[JavaCheck] Running \"" + java17 + "\" -version 2>&1\n"));
  EXPECT_THAT(out, HasSubstr("[JavaCheck] Version command result for JRE is empty, problem running "
                             "version check?\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Checking JRE version requirements: 17 vs required 8\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Versions for JREs could not be detected (0,1)\n"));
}

}  // namespace
