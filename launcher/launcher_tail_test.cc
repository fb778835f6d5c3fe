// The tail read from the launcher's own file or from Resources/Tail, and its log lines; bundles
// made with the bundle writer in a temporary folder.
#include "launcher/launcher_tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "stream/records.h"
#include "support/test_util.h"
#include "tools/bundle_writer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The key of 4000 characters is far above the length at which a log line is cut, so one record
// shows both that the field is read whole and that only its line is shortened.
bundlekit::TailFields SampleFields() {
  bundlekit::TailFields fields;
  fields.appName = "Probe";
  fields.appVersion = "3";
  fields.jreVersion = "17";
  fields.guVersion = "5";
  fields.minSplashMs = "800";
  fields.signaturePublicKey = std::string(4000, 'a');
  fields.canOverrideSplash = "1";
  fields.installType = "perm_user";
  fields.silentParameter = "-q";
  fields.updateUrl = "http://127.0.0.1/updates/";
  return fields;
}

// Gives each test an empty bundle skeleton and, outside it, a program file without a marker. The
// tests decide whether a tail goes behind the program, into Resources or nowhere.
class LauncherTailFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here ends the set-up and skips the test body, so nothing is created under
    // paths built from an empty folder name.
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(macos);
    fs::create_directories(resources);
    // Bytes that stand in for the program in front of the marker.
    WriteFile(program, std::string(5000, '\x7f') + "ELF");
  }
  // Members are initialised in the order they are declared, so `dir` has to come before the paths
  // made from it.
  TempDir dir{"/tmp", "launcher-tail"};
  const std::string macos = dir / "App.app/Contents/MacOS";
  const std::string resources = dir / "App.app/Contents/Resources";
  const std::string program = dir / "program";
  const std::array<uint8_t, 128> marker = MakeTailMarker();
};

// The bundle writer and the launcher each have their own TailFields type, so the comparison goes
// member by member. EXPECT goes on after a mismatch: fields read in the wrong order show up
// together.
void ExpectSampleFields(const TailFields& tail) {
  const bundlekit::TailFields want = SampleFields();
  EXPECT_EQ(tail.appName, want.appName);
  EXPECT_EQ(tail.appVersion, want.appVersion);
  EXPECT_EQ(tail.jreVersion, want.jreVersion);
  EXPECT_EQ(tail.guVersion, want.guVersion);
  EXPECT_EQ(tail.minSplashMs, want.minSplashMs);
  EXPECT_EQ(tail.signaturePublicKey, want.signaturePublicKey);
  EXPECT_EQ(tail.canOverrideSplash, want.canOverrideSplash);
  EXPECT_EQ(tail.installType, want.installType);
  EXPECT_EQ(tail.silentParameter, want.silentParameter);
  EXPECT_EQ(tail.updateUrl, want.updateUrl);
}

TEST_F(LauncherTailFiles, ReadsTheTenFieldsBehindTheMarker) {
  const std::string launcher = macos + "/launcher";
  // The launcher written here is the program's 5003 bytes with the tail behind them, so the marker
  // has to be found well inside the file.
  ASSERT_TRUE(bundlekit::WriteTail(SampleFields(), {}, true, program, launcher));
  // A Resources/Tail that must not be read when the executable has its own.
  WriteFile(resources + "/Tail", "Other");
  CapturedStdout out;
  const std::optional<TailFields> tail = ReadLauncherTail(launcher, marker);
  // The capture ends before the first assertion, as gtest prints its failures to standard output
  // too.
  const std::string log = out.Finish();
  ASSERT_TRUE(tail) << log;
  ExpectSampleFields(*tail);
  EXPECT_THAT(log, HasSubstr("[Launcher] Found tail marker\n"));
  EXPECT_THAT(log, HasSubstr("[Launcher] App Name = Probe\n"));
  EXPECT_THAT(log, HasSubstr("[Launcher] Update URL = http://127.0.0.1/updates/\n"));
  EXPECT_THAT(log,
              HasSubstr("[Launcher] Signature Public Key = " + std::string(99, 'a') + "...\n"));
  // The fallback logs this text before it opens Resources/Tail, so its absence shows that the
  // "Other" file was left alone.
  EXPECT_THAT(log, Not(HasSubstr("No tail found")));
}

TEST_F(LauncherTailFiles, WithoutAMarkerReadsResourcesTailFromItsFirstByte) {
  const std::string launcher = macos + "/launcher";
  fs::copy_file(program, launcher);
  // With an empty program path nothing is put in front of the fields, which is what a reader
  // starting at the first byte needs.
  ASSERT_TRUE(bundlekit::WriteTail(SampleFields(), {}, true, "", resources + "/Tail"));
  // Run from the bundle's folder with a relative path: the fallback is found from the
  // absolute path.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  CapturedStdout out;
  const std::optional<TailFields> tail =
      ReadLauncherTail("App.app/Contents/MacOS/launcher", marker);
  const std::string log = out.Finish();
  // The working folder belongs to the whole process. It is restored before ASSERT_TRUE can leave
  // the test, or later tests would resolve relative paths from the wrong place.
  fs::current_path(saved);
  ASSERT_TRUE(tail) << log;
  ExpectSampleFields(*tail);
  EXPECT_THAT(log, HasSubstr("Could not find marker: Tail\n"));
  EXPECT_THAT(log, HasSubstr("[Extractor] The absolute wrapper path is " + macos + "/launcher\n"));
  EXPECT_THAT(log,
              HasSubstr("[Extractor] The executable name is App.app/Contents/MacOS/launcher\n"));
  EXPECT_THAT(log, HasSubstr("[Launcher] The executable dir is " + macos + "\n"));
  EXPECT_THAT(log, HasSubstr("[Launcher] No tail found. Trying " + macos + "/../Resources/Tail\n"));
}

TEST_F(LauncherTailFiles, NoTailAnywhereOrNoExecutableIsAFailure) {
  const std::string launcher = macos + "/launcher";
  fs::copy_file(program, launcher);
  {
    CapturedStdout out;
    // The executable opens but has no marker, and Resources is empty, so the failure comes from
    // the second open and names the Tail path.
    EXPECT_FALSE(ReadLauncherTail(launcher, marker));
    EXPECT_THAT(out.Finish(),
                HasSubstr("[Launcher] ************************* Failed to extract wrapper tail - "
                          "couldn't open file " +
                          macos + "/../Resources/Tail\n"));
  }
  {
    CapturedStdout out;
    // A missing executable fails at the first open, before the fallback is considered, so the line
    // names the executable itself.
    EXPECT_FALSE(ReadLauncherTail(macos + "/missing", marker));
    EXPECT_THAT(out.Finish(), HasSubstr("Failed to extract wrapper tail - couldn't open file " +
                                        macos + "/missing\n"));
  }
}

TEST(LogLauncherProperty, CutsLongValuesAndMarksAMissingOne) {
  // The rows stand around the cut: 99 characters print whole, while with a 100th, the "w", that
  // last one gives way to "...". An empty value still gets its line end, unlike a missing one.
  // "50% %s" must come out unchanged, which shows that a value is not used as a format.
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // after the time stamp
  } cases[] = {
      {"", "[Launcher] Key = \n"},
      {std::string(99, 'v'), "[Launcher] Key = " + std::string(99, 'v') + "\n"},
      {std::string(99, 'v') + "w", "[Launcher] Key = " + std::string(99, 'v') + "...\n"},
      {std::string(300, 'v'), "[Launcher] Key = " + std::string(99, 'v') + "...\n"},
      {"50% %s", "[Launcher] Key = 50% %s\n"},
      {std::nullopt, "[Launcher] Key = NULL"},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    LogLauncherProperty("Key", c.value);
    const std::string line = out.Finish();
    // The time stamp in front differs from run to run, so it is cut off. The rest is compared
    // exactly, which would also reveal a line end behind NULL.
    const std::size_t start = line.find("[Launcher]");
    ASSERT_NE(start, std::string::npos) << line;
    EXPECT_EQ(line.substr(start), c.expected);
  }
}

}  // namespace
