// Temporary folders: fresh, held names; the clean-up removes only what nobody holds, and never
// follows a link.
#include "support/temp_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/install_paths.h"
#include "support/log.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(TempFoldersTest, EachFolderIsFreshAndNoVersionSearchPicksIt) {
  TempDir base;
  CapturedStdout quiet;
  const std::optional<std::string> first = CreateTempFolder(base.path());
  const std::optional<std::string> second = CreateTempFolder(base.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::regex shape(base.path() + "/BrindlexTemp-" + std::to_string(getpid()) +
                         "-[A-Za-z0-9]{6}");
  EXPECT_TRUE(std::regex_match(*first, shape)) << *first;
  EXPECT_EQ(fs::status(*first).permissions(), fs::perms(0755));
  EXPECT_FALSE(PickFolder(base.path(), "Brindlex"));
  EXPECT_FALSE(PickFolder(base.path(), std::to_string(getpid())));
  // Below a regular file nothing can be made.
  WriteFile(base / "file", "x");
  EXPECT_FALSE(CreateTempFolder(base / "file"));
  ReleaseTempFolders();
}

TEST(TempFoldersTest, OnlyFoldersThatNobodyHoldsAreRemoved) {
  TempDir master, outside;
  CapturedStdout out;
  const std::optional<std::string> held = CreateTempFolder(master.path());
  ASSERT_TRUE(held);
  WriteFile(*held + "/part", "in use");
  // Left by a start that was killed: a folder of the older naming, with content.
  fs::create_directories(master / "BrindlexTemp-1700000000-7-app/lib");
  WriteFile(master / "BrindlexTemp-1700000000-7-app/lib/big.jar", "left over");
  // A link at such a name goes as a link; what it points to stays.
  WriteFile(outside / "keep", "not the install's");
  fs::create_symlink(outside.path(), master / "BrindlexTemp-1-link");
  fs::create_directories(master / "Brindlex-App-1-complete");

  EXPECT_EQ(RemoveUnheldTempFolders(master.path()), 2);
  EXPECT_TRUE(fs::exists(*held + "/part"));
  EXPECT_FALSE(fs::exists(master / "BrindlexTemp-1700000000-7-app"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(master / "BrindlexTemp-1-link")));
  EXPECT_EQ(ReadFile(outside / "keep"), "not the install's");
  EXPECT_TRUE(fs::exists(master / "Brindlex-App-1-complete"));

  // A folder held by another running process is kept as well.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    ReleaseTempFolders();  // a fork shares the holds it inherited until it lets go
    const std::optional<std::string> theirs = CreateTempFolder(master.path());
    char byte = theirs ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  ReleaseTempFolders();  // ours is free now
  EXPECT_EQ(RemoveUnheldTempFolders(master.path()), 1);
  EXPECT_FALSE(fs::exists(*held));
  int left = 0;
  for (const auto& entry : fs::directory_iterator(master.path())) {
    left += entry.path().filename().string().starts_with("BrindlexTemp-");
  }
  EXPECT_EQ(left, 1);  // the other process's
  (void)!write(done[1], "x", 1);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(RemoveUnheldTempFolders(master.path()), 1);  // its holder has ended
  EXPECT_THAT(out.Finish(), HasSubstr("a running start holds it\n"));
}

// A start that fails removes the folders it made and still holds under their temporary names,
// wherever it fails; a folder it renamed into place stays, as does anything that took a
// temporary name since, and a start that ends well or let go of its folders removes nothing.
TEST(TempFoldersTest, AFailedStartRemovesTheFoldersItStillHolds) {
  struct Case {
    const char* what;
    int status;
    bool release;
    bool removed;
  } cases[] = {
      {"failed", 1, false, true},
      {"ended well", 0, false, false},
      {"failed after letting go", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir master;
    const ChildResult child = RunInChild([&] {
      const std::optional<std::string> building = CreateTempFolder(master.path());
      const std::optional<std::string> placed = CreateTempFolder(master.path());
      const std::optional<std::string> retaken = CreateTempFolder(master.path());
      if (!building || !placed || !retaken) return 2;
      WriteFile(*building + "/lib/part", "half a runtime");
      fs::rename(*placed, master / "Brindlex-App-1-complete");
      fs::remove(*retaken);
      fs::create_directory(*retaken);  // someone else's folder under the name now
      WriteFile(master / "retaken", *retaken);
      WriteFile(master / "building", *building);
      if (c.release) ReleaseTempFolders();
      ExitWithStatus(c.status);
    });
    EXPECT_EQ(child.exitStatus, c.status) << child.output;
    const std::string building = ReadFile(master / "building");
    ASSERT_FALSE(building.empty()) << child.output;
    EXPECT_EQ(fs::exists(building), !c.removed) << child.output;
    EXPECT_TRUE(fs::exists(master / "Brindlex-App-1-complete"));
    EXPECT_TRUE(fs::is_directory(ReadFile(master / "retaken")));
  }
}

}  // namespace
