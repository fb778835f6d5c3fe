// The install decision table row by row, the usable-runtime test on real folders, and the
// decision as logged from a real master folder.
#include "install/decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"
#include "support/version_record.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The log texts are spelled out again here, since the copies in decision.cc lie in an unnamed
// namespace. A wording changed there must be changed here too, or the comparison of the lines
// fails.
constexpr const char* kNoLatest =
    "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n";
constexpr const char* kNoJRE = "[Extractor] Note: No latest JRE version exists\n";
constexpr const char* kJREExists = "[Extractor] Note: Latest JRE version does exist\n";
// The table puts the folder name into its format text, so this line must hold the same name that
// the test gives as latestGU.
constexpr const char* kGULine =
    "[Extractor] Latest GU version exists: Brindlex-Brindlex-5-complete\n";
constexpr const char* kJRELine = "[Extractor] Existing JRE exists: Brindlex-JRE-8-complete\n";
constexpr const char* kJustRun =
    "[Extractor] Latest GUversion is newer or same as our version so will just run\n";

// One case for DecideInstall: the facts first, then what must come of them. The initializers in
// kRows are positional, so a field added or moved here has to be added or moved in them as well.
struct Row {
  const char* name;
  bool latestJRE, usable, latestGU, hasGU;
  // Compared only once rows 1 to 4 have not decided: 6 > 5 gives row 5, while 5 and 4 go on to the
  // application check.
  int64_t guVersion;  // the installed GU is version 5
  bool offlineApp;
  int64_t appVersion;
  // With appVersion 3, no value gives row 7, an installed 2 gives row 8, and an installed 3 or 4
  // gives row 9.
  std::optional<int64_t> installedApp;
  int expectedRow;
  InstallOutcome outcome;
  // Compared in full and in order, so an additional line fails the case just as a missing one
  // does.
  std::vector<std::string> lines;
};

const InstallOutcome kRun = InstallOutcome::kRun;
const InstallOutcome kExtract = InstallOutcome::kExtract;

// The cases follow the order of the table. Facts that the deciding row does not reach may hold
// anything: the second case has an application 9 installed against the tail's 3 and still ends in
// row 1, because a missing runtime is decided first. Both row 1 cases also have a latest GU and
// still expect the line saying that none exists.
const Row kRows[] = {
    {"nothing installed",
     false,
     false,
     true,
     true,
     1,
     false,
     0,
     std::nullopt,
     1,
     kExtract,
     {kNoLatest, kNoJRE}},
    {"nothing installed, GU older",
     false,
     false,
     true,
     true,
     1,
     true,
     3,
     9,
     1,
     kExtract,
     {kNoLatest, kNoJRE}},
    {"broken runtime",
     true,
     false,
     true,
     true,
     5,
     false,
     0,
     std::nullopt,
     2,
     kExtract,
     {"[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n", kNoLatest,
      kNoJRE}},
    {"no GU installed",
     true,
     true,
     false,
     true,
     5,
     false,
     0,
     std::nullopt,
     3,
     kExtract,
     {kNoLatest, kJREExists}},
    {"just a launcher",
     true,
     true,
     true,
     false,
     0,
     false,
     0,
     std::nullopt,
     4,
     kRun,
     {kGULine, kJRELine, kJustRun}},
    {"newer GU",
     true,
     true,
     true,
     true,
     6,
     false,
     0,
     std::nullopt,
     5,
     kExtract,
     {kGULine, kJRELine,
      "[Extractor] Our GU version is newer than existing latest version so will extract and run\n",
      kJREExists}},
    {"same GU, online",
     true,
     true,
     true,
     true,
     5,
     false,
     0,
     std::nullopt,
     6,
     kRun,
     {kGULine, kJRELine, kJustRun}},
    {"older GU, online",
     true,
     true,
     true,
     true,
     4,
     false,
     0,
     std::nullopt,
     6,
     kRun,
     {kGULine, kJRELine, kJustRun}},
    {"offline, no app installed",
     true,
     true,
     true,
     true,
     5,
     true,
     3,
     std::nullopt,
     7,
     kExtract,
     {kGULine, kJRELine, kJustRun,
      "[Extractor] No app version found and we are offline so will extract\n", kJREExists}},
    {"offline, older app installed",
     true,
     true,
     true,
     true,
     5,
     true,
     3,
     2,
     8,
     kExtract,
     {kGULine, kJRELine, kJustRun,
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message split over two lines
      "[Extractor] Our App version is newer than existing latest version so will extract and "
      "run\n",
      kJREExists}},
    {"offline, same app installed",
     true,
     true,
     true,
     true,
     5,
     true,
     3,
     3,
     9,
     kRun,
     {kGULine, kJRELine, kJustRun,
      "[Extractor] Latest App version is newer or same as our version so will just run\n"}},
    {"offline, newer app installed",
     true,
     true,
     true,
     true,
     4,
     true,
     3,
     4,
     9,
     kRun,
     {kGULine, kJRELine, kJustRun,
      "[Extractor] Latest App version is newer or same as our version so will just run\n"}},
};

// The facts are built by hand and DecideInstall reads nothing else, so the folder names below need
// not exist on disk.
TEST(DecideInstallTest, EveryRowOfTheTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    InstallFacts facts;
    if (row.latestJRE) facts.latestJRE = "Brindlex-JRE-8-complete";
    facts.jreUsable = row.usable;
    // The 5 in this name is the version that DecideInstall compares with guVersion. When the flag
    // is false the fact stays nullopt, which is what row 3 looks for.
    if (row.latestGU) facts.latestGU = "Brindlex-Brindlex-5-complete";
    facts.hasGU = row.hasGU;
    facts.guVersion = row.guVersion;
    facts.offlineApp = row.offlineApp;
    facts.appVersion = row.appVersion;
    // Counting the calls, instead of noting only that one happened, also catches a decision that
    // would search the master folder twice.
    int asked = 0;
    facts.installedAppVersion = [&] {
      ++asked;
      return row.installedApp;
    };
    const InstallDecision decision = DecideInstall(facts);
    EXPECT_EQ(decision.row, row.expectedRow);
    EXPECT_EQ(decision.outcome, row.outcome);
    EXPECT_THAT(decision.logLines, ElementsAreArray(row.lines));
    // The installed application is looked for only by the rows that compare it.
    EXPECT_EQ(asked, row.expectedRow >= 7 ? 1 : 0);
  }
}

// Both halves are required: bin/java without a class library fails, and so does a class library
// without bin/java. The files hold just an x, because IsUsableJRE asks only whether they exist.
TEST(IsUsableJRETest, NeedsJavaAndTheClassLibrary) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool usable;
  } cases[] = {
      {"java and lib/rt.jar", {"bin/java", "lib/rt.jar"}, true},
      {"java and rt.jar of a JDK's jre", {"bin/java", "jre/lib/rt.jar"}, true},
      {"java and lib/modules (Java 9 and later)", {"bin/java", "lib/modules"}, true},
      {"no java", {"lib/rt.jar", "lib/modules"}, false},
      {"java alone", {"bin/java"}, false},
      {"modules in the wrong place", {"bin/java", "jre/lib/modules"}, false},
      {"empty folder", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case. In a shared one, "java alone" would still find the lib/rt.jar of
    // the first case and count as usable.
    TempDir dir;
    for (const std::string& file : c.files) {
      // Makes parents such as jre/lib on the way. A folder that is already there is no error, as
      // with lib in the "no java" case, where two files share it.
      fs::create_directories(fs::path(dir / file).parent_path());
      WriteFile(dir / file, "x");
    }
    EXPECT_EQ(IsUsableJRE(dir.path()), c.usable);
  }
}

// The facts come from the master folder: the latest GU and runtime by version, and the
// installed application only when it matters.
TEST(DiscoverAndDecideTest, ReadsTheMasterFolder) {
  // One master folder and one state serve all the stages below, so their order matters. The
  // damaged files are put back after use, while the launch file and the class library removed
  // later stay removed.
  TempDir master;
  // Version 4 gets no launch file here, so it is no candidate until one is written near the end of
  // the test.
  for (const char* folder : {"Brindlex-Brindlex-4-complete", "Brindlex-Brindlex-5-complete",
                             "Brindlex-JRE-8-complete/bin", "Brindlex-JRE-8-complete/lib",
                             "Brindlex-App-2-complete", "BrindlexTemp-1-2-app"}) {
    fs::create_directories(master / folder);
  }
  // No version record exists yet, and the first three cases expect folders without one to pass as
  // whole.
  WriteFile(master / "Brindlex-JRE-8-complete/bin/java", "x");
  WriteFile(master / "Brindlex-JRE-8-complete/lib/modules", "x");
  WriteFile(master / "Brindlex-Brindlex-5-complete/BrindlexLaunch", "launch");
  ExtractorState state;
  state.masterFolder = master.path();
  state.jreName = "JRE";
  state.fields.appName = "App";
  // Equal to the installed version 5, so row 5 cannot decide until that folder has lost its launch
  // file.
  state.fields.guVersion = "5";
  // An empty appVersion means that the tail carries no application, which gives row 6. Against the
  // installed version 2, a 3 is newer and is extracted (row 8), while 2 < 2 is false and the
  // installed one runs (row 9).
  struct Case {
    const char* appVersion;
    int row;
  } cases[] = {{"", 6}, {"3", 8}, {"2", 9}};
  for (const Case& c : cases) {
    // The last case leaves appVersion at 2, and the damage stage needs that: with no application
    // in the tail, a damaged app.jar would end in row 6 without being looked at.
    state.fields.appVersion = c.appVersion;
    CapturedStdout out;
    std::optional<std::string> latestGU;
    const InstallDecision decision = DiscoverAndDecide(state, latestGU);
    const std::string log = out.Finish();
    EXPECT_EQ(decision.row, c.row) << log;
    // Handed back whatever the outcome is, so also for row 8, which extracts.
    EXPECT_EQ(latestGU, "Brindlex-Brindlex-5-complete");
    EXPECT_THAT(log, HasSubstr("[Extractor] VedezazIruvide version is 5\n"));
    EXPECT_THAT(log, HasSubstr("[Extractor] Existing JRE exists: Brindlex-JRE-8-complete\n"));
  }
  // Folders that do not hold what their records list are not taken for installed: the
  // application then counts as missing (row 7), the runtime as broken (row 2).
  WriteFile(master / "Brindlex-App-2-complete/app.jar", "x");
  // The records are written while the files are intact, so that the changes below show against
  // them. Both files still exist after being changed, and IsUsableJRE alone would accept the
  // runtime.
  ASSERT_TRUE(WriteVersionRecord(master / "Brindlex-App-2-complete"));
  ASSERT_TRUE(WriteVersionRecord(master / "Brindlex-JRE-8-complete"));
  struct Damage {
    const char* file;
    // The damaged application is rejected by the pick, which leaves no installed version. The
    // damaged runtime makes jreUsable false, and that is decided before the application is asked
    // for.
    int row;
  } damages[] = {{"Brindlex-App-2-complete/app.jar", 7}, {"Brindlex-JRE-8-complete/bin/java", 2}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.file);
    const std::string content = ReadFile(master / d.file);
    WriteFile(master / d.file, content + " changed");
    CapturedStdout out;
    std::optional<std::string> latestGU;
    EXPECT_EQ(DiscoverAndDecide(state, latestGU).row, d.row) << out.Finish();
    // Put back so that the next stages can reach rows 3 and 5. A runtime left damaged would go on
    // deciding row 2 ahead of them.
    WriteFile(master / d.file, content);
  }
  // A latest GU without its launch file (emptied by an install that was cut off) cannot run:
  // the pick passes over it to the next that can, or to none, and the tail's GU is installed.
  fs::remove(master / "Brindlex-Brindlex-5-complete/BrindlexLaunch");
  {
    CapturedStdout out;
    std::optional<std::string> latestGU;
    // Version 5 has just lost its launch file and version 4 never had one, so the table stops at
    // row 3 before it compares versions.
    EXPECT_EQ(DiscoverAndDecide(state, latestGU).row, 3);
    EXPECT_THAT(out.Finish(), HasSubstr("[PickFolder] The updater folder "
                                        "Brindlex-Brindlex-5-complete has no launch file\n"));
    EXPECT_EQ(latestGU, std::nullopt);
  }
  WriteFile(master / "Brindlex-Brindlex-4-complete/BrindlexLaunch", "launch");
  {
    CapturedStdout out;
    std::optional<std::string> latestGU;
    // Now version 4 can run and is picked, and the tail's 5 > 4 gives row 5.
    EXPECT_EQ(DiscoverAndDecide(state, latestGU).row, 5) << out.Finish();
    EXPECT_EQ(latestGU, "Brindlex-Brindlex-4-complete");
  }
  // Without the runtime's class library the runtime counts as broken.
  fs::remove(master / "Brindlex-JRE-8-complete/lib/modules");
  state.fields.appVersion = "";
  CapturedStdout out;
  std::optional<std::string> latestGU;
  // The runtime is judged before the versions, so row 2 decides although the tail's GU 5 is still
  // newer than the installed 4.
  EXPECT_EQ(DiscoverAndDecide(state, latestGU).row, 2) << out.Finish();
}

}  // namespace
