// The system runtime search with the command search pointed (through PATH) at runtimes laid
// out by the test, the real version check and compatibility class, and the copy that the
// bundle preparation then turns into a launchable private runtime.
#include "jre/jre_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "jre/jre_bundle.h"
#include "launch/launch_app.h"
#include "tests/java/java_fixtures.h"
#include "tools/bundle_writer.h"

namespace {

using java_fixtures::kClasses;
using java_fixtures::kRuntime;
using java_fixtures::LinesWith;
using java_fixtures::RunInChild;
using java_fixtures::TempDir;
using java_fixtures::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

TEST(RuntimeHomeFromCommandPathTest, CutsAtTheLastBin) {
  struct Case {
    std::string path, home;
  } cases[] = {
      {"/nonexistent/usr/bin/java", "/nonexistent/usr"},
      {"/opt/binaries/jre/bin/java", "/opt/binaries/jre"},
      {"/opt/x/Contents/Home/bin/java", "/opt/x/Contents/Home"},
      {"/opt/java", "/opt/java"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeHomeFromCommandPath(c.path), c.home) << c.path;
}

TEST(RuntimeHomeFromCommandPathTest, FollowsLinksResolvingRelativeTargets) {
  TempDir dir;
  fs::create_directories(dir / "usr/bin");
  fs::create_directories(dir / "etc/alt");
  fs::create_symlink("../../etc/alt/java", dir / "usr/bin/java");
  fs::create_symlink(dir / "rt.plugin/Contents/Home/bin/java", dir / "etc/alt/java");
  // A loop of links ends the following instead of running forever.
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  auto result = RunInChild([&] {
    std::printf("home=%s\n", RuntimeHomeFromCommandPath(dir / "usr/bin/java").c_str());
    std::printf("loop=%s\n", RuntimeHomeFromCommandPath(dir / "a").c_str());
    return 0;
  });
  EXPECT_THAT(result.output, HasSubstr("home=" + dir / "rt.plugin/Contents/Home\n"));
  EXPECT_THAT(result.output, HasSubstr("[JRESearch] Followed link " +
                                       dir / "usr/bin/java -> ../../etc/alt/java\n"));
  EXPECT_THAT(result.output,
              HasSubstr("[JRESearch] Followed link " + dir / "usr/bin/../../etc/alt/java -> "));
  EXPECT_THAT(result.output, HasSubstr("loop=" + dir.path()));
}

class JRESearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A runtime home with both tools: a real java (copied, not linked, as links are followed)
    // and a stand-in unpack200 (the runtime of the tests ships none).
    shared_ = new TempDir();
    fs::copy(kRuntime, *shared_ / "rt",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    WriteText(*shared_ / "rt/bin/unpack200", "#!/bin/sh\nexit 0\n", 0755);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(path_ / "bin");
    masterPath_ = master_.path();
    WriteGU("probe.Compat");
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  void WriteGU(const std::string& compatibilityClass) {
    const std::string gu = masterPath_ + "/Brindlex-Brindlex-5-complete";
    fs::create_directories(gu);
    if (!fs::exists(fs::symlink_status(gu + "/classes")))
      fs::create_directory_symlink(kClasses, gu + "/classes");
    bundlekit::LaunchFile launch;
    launch.version = 3;
    launch.mainClass = "probe.PrintArgs";
    launch.appName = "MyApp";
    launch.classpath = {"classes"};
    launch.jreCompatibilityClass = compatibilityClass;
    auto bytes = bundlekit::BuildLaunchFile(launch);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bundlekit::WriteFileAtomically(gu + "/BrindlexLaunch", *bytes));
  }

  // The command search finds `java` in a folder of the test first.
  void PutOnPath(const std::string& linkTarget) {
    fs::create_symlink(linkTarget, path_ / "bin/java");
    setenv("PATH", (path_ / "bin:/usr/bin:/bin").c_str(), 1);
  }

  struct Outcome {
    java_fixtures::ChildResult child;
    std::string version, temp;
  };
  Outcome Search(std::optional<std::string_view> required, bool autotest = false,
                 const std::string& second = "/nonexistent/default-java") {
    Outcome outcome;
    outcome.child = RunInChild([&] {
      std::string version, temp;
      PropertyList list;
      JRESearch(version, autotest, required, masterPath_, temp, list, {}, "http://u/", std::nullopt,
                "/w/wrapper", {}, second);
      std::printf("\nRESULT version=%s\nRESULT temp=%s\n", version.c_str(), temp.c_str());
      return 0;
    });
    auto lines = LinesWith(outcome.child.output, "RESULT ");
    if (lines.size() == 2) {
      outcome.version = lines[0].substr(15);
      outcome.temp = lines[1].substr(12);
    }
    return outcome;
  }

  static TempDir* shared_;
  std::string oldPath_;
  TempDir master_;
  std::string masterPath_;  // master_ or a folder in it
  TempDir path_;
};

TempDir* JRESearchTest::shared_ = nullptr;

TEST_F(JRESearchTest, CommandSearchRuntimeIsTestedCopiedAndBecomesALaunchableBundle) {
  // A relative link: resolved against its own folder.
  PutOnPath(fs::relative(*shared_ / "rt/bin/java", path_ / "bin").string());
  auto outcome = Search("11");
  const std::string& out = outcome.child.output;
  ASSERT_EQ(outcome.version, "00000000000") << out;
  EXPECT_THAT(out, HasSubstr("[JRESearch] 'which java' returned '" + path_ / "bin/java'\n"));
  EXPECT_THAT(out, HasSubstr("[JRESearch] Final possibleJavaExe is " + path_ / "bin/" +
                             fs::relative(*shared_ / "rt", path_ / "bin").string() + "\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Checking JRE version requirements: 17 vs required 11\n"));
  EXPECT_THAT(out, HasSubstr("compat=accepting\n"));
  EXPECT_THAT(out, HasSubstr("[JRESearch] JRE is valid, copying...\n"));
  EXPECT_THAT(outcome.temp, ::testing::StartsWith(master_ / "BrindlexTemp-"));
  // The copy has the bundle shape, its files real (links followed).
  const std::string home = outcome.temp + "/Contents/Home";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home + "/bin/java")));
  EXPECT_TRUE(fs::is_regular_file(home + "/bin/unpack200"));

  const std::string bundle = master_ / "Brindlex-Mac64JRE-00000000000-complete.plugin";
  fs::rename(outcome.temp, bundle);
  auto prepared = RunInChild([&] { return PrepareJREBundle(bundle).empty() ? 1 : 0; });
  ASSERT_EQ(prepared.exitStatus, 0);
  EXPECT_TRUE(fs::exists(master_ / "Brindlex-Mac64JRE-00000000000-complete/bin/java"));
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/MacOS/libjvm.so"),
            master_ / "Brindlex-Mac64JRE-00000000000-complete/lib/server/libjvm.so");
  // The installed runtime launches the updater in-process.
  auto launch = RunInChild([&] {
    PropertyList list;
    return LaunchApp(master_.path(), list, {"cli"}, "Brindlex-Brindlex-5-complete", "http://u/",
                     std::nullopt, "Mac64JRE", kLaunchClassApp, "/w/wrapper", {});
  });
  EXPECT_EQ(launch.exitStatus, 0) << launch.output;
  EXPECT_THAT(launch.output, HasSubstr("[BundleLoader] Bundle Loaded OK\n"));
  EXPECT_THAT(launch.output, HasSubstr("[Extractor] Return code for JNI launch was 0\n"));
  EXPECT_THAT(launch.output, HasSubstr("arg[1]=cli\n"));
  EXPECT_THAT(launch.output, HasSubstr("main=done\n"));
  EXPECT_TRUE(fs::exists(master_ / "Brindlex-Mac64JRE-00000000000-complete/bin/MyApp"));
}

TEST_F(JRESearchTest, PathsThatAShellWouldRunCommandsFromAreOnlyPaths) {
  // Each name would run `touch` on the marker if any step put it into a shell command line.
  const std::string marker = path_ / "injected";
  setenv("BX_INJECTED", marker.c_str(), 1);
  // Quoted with "..." or with '...', some part of it stands outside the quotes.
  const std::string hostile =
      "q\"uo\"te's $(touch $BX_INJECTED) `touch $BX_INJECTED`;touch $BX_INJECTED;";
  const std::string home = path_ / ("rt " + hostile);
  fs::create_directory_symlink(*shared_ / "rt", home);
  PutOnPath(home + "/bin/java");
  masterPath_ = master_ / ("master " + hostile);
  fs::create_directories(masterPath_);
  WriteGU("probe.Compat");

  auto outcome = Search("11");
  EXPECT_FALSE(fs::exists(marker)) << "the search ran a path as a command";
  ASSERT_EQ(outcome.version, "00000000000") << outcome.child.output;
  EXPECT_THAT(outcome.child.output,
              HasSubstr("[JRESearch] Final possibleJavaExe is " + home + "\n"));
  EXPECT_TRUE(fs::is_regular_file(outcome.temp + "/Contents/Home/bin/unpack200"));
  const std::string bundle = masterPath_ + "/Brindlex-Mac64JRE-00000000000-complete.plugin";
  fs::rename(outcome.temp, bundle);
  auto prepared = RunInChild([&] { return PrepareJREBundle(bundle).empty() ? 1 : 0; });
  EXPECT_FALSE(fs::exists(marker)) << "the bundle preparation ran a path as a command";
  unsetenv("BX_INJECTED");
  EXPECT_EQ(prepared.exitStatus, 0) << prepared.output;
  EXPECT_TRUE(fs::exists(masterPath_ + "/Brindlex-Mac64JRE-00000000000-complete/bin/java"));
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/MacOS/libjvm.so", error),
            masterPath_ + "/Brindlex-Mac64JRE-00000000000-complete/lib/server/libjvm.so");
}

TEST_F(JRESearchTest, FallsBackToTheSecondLocation) {
  // The first candidate reports Java 8 and has no unpack200, which a runtime before Java 14 must
  // have; autotest replaces the command search result, which then fails as a missing java.
  WriteText(path_ / "old/bin/java", "#!/bin/sh\necho 'openjdk version \"1.8.0_292\"' >&2\n", 0755);
  PutOnPath(path_ / "old/bin/java");
  for (bool autotest : {false, true}) {
    auto outcome = Search("8", autotest, *shared_ / "rt");
    const std::string& out = outcome.child.output;
    EXPECT_EQ(outcome.version, "00000000000") << out;
    EXPECT_THAT(out, HasSubstr("[JRESearch] A JRE does not seem to exist here.\n"));
    EXPECT_THAT(out, HasSubstr("[JRESearch] Looking at JRE " + *shared_ / "rt/bin/java\n"));
    if (autotest) {
      EXPECT_THAT(out, HasSubstr("AutoTesting - will fake possible jave exe to "
                                 "'/opt/JRE_BXAutoTest/Contents/Home/bin/java'\n"));
    }
    EXPECT_TRUE(fs::exists(outcome.temp + "/Contents/Home/bin/unpack200"));
  }
}

TEST_F(JRESearchTest, ARuntimeFromJava14OnNeedsNoUnpack200) {
  // The build's runtime (Java 17) ships no unpack200, as no runtime since Java 14 does.
  PutOnPath(kRuntime + "/bin/java");
  auto outcome = Search("11");
  const std::string& out = outcome.child.output;
  EXPECT_EQ(outcome.version, "00000000000") << out;
  EXPECT_THAT(out, HasSubstr("[JRESearch] Java 17 has no unpack200 and needs none (only runtimes "
                             "before Java 14 have it)\n"));
  EXPECT_THAT(out, Not(HasSubstr("[JRESearch] A JRE does not seem to exist here.\n")));
  EXPECT_TRUE(fs::exists(outcome.temp + "/Contents/Home/bin/java"));
  EXPECT_FALSE(fs::exists(outcome.temp + "/Contents/Home/bin/unpack200"));
}

TEST_F(JRESearchTest, RejectedCandidatesLeaveTheVersionEmpty) {
  PutOnPath(*shared_ / "rt/bin/java");
  // Too old for the requirement, and no second location.
  auto tooOld = Search("99");
  EXPECT_EQ(tooOld.version, "") << tooOld.child.output;
  EXPECT_THAT(tooOld.child.output,
              HasSubstr("[JRESearch] JRE does not exist or does not have unpack200\n"));
  // The compatibility class ends with 0: only 72 accepts.
  WriteGU("probe.PrintArgs");
  auto refused = Search("8");
  EXPECT_EQ(refused.version, "") << refused.child.output;
  EXPECT_THAT(refused.child.output, HasSubstr("[JRESearch] JRE failed compatibility test\n"));
  EXPECT_EQ(LinesWith(refused.child.output, "RESULT temp=").at(0), "RESULT temp=");
}

TEST_F(JRESearchTest, NoJavaOnTheSearchPathIsNoCandidate) {
  // The command search finds nothing; "bin/java" below the root folder (on a merged /usr the
  // system's java) must not stand in for it.
  fs::create_symlink("/usr/bin/which", path_ / "bin/which");
  setenv("PATH", (path_ / "bin").c_str(), 1);
  auto outcome = Search("8");
  EXPECT_EQ(outcome.version, "") << outcome.child.output;
  EXPECT_THAT(outcome.child.output, Not(HasSubstr("[JRESearch] Looking at JRE /bin/java\n")));
  EXPECT_THAT(outcome.child.output,
              HasSubstr("[JRESearch] Looking at JRE /nonexistent/default-java/bin/java\n"));
}

TEST_F(JRESearchTest, NoUpdaterFolderEndsTheProcess) {
  PutOnPath(*shared_ / "rt/bin/java");
  fs::remove_all(master_ / "Brindlex-Brindlex-5-complete");
  auto outcome = Search("8");
  EXPECT_EQ(outcome.child.exitStatus, 1);
  EXPECT_THAT(outcome.child.output,
              HasSubstr("[JRESearch] ****************************** No latest App version even "
                        "after download!\n"));
}

}  // namespace
