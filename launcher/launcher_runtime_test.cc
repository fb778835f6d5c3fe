/*
 * Tests the choice of JRE name and runtime folder against real folders under /tmp. Both functions
 * report their outcome in the log as well as in the result, so standard output is captured around
 * each call and the expected line is looked for in it.
 */
#include "launcher/launcher_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(LauncherJreName, OverrideFileOrDefault) {
  // "Mine\0Other" is built with its length of 10, since a plain C string would end at the zero
  // byte and the file would hold no second field to leave out.
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no override file
    std::string expectedName;
    std::string expectedLine;
  } cases[] = {
      {"no file", std::nullopt, "Mac64JRE", "No JRE name override!\n"},
      {"dash", "-", "Mac64JRE", "Ignoring JRE name -, using Mac64JRE\n"},
      {"name", "CustomJRE", "CustomJRE", "JRE name overridden to CustomJRE\n"},
      {"line end kept", "CustomJRE\n", "CustomJRE\n", "JRE name overridden to CustomJRE\n\n"},
      {"dash and line end", "-\n", "-\n", "JRE name overridden to -\n\n"},
      {"first field only", std::string("Mine\0Other", 10), "Mine", "overridden to Mine\n"},
      // Longer than 99 characters: taken whole, as the wrapper takes it.
      {"long", std::string(150, 'j'), std::string(150, 'j'), std::string(150, 'j') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row keeps one row's override file out of the next; the "no file" row
    // has not even a BXApps folder.
    TempDir master("/tmp", "launcher-master");
    if (c.file) {
      fs::create_directories(master / "BXApps");
      WriteFile(master / "BXApps/JreNameOverride", *c.file);
    }
    CapturedStdout out;
    EXPECT_EQ(LauncherJreName(master.path()), c.expectedName);
    EXPECT_THAT(out.Finish(), HasSubstr(c.expectedLine));
  }
}

// The versions compare as numbers: 12 beats 5, although "5" sorts behind "12" as text. The higher
// 40 and 90 must lose, one for its ".plugin" ending, the other for its different JRE name.
TEST(LocateLauncherRuntime, PicksTheNewestPlainFolderOrFails) {
  TempDir master("/tmp", "launcher-master");
  for (const char* name : {"Brindlex-Mac64JRE-5-complete", "Brindlex-Mac64JRE-12-complete",
                           "Brindlex-Mac64JRE-40-complete.plugin", "Brindlex-Other-90-complete"}) {
    fs::create_directory(master / name);
  }
  {
    CapturedStdout out;
    EXPECT_EQ(LocateLauncherRuntime(master.path(), "Mac64JRE"),
              master / "Brindlex-Mac64JRE-12-complete");
    const std::string log = out.Finish();
    EXPECT_THAT(log, HasSubstr("[Launcher] Located existing JRE runtime = "
                               "Brindlex-Mac64JRE-12-complete\n"));
    EXPECT_THAT(log,
                HasSubstr("[Launcher] JRE path is " + master / "Brindlex-Mac64JRE-12-complete\n"));
  }
  // "Mac64JRE\n" is what an override file with a line end yields; it matches no folder, although
  // folders for "Mac64JRE" are there.
  for (const std::string& name : {std::string("Missing"), std::string("Mac64JRE\n")}) {
    CapturedStdout out;
    EXPECT_EQ(LocateLauncherRuntime(master.path(), name), std::nullopt);
    EXPECT_THAT(out.Finish(), HasSubstr("[Launcher] ************************* No Java runtime " +
                                        name + " found in " + master.path() + "\n"));
  }
}

}  // namespace
