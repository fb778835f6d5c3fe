/*
 * Checks how a bundle is copied into the master folder, using a small real bundle built anew for
 * each test. ReplaceKeptBundle is called directly, so neither the install lock nor the desktop
 * registration takes part. The results are read back from disk as modes, contents and inode
 * numbers, the last telling a hard link from a copy. Both tests end by counting the entries of the
 * master folder, which shows that no partial folder stays behind.
 */
#include "install/desktop_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is reported as itself. On failure the zeroed struct comes back,
// and a missing file shows as mode 0.
struct stat Stat(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info;
}

class KeptBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Demo.app/Contents/MacOS");
    fs::create_directories(dir_ / "master");
    WriteFile(dir_ / "Demo.app/Contents/MacOS/wrapper", "wrapper");
    WriteFile(dir_ / "Demo.app/Contents/Info.plist", "plist");
    WriteFile(dir_ / "Demo.app/Contents/loose", "writable by all");
    fs::permissions(dir_ / "Demo.app/Contents/MacOS/wrapper", fs::perms(0755));
    fs::permissions(dir_ / "Demo.app/Contents/Info.plist", fs::perms(0644));
    // 0666 is not the 0644 this file gets in the kept bundle, so it is copied even when linking is
    // allowed.
    fs::permissions(dir_ / "Demo.app/Contents/loose", fs::perms(0666));
    fs::create_symlink("MacOS/wrapper", dir_ / "Demo.app/Contents/link");
  }
  std::string Kept(const std::string& path) const { return dir_ / ("master/Demo.app/" + path); }
  std::string Source(const std::string& path) const { return dir_ / ("Demo.app/" + path); }

  TempDir dir_{"/tmp", "kept-bundle-test"};
};

TEST_F(KeptBundleTest, ModesAreTheInstallsOwnAndFilesAreLinkedOnlyWhereThatIsSafe) {
  // The second round finds the first round's bundle in place, so it also covers replacing one.
  for (bool mayLink : {false, true}) {
    SCOPED_TRACE(mayLink ? "may link" : "copies only");
    ASSERT_TRUE(ReplaceKeptBundle(dir_ / "Demo.app", dir_ / "master/Demo.app", mayLink));
    EXPECT_EQ(KeptBundlePath(dir_ / "master", dir_ / "Demo.app/"), dir_ / "master/Demo.app");
    EXPECT_EQ(Stat(Kept("Contents/MacOS/wrapper")).st_mode & 07777, 0755u);
    EXPECT_EQ(Stat(Kept("Contents/Info.plist")).st_mode & 07777, 0644u);
    EXPECT_EQ(Stat(Kept("Contents/loose")).st_mode & 07777, 0644u);
    EXPECT_EQ(Stat(Kept("Contents/MacOS")).st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(Kept("Contents/link")), "MacOS/wrapper");
    EXPECT_EQ(ReadFile(Kept("Contents/loose")), "writable by all");
    // The same file only where linking is allowed and the mode is right already.
    EXPECT_EQ(Stat(Kept("Contents/MacOS/wrapper")).st_ino ==
                  Stat(Source("Contents/MacOS/wrapper")).st_ino,
              mayLink);
    EXPECT_NE(Stat(Kept("Contents/loose")).st_ino, Stat(Source("Contents/loose")).st_ino);
  }
  // Nothing but the kept bundle is left in the master folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "master"), fs::directory_iterator()), 1);
}

TEST_F(KeptBundleTest, AFailedCopyLeavesTheKeptBundleAsItWas) {
  ASSERT_TRUE(ReplaceKeptBundle(dir_ / "Demo.app", dir_ / "master/Demo.app", false));
  // A source below a regular file cannot be read.
  CapturedStdout out;
  // The partial folder is made before this source fails to open, so the count below also covers
  // its removal.
  EXPECT_FALSE(
      ReplaceKeptBundle(dir_ / "Demo.app/Contents/Info.plist/x", dir_ / "master/Demo.app", false));
  (void)out.Finish();
  EXPECT_EQ(ReadFile(Kept("Contents/MacOS/wrapper")), "wrapper");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "master"), fs::directory_iterator()), 1);
}

}  // namespace
