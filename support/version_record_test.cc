// Version folder records: a whole folder matches; each kind of damage differs; a folder without
// a record is left to the older checks.
#include "support/version_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Builds a small folder tree, records it, damages it in one way and checks the verdict. The tree
// has four recordable entries: two files with content, an empty file and a symbolic link; the
// empty folder adds none. Each case of the first test works on a fresh tree, while the second test
// records the same tree twice. The record must be written before the change, or it would describe
// the damaged folder.
void MakeVersionFolder(const std::string& folder) {
  fs::create_directories(folder + "/lib/server");
  fs::create_directories(folder + "/empty");
  WriteFile(folder + "/BrindlexLaunch", "launch");
  WriteFile(folder + "/lib/server/libjvm.so", "library bytes");
  WriteFile(folder + "/lib/zero", "");
  fs::create_symlink("server/libjvm.so", folder + "/lib/libjvm.so");
}

// The cases share no folder, so a wrong verdict belongs to the one change its case makes.
TEST(VersionRecordTest, WholeFoldersMatchAndDamagedOnesDiffer) {
  const std::string record = std::string(kVersionRecordName);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    RecordCheck expected;
  } cases[] = {
      {"untouched", [](const std::string&) {}, RecordCheck::kMatches},
      {"a file added later",
       [](const std::string& f) { WriteFile(f + "/BXLaunchProperties-1", "p"); },
       RecordCheck::kMatches},
      {"a file removed", [](const std::string& f) { fs::remove(f + "/lib/server/libjvm.so"); },
       RecordCheck::kDiffers},
      {"a file of another size",
       [](const std::string& f) { WriteFile(f + "/BrindlexLaunch", "l"); }, RecordCheck::kDiffers},
      {"an empty file removed", [](const std::string& f) { fs::remove(f + "/lib/zero"); },
       RecordCheck::kDiffers},
      {"a link made a file",
       [](const std::string& f) {
         fs::remove(f + "/lib/libjvm.so");
         // The text is 16 bytes long, just like the link's target, so the sizes agree and the kind
         // alone has to reveal the change.
         WriteFile(f + "/lib/libjvm.so", "server/libjvm.so");
       },
       RecordCheck::kDiffers},
      {"a file made a link",
       [](const std::string& f) {
         fs::remove(f + "/lib/zero");
         // The check does not follow the link: it sees a link of 9 bytes where the record has an
         // empty regular file.
         fs::create_symlink("/dev/null", f + "/lib/zero");
       },
       RecordCheck::kDiffers},
      {"the record cut short",
       [&](const std::string& f) {
         // The sizes here have one or two digits, so three bytes take at least the last size and
         // its NUL. The last entry is then incomplete, whichever one readdir listed last.
         fs::resize_file(f + "/" + record, fs::file_size(f + "/" + record) - 3);
       },
       RecordCheck::kDiffers},
      {"the record emptied", [&](const std::string& f) { WriteFile(f + "/" + record, ""); },
       RecordCheck::kDiffers},
      {"no record", [&](const std::string& f) { fs::remove(f + "/" + record); },
       RecordCheck::kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "Brindlex-Brindlex-5-complete";
    MakeVersionFolder(folder);
    CapturedStdout out;
    ASSERT_TRUE(WriteVersionRecord(folder));
    c.change(folder);
    EXPECT_EQ(CheckVersionRecord(folder), c.expected) << out.Finish();
  }
}

TEST(VersionRecordTest, RewritingReplacesTheRecordWhole) {
  TempDir dir;
  MakeVersionFolder(dir.path());
  CapturedStdout out;
  ASSERT_TRUE(WriteVersionRecord(dir.path()));
  WriteFile(dir / "lib/new", "new");
  // A passing record left by a writer that was killed is neither listed nor in the way.
  WriteFile(dir / (std::string(kVersionRecordName) + ".new"), "half");
  ASSERT_TRUE(WriteVersionRecord(dir.path()));
  fs::remove(dir / "lib/new");
  // The first record did not list lib/new, so its removal is noticed if the second record took the
  // first one's place.
  EXPECT_EQ(CheckVersionRecord(dir.path()), RecordCheck::kDiffers);
  EXPECT_FALSE(fs::exists(dir / (std::string(kVersionRecordName) + ".new")));
  struct stat info {};
  ASSERT_EQ(stat((dir / std::string(kVersionRecordName)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // A folder that cannot be listed gets no record.
  WriteFile(dir / "file", "x");
  // The open asks for a directory, so a regular file makes it fail before anything is listed.
  EXPECT_FALSE(WriteVersionRecord(dir / "file"));
  (void)out.Finish();
}

}  // namespace
