// Entry placement: the folders on an entry's way are made inside their parents' descriptors and
// get the install mode through their own (so a level swapped for a link meanwhile can neither move
// a new folder outside the destination nor change one there), are logged with their joined paths;
// a path ending in "/" names a folder.
#include "archive/entry_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

class EntryPlaceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    dest_ = root_.path() + "/dest";
    outside_ = root_.path() + "/outside";
    fs::create_directory(dest_);
    fs::create_directory(outside_);
  }
  void TearDown() override { SetInstallFolderMode(0755); }
  TempDir root_{"/tmp", "entry_place_test"};
  std::string dest_, outside_;
};

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(EntryPlaceTest, FoldersOnTheWayAreLoggedWithJoinedPathsAndGetTheInstallMode) {
  // 0777 lies outside the creation mask, so only a chmod of the new folder gives it.
  SetInstallFolderMode(0777);
  struct Case {
    std::string destination;
    std::string entryPath;
    std::string leaf;
  };
  const Case cases[] = {
      {dest_, "a/b/file.txt", "file.txt"},
      {dest_ + "/", "c/d/file.txt", "file.txt"},  // a destination given with its separator
      {dest_, "e/f/", ""},                        // ends in "/": every component is a folder
      {dest_, "g//h/./file.txt", "file.txt"},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    EntryPlace place = PrepareEntryPlace(c.destination, c.entryPath);
    const std::string log = out.Finish();
    EXPECT_EQ(place.status, PlaceStatus::kReady) << c.entryPath;
    EXPECT_EQ(place.leaf, c.leaf) << c.entryPath;
    EXPECT_EQ(log.find("//"), std::string::npos) << log;
    std::string joined = dest_;
    for (const fs::path& part : fs::path(c.entryPath)) {
      const std::string name = part.string();
      if (name.empty() || name == "." || name == c.leaf) continue;
      joined += "/" + name;
      EXPECT_NE(log.find("[ChMod] Executing chmod 777 \"" + joined + "\"\n"), std::string::npos)
          << joined << "\n"
          << log;
      EXPECT_TRUE(fs::is_directory(joined)) << joined;
      EXPECT_EQ(ModeOf(joined), 0777u) << joined;
    }
  }
}

// A second thread keeps swapping the first level "a" for a link to `outside` while a thousand
// entries make folders below it, each on a fresh walk or all through one walk that keeps its
// folders open.
void PlaceWhileSwapping(const std::string& dest, const std::string& outside, bool kept) {
  const std::string level = dest + "/a";
  const std::string link = dest + "/a-link";
  fs::create_directory(level);
  fs::create_directory_symlink(outside, link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // Atomically exchanges the real folder and the link, so "a" is one or the other.
      (void)renameat2(AT_FDCWD, level.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  CapturedStdout out;  // the chmod lines of a thousand folders
  EntryFolders folders(dest);
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "a/made" + std::to_string(i) + "/deeper/file";
    (void)(kept ? folders.Prepare(path) : PrepareEntryPlace(dest, path));
  }
  stop = true;
  swapper.join();
  (void)out.Finish();
}

// Made by a re-resolved path, one of the folders lands outside within a few dozen tries.
TEST_F(EntryPlaceTest, ALevelSwappedForALinkNeverMovesANewFolderOutside) {
  for (bool kept : {false, true}) {
    PlaceWhileSwapping(dest_, outside_, kept);
    EXPECT_TRUE(fs::is_empty(outside_)) << "a folder was made outside the destination" << kept;
    fs::remove_all(dest_);
    fs::create_directory(dest_);
  }
}

// Folders of the same names stand outside. Given its mode by a re-resolved path, a new folder
// would hand the install mode to its namesake outside instead.
TEST_F(EntryPlaceTest, ALevelSwappedForALinkNeverChangesTheModeOfAFolderOutside) {
  SetInstallFolderMode(0777);
  for (int i = 0; i < 1000; ++i) {
    const std::string namesake = outside_ + "/made" + std::to_string(i);
    fs::create_directory(namesake);
    chmod(namesake.c_str(), 0700);
  }
  PlaceWhileSwapping(dest_, outside_, false);
  int changed = 0;
  for (const auto& entry : fs::directory_iterator(outside_)) {
    changed += ModeOf(entry.path()) != 0700;
  }
  EXPECT_EQ(changed, 0) << "the mode of a folder outside the destination was changed";
}

// Entries of the folders already reached are placed in the folders that were checked, without
// walking (or logging) them again; an entry elsewhere walks from where the paths part.
TEST_F(EntryPlaceTest, KeptFoldersServeTheEntriesThatFollow) {
  EntryFolders folders(dest_);
  auto write = [&](const std::string& entryPath) {
    EntryPlace place = folders.Prepare(entryPath);
    ASSERT_EQ(place.status, PlaceStatus::kReady) << entryPath;
    UniqueFd file(openat(place.parent.get(), place.leaf.c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(file.valid()) << entryPath;
  };
  CapturedStdout out;
  for (int i = 0; i < 100; ++i) write("a/b/file" + std::to_string(i));
  // The kept folder, not the path: moved away, it still takes the entries of a/b.
  fs::rename(dest_ + "/a", dest_ + "/moved");
  write("a/b/after-the-move");
  EXPECT_TRUE(fs::exists(dest_ + "/moved/b/after-the-move"));
  EXPECT_FALSE(fs::exists(dest_ + "/a"));
  // Elsewhere, then back: a/b is walked (and made) anew.
  write("d/y");
  write("a/b/again");
  const std::string log = out.Finish();
  EXPECT_TRUE(fs::exists(dest_ + "/d/y"));
  EXPECT_TRUE(fs::exists(dest_ + "/a/b/again"));
  std::size_t made = 0;
  for (std::size_t at = log.find("[ChMod]"); at != std::string::npos;
       at = log.find("[ChMod]", at + 1)) {
    ++made;
  }
  EXPECT_EQ(made, 5u) << log;  // a, a/b, then d, a and a/b again
}

}  // namespace
