// Install locations (with XDG_DATA_HOME in a temporary folder, never the real home) and the
// version folder rules, as tables over real folder listings.
#include "support/install_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_ops.h"
#include "support/log.h"
#include "support/test_util.h"
#include "support/version_record.h"

namespace {

namespace fs = std::filesystem;

// Drops the first word of each log line and the spaces after it, so that tests compare the message
// alone: "x  Temporary install" gives "Temporary install". A line must have text after its first
// space, or substr gets npos and throws.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::size_t space = line.find(' ');
    lines.push_back(line.substr(line.find_first_not_of(' ', space)));
  }
  return lines;
}

// Reads the password entry as GetSharedDir does, not $HOME, so the expected "HomeDir is" line also
// holds where the two differ.
std::string PasswordHome() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change below, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass
  // literals.
  const char* name_;
  // Empty means the variable was unset, which the destructor restores by unsetting it; a variable
  // set to "" comes back as "".
  std::optional<std::string> old_;
};

class SharedDirTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(SharedDirTest, PermAllIsOptAndWritableByItsInstallerAlone) {
  // Names a folder that does not exist, so its absence at the end shows that "perm_all" returns
  // before XDG_DATA_HOME is used.
  ScopedEnv data("XDG_DATA_HOME", (dir / "unused").c_str());
  CapturedStdout out;
  EXPECT_EQ(GetSharedDir("perm_all"), "/opt");
  EXPECT_EQ(Messages(out.Finish()), std::vector<std::string>{"Permanent install for all users"});
  EXPECT_EQ(InstallFolderMode(), 0755u);
  EXPECT_FALSE(fs::exists(dir / "unused"));
}

TEST_F(SharedDirTest, UserAndTemporaryInstallsUseTheDataFolder) {
  struct Case {
    const char* type;
    const char* line;
  };
  // The type is compared exactly: "PERM_ALL" and "" match neither permanent type and fall through
  // to a temporary install.
  const Case cases[] = {
      {"perm_user", "Permanent install for current user"},
      {"temp", "Temporary install"},
      {"PERM_ALL", "Temporary install"},
      {"", "Temporary install"},
  };
  std::string home = PasswordHome();
  for (const Case& c : cases) {
    // The type is part of the name, so each case starts without its folders: "temp" needs
    // data-temp, x and y made in turn.
    std::string data = dir / (std::string("data-") + c.type + "/x/y");  // missing levels
    ScopedEnv env("XDG_DATA_HOME", data.c_str());
    CapturedStdout out;
    EXPECT_EQ(GetSharedDir(c.type), data);
    std::vector<std::string> lines = Messages(out.Finish());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[1], "HomeDir is " + home);
    // Levels are made from the top down and the full path last, so the final line names the
    // deepest folder.
    EXPECT_EQ(lines.back(), "[ChMod] Executing chmod 755 \"" + data + "\"");
    EXPECT_TRUE(fs::is_directory(data)) << c.type;
    struct stat info {};
    ASSERT_EQ(stat(data.c_str(), &info), 0);
    // The mask drops the file type that st_mode also carries and keeps the set-id and sticky bits
    // in the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
}

TEST_F(SharedDirTest, ExistingDataFolderIsUsedAsItIs) {
  ScopedEnv env("XDG_DATA_HOME", dir.path().c_str());
  CapturedStdout out;
  EXPECT_EQ(GetSharedDir("perm_user"), dir.path());
  EXPECT_EQ(Messages(out.Finish()).size(), 2u);  // the two lines, and no chmod
}

TEST_F(SharedDirTest, RelativeOrEmptyDataHomeFallsBackToTheHomeFolder) {
  std::string home = PasswordHome();
  // With an empty home GetSharedDir would exit the process, and with "/" the tmpfs below would be
  // mounted over the root folder.
  if (home.empty() || home == "/") GTEST_SKIP() << "no home folder in the password entry";
  // In a child with its own mount namespace and an empty tmpfs over the home folder, so that
  // the folders created land in memory and the real home is never written.
  ChildResult child = RunInChild([&] {
    // The order matters: mounts are made private in the new namespace before the tmpfs is mounted,
    // since a shared mount would pass it on to the original namespace. A step that fails, for
    // example for lack of privilege, ends the chain before GetSharedDir runs.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !fs::is_directory(home) || mount("tmpfs", home.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      return 77;
    }
    bool ok = true;
    // These fail the check for a leading "/" in three ways: another first character, no character,
    // and no variable. The cast is needed because a bare nullptr has its own type and the list's
    // element type could not be deduced.
    for (const char* value : {"relative/data", "", static_cast<const char*>(nullptr)}) {
      ScopedEnv env("XDG_DATA_HOME", value);
      CapturedStdout out;
      ok = ok && GetSharedDir("perm_user") == home + "/.local/share";
      std::vector<std::string> lines = Messages(out.Finish());
      // At least two lines, not exactly two: the first round may also log the folders it makes,
      // while later rounds find them there.
      ok = ok && lines.size() >= 2 && lines[0] == "Permanent install for current user" &&
           lines[1] == "HomeDir is " + home;
      ok = ok && fs::is_directory(home + "/.local/share");
    }
    // The result travels as an exit status, because a failed expectation recorded in a forked
    // child does not reach the parent's test result.
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(child.exited());
  if (child.exitStatus == 77) GTEST_SKIP() << "cannot mount a private tmpfs over " << home;
  EXPECT_EQ(child.exitStatus, 0);
}

TEST(FolderVersion, ReadsTheThirdPartWithAtolRules) {
  struct Case {
    const char* name;
    int64_t expected;
  };
  // For "a-b-+7-c" the second and third "-" are at 3 and 6, so the text is the two characters
  // "+7", read as 7. Two adjacent dashes give an empty text and 0, whereas a missing third "-"
  // gives -1. Digits stop at the first other character, and a number too large for int64_t
  // saturates.
  const Case cases[] = {
      {"Brindlex-MyApp-12-complete", 12},
      {"Brindlex-MyApp-007-complete", 7},
      {"Brindlex-MyApp-x1-complete", 0},
      {"Brindlex-MyApp-5", -1},
      {"Brindlex-MyApp--complete", 0},
      {"a-b- 42x-c", 42},
      {"a-b-+7-c", 7},
      {"none", -1},
      {"a-b-99999999999-c", 99999999999},
      {"a-b-99999999999999999999-c", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderVersion(c.name), c.expected) << c.name;
}

class PickFolderTest : public ::testing::Test {
 protected:
  // Each call lists a fresh folder. The order of `entries` does not fix the order in which readdir
  // returns them.
  std::optional<std::string> Pick(const std::vector<std::string>& entries, const char* component,
                                  std::string* log = nullptr) {
    TempDir master;
    for (const std::string& entry : entries) fs::create_directory(master / entry);
    CapturedStdout out;
    std::optional<std::string> picked = PickFolder(master.path(), component);
    std::string text = out.Finish();
    if (log) *log = text;
    return picked;
  }
};

TEST_F(PickFolderTest, PicksTheHighestVersionOfTheComponent) {
  using E = std::vector<std::string>;
  using R = std::optional<std::string>;
  struct Case {
    E entries;
    const char* component;
    // Empty both when no name matches and when the matches have version -1, which does not exceed
    // the search's starting value of -1.
    R expected;
  };
  // The component is the text between the first and second "-", so "Brindlex-My-App-9-complete"
  // offers "My", and the temporary folder offers "1700000000". What precedes the first "-" is not
  // compared: "Other-" wins with 9 over 3, and "-b-1-" matches with an empty first part. A version
  // without digits reads as 0, still above -1, so "x1" can be picked.
  const Case cases[] = {
      {{"Brindlex-MyApp-5-complete", "Brindlex-MyApp-12-complete",
        "Brindlex-MyApp-12-complete.plugin"},
       "MyApp",
       "Brindlex-MyApp-12-complete"},
      {{"Brindlex-MyApp-13-complete.plugin", "Brindlex-MyApp-2-complete"},
       "MyApp",
       "Brindlex-MyApp-2-complete"},
      {{"Brindlex-MyApp-x1-complete"}, "MyApp", "Brindlex-MyApp-x1-complete"},
      {{"Brindlex-MyApp-007-complete", "Brindlex-MyApp-6-complete"},
       "MyApp",
       "Brindlex-MyApp-007-complete"},
      {{"Brindlex-MyApp-5"}, "MyApp", std::nullopt},
      // A copied system runtime's version reads as 0: any runtime of a real version is newer.
      {{"Brindlex-Mac64JRE-00000000000-complete", "Brindlex-Mac64JRE-1-complete"},
       "Mac64JRE",
       "Brindlex-Mac64JRE-1-complete"},
      {{"Other-MyApp-9-complete", "Brindlex-MyApp-3-complete"}, "MyApp", "Other-MyApp-9-complete"},
      {{"Brindlex-My-App-9-complete"}, "My-App", std::nullopt},
      {{"Brindlex-myapp-9-complete"}, "MyApp", std::nullopt},
      {{"Brindlex-Brindlex-40-complete", "BrindlexTemp-1700000000-5-app",
        "Brindlex-MyApp-99-complete"},
       "Brindlex",
       "Brindlex-Brindlex-40-complete"},
      {{"BrindlexTemp-1700000000-5-app"}, "Brindlex", std::nullopt},
      {{"a-b", "-b-1-", "x"}, "b", "-b-1-"},
      {{}, "MyApp", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick(c.entries, c.component), c.expected)
        << c.component << " among " << c.entries.size() << " entries, first "
        << (c.entries.empty() ? "" : c.entries[0]);
  }
}

TEST_F(PickFolderTest, LogsEachMatchAndEachNewLatest) {
  std::string log;
  EXPECT_EQ(Pick({"Brindlex-MyApp-12-complete"}, "MyApp", &log), "Brindlex-MyApp-12-complete");
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{
                "[PickFolder] Folder Brindlex-MyApp-12-complete matches MyApp with version 12",
                "[PickFolder] Set latest to 12 Brindlex-MyApp-12-complete"}));
  // A name with two dashes still counts as a match and is logged, but it does not become the
  // latest.
  EXPECT_EQ(Pick({"Brindlex-MyApp-5"}, "MyApp", &log), std::nullopt);
  EXPECT_EQ(Messages(log),
            std::vector<std::string>{
                "[PickFolder] Folder Brindlex-MyApp-5 matches MyApp with version -1"});
}

TEST_F(PickFolderTest, EqualVersionsKeepTheFirstInListingOrder) {
  std::string log;
  std::optional<std::string> picked =
      Pick({"A-MyApp-4-complete", "B-MyApp-4-complete", "C-MyApp-4-complete"}, "MyApp", &log);
  ASSERT_TRUE(picked.has_value());
  // Only the first match in listing order becomes the latest.
  std::size_t firstMatch = log.find("[PickFolder] Folder ");
  // The prefix "[PickFolder] Folder " is 20 characters long and each of the three names 18; names
  // of another length would need another count. The first name is read from the log because the
  // listing order is up to the file system.
  std::string firstName = log.substr(firstMatch + 20, 18);
  EXPECT_EQ(*picked, firstName);
  // Three match lines and one "Set latest" line: an equal version does not replace the current
  // latest.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

TEST(PickFolder, MissingFolderGivesNothing) {
  EXPECT_EQ(PickFolder("/nonexistent/master", "MyApp"), std::nullopt);
}

TEST(FolderNames, MasterFolderPath) {
  EXPECT_EQ(MakeMasterFolderPath("/home/u/.local/share", "MyApp"),
            "/home/u/.local/share/Brindlex-MyApp");
  // A trailing "/" on the shared dir is not doubled, and the space in the app name is kept.
  EXPECT_EQ(MakeMasterFolderPath("/data/", "My App"), "/data/Brindlex-My App");
}

TEST(FolderNames, VersionFolderPath) {
  EXPECT_EQ(MakeVersionFolderPath("/m", "Brindlex", "12"), "/m/Brindlex-Brindlex-12-complete");
  // The version is text here, so its zeros stay in the path, though FolderVersion reads it back as
  // 7.
  EXPECT_EQ(MakeVersionFolderPath("/m/", "MyApp", "007"), "/m/Brindlex-MyApp-007-complete");
  EXPECT_EQ(MakeVersionFolderPath("/m", "Mac64JRE", "17") + ".plugin",
            "/m/Brindlex-Mac64JRE-17-complete.plugin");
}

// Every pick of the updater passes over folders that cannot run: without a launch file, or not
// what their record lists. A folder without a record (an older build's) still counts.
TEST(PickUpdaterFolderTest, TheLatestFolderThatCanRun) {
  TempDir master;
  auto updater = [&](const char* version, bool launchFile) {
    std::string folder = master / (std::string("Brindlex-Brindlex-") + version + "-complete");
    fs::create_directories(folder + "/lib");
    WriteFile(folder + "/lib/gu.jar", "jar");
    if (launchFile) WriteFile(folder + "/BrindlexLaunch", "launch");
    return folder;
  };
  CapturedStdout out;
  (void)updater("9", false);
  const std::string damaged = updater("7", true);
  ASSERT_TRUE(WriteVersionRecord(damaged));
  // Removed after the record was written, so the record lists a file that is gone. In the other
  // order the record would match the folder and 7 would be picked.
  fs::remove(damaged + "/lib/gu.jar");
  const std::string whole = updater("5", true);
  ASSERT_TRUE(WriteVersionRecord(whole));
  (void)updater("3", true);
  // The plain pick goes by name alone and takes 9, the folder that the updater's pick must turn
  // down.
  EXPECT_EQ(PickFolder(master.path(), "Brindlex"), "Brindlex-Brindlex-9-complete");
  EXPECT_EQ(PickUpdaterFolder(master.path()), "Brindlex-Brindlex-5-complete");
  fs::remove_all(whole);
  EXPECT_EQ(PickUpdaterFolder(master.path()), "Brindlex-Brindlex-3-complete");
  fs::remove(master / "Brindlex-Brindlex-3-complete/BrindlexLaunch");
  // Nothing is left to accept: 9 and 3 have no launch file, and 7 differs from its record.
  EXPECT_EQ(PickUpdaterFolder(master.path()), std::nullopt);
  const std::string log = out.Finish();
  EXPECT_NE(log.find("[PickFolder] The updater folder Brindlex-Brindlex-9-complete has no launch "
                     "file\n"),
            std::string::npos);
  EXPECT_NE(log.find("[PickFolder] Passing over Brindlex-Brindlex-7-complete\n"),
            std::string::npos);
}

// The expected 4 is the two folders made here plus "." and "..", which the entry count includes.
TEST(FolderNames, LaunchPropertiesPath) {
  TempDir folder;
  fs::create_directory(folder / "a");
  fs::create_directory(folder / "b");
  // The clock is read on both sides of the call, so the time in the name can be checked against a
  // range instead of an exact value.
  uint64_t before = CurrentTimeMillis();
  std::string path = MakeLaunchPropertiesPath(folder.path());
  uint64_t after = CurrentTimeMillis();
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(path, match, std::regex(folder.path() + R"(/BXLaunchProperties-(\d+)-4)")))
      << path;
  uint64_t millis = std::stoull(match[1]);
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
}

}  // namespace
