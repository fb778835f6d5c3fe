// The file-manager move: within and across file systems, odd names, and the failures it must
// report (missing source, existing target, missing target parent).
#include "platform/move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// The tree holds what a copy across file systems could lose: a nested file, a dotfile, a mode and
// a link. chmod sets 0750 explicitly, so the umask has no say, and the link's relative target
// still resolves after the move.
void MakeTree(const std::string& top) {
  fs::create_directories(top + "/sub");
  WriteFile(top + "/sub/file", std::string(70000, 'x'));
  WriteFile(top + "/.hidden", "h");
  chmod((top + "/sub/file").c_str(), 0750);
  fs::create_symlink("sub/file", top + "/link");
}

void ExpectMovedTree(const std::string& from, const std::string& to) {
  // symlink_status doesn't follow links, so even a dangling link left at the source would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
  EXPECT_EQ(ReadFile(to + "/sub/file"), std::string(70000, 'x'));
  EXPECT_EQ(ReadFile(to + "/.hidden"), "h");
  EXPECT_TRUE(fs::is_symlink(to + "/link"));
  EXPECT_EQ(fs::read_symlink(to + "/link"), "sub/file");
  struct stat info {};
  ASSERT_EQ(stat((to + "/sub/file").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST(MoveItem, MovesWithinOneFileSystem) {
  TempDir dir;
  MakeTree(dir / "from");
  std::string error;
  ASSERT_TRUE(MoveItem(dir / "from", dir / "to", &error)) << error;
  ExpectMovedTree(dir / "from", dir / "to");
}

TEST(MoveItem, MovesAcrossFileSystems) {
  TempDir shm("/dev/shm");
  TempDir tmp;
  struct stat a {
  }, b{};
  // With equal st_dev values mv could simply rename, and the copy-and-remove path would go
  // untested.
  if (shm.path().empty() || stat(shm.path().c_str(), &a) != 0 ||
      stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm and /tmp are not two file systems here";
  }
  MakeTree(shm / "from");
  std::string error;
  ASSERT_TRUE(MoveItem(shm / "from", tmp / "to", &error)) << error;
  ExpectMovedTree(shm / "from", tmp / "to");
}

TEST(MoveItem, NamesAreNeverOptionsOrShellText) {
  TempDir dir;
  std::string cwd = fs::current_path();
  // Names starting with a dash reach mv as such only when relative; an absolute path starts with a
  // slash.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  MakeTree("-f $(touch pwned) 'a'");
  std::string error;
  bool moved = MoveItem("-f $(touch pwned) 'a'", "-i target", &error);
  // Restored before the result is asserted, since a failed ASSERT leaves the test and later tests
  // would run in the temporary folder.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(moved) << error;
  ExpectMovedTree(dir / "-f $(touch pwned) 'a'", dir / "-i target");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(MoveItem, ReportsWhyItFailed) {
  TempDir dir;
  MakeTree(dir / "from");
  fs::create_directory(dir / "existing");  // empty, and still refused
  WriteFile(dir / "existing-file", "keep");
  struct Case {
    std::string to;
    const char* reason;
  };
  // The first two reasons come from MoveItem's own lstat check before mv starts; the third is what
  // mv wrote to standard error.
  const Case cases[] = {
      {dir / "existing", "already exists"},
      {dir / "existing-file", "already exists"},
      {dir / "no/such/parent/to", "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(MoveItem(dir / "from", c.to, &error)) << c.to;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.to << ": " << error;
    // Each refusal must leave the source whole, which the next case also relies on.
    EXPECT_EQ(ReadFile(dir / "from/.hidden"), "h");
  }
  EXPECT_EQ(ReadFile(dir / "existing-file"), "keep");
  EXPECT_TRUE(fs::is_empty(dir / "existing"));
  std::string error;
  EXPECT_FALSE(MoveItem(dir / "missing", dir / "to", &error));
  EXPECT_NE(error.find("couldn't be moved"), std::string::npos) << error;
  // A null error pointer is allowed and loses only the text.
  EXPECT_FALSE(MoveItem(dir / "missing", dir / "to", nullptr));
}

}  // namespace
