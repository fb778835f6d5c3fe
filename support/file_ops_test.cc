// File operations against real folders in a temporary directory: their log lines, the install
// folder mode, symbolic links, the path limit, write failures, and renames that really fail
// (a move between two file systems).
#include "support/file_ops.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_util.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;

// Seeds the generator with the size, so equal sizes give equal bytes and a failing run can be
// repeated. Size 0 gives an empty string.
std::string RandomBytes(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Follows links, and keeps the set-id and sticky bits along with the nine permission bits. A path
// that cannot be examined gives 0, so a comparison with a nonzero mode also fails when the path is
// missing.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Log lines without their "+%-8llu " prefixes.
std::vector<std::string> Messages(const std::string& text) {
  // Splits at line ends: empty text gives no lines, and a final line end adds no empty entry, so
  // the result can be compared whole with the expected list.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix is "+", a number padded to eight columns and a space. "+12       [ChMod] x" has
    // its first space at index 3 and the next other character at index 10, which leaves "[ChMod]
    // x". A line that does not begin with "+" stays whole. An empty line is fine too, as line[0]
    // then reads the string's terminator.
    std::size_t space = line.find(' ');
    lines.push_back(line[0] == '+' && space != std::string::npos
                        ? line.substr(line.find_first_not_of(' ', space))
                        : line);
  }
  return lines;
}

// Each test gets a new fixture object and so a temporary folder of its own.
class FileOpsTest : public ::testing::Test {
 protected:
  // The install mode outlives a single test, so it is put back to the default here; this also runs
  // when an ASSERT ends a test early. Otherwise a leftover 0777 would fail later tests that expect
  // 0755.
  void TearDown() override { SetInstallFolderMode(0755); }
  TempDir dir;
};

TEST_F(FileOpsTest, FileExistsForFilesAndFolders) {
  WriteFile(dir / "file", "x");
  // A blocking open of a pipe for reading waits until some writer opens it. With no writer here,
  // such an open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  CapturedStdout out;
  EXPECT_EQ(FileExists(dir.path()), 1);
  EXPECT_EQ(FileExists(dir / "file"), 1);
  EXPECT_EQ(FileExists(dir / "pipe"), 1);  // answers without waiting for a writer
  EXPECT_EQ(FileExists(dir / "missing"), 0);
  // A regular file used as a folder fails with ENOTDIR where a missing name gives ENOENT; both
  // have to answer 0.
  EXPECT_EQ(FileExists(dir / "file/under"), 0);
  EXPECT_EQ(
      Messages(out.Finish()),
      (std::vector<std::string>{
          "[Utils] File exists: " + dir.path(), "[Utils] File exists: " + dir / "file",
          "[Utils] File exists: " + dir / "pipe", "[Utils] File does NOT exist: " + dir / "missing",
          "[Utils] File does NOT exist: " + dir / "file/under"}));
}

TEST_F(FileOpsTest, MakeFolderUsesTheInstallMode) {
  CapturedStdout out;
  EXPECT_EQ(InstallFolderMode(), 0755u);  // the default
  EXPECT_EQ(MakeFolder(dir / "private"), 0);
  // From here new folders get 0777, which shows that the mode is read at each call and not fixed
  // at the first one.
  SetInstallFolderMode(0777);
  EXPECT_EQ(MakeFolder(dir / "shared"), 0);
  EXPECT_EQ(MakeFolder(dir / "shared"), 0);  // exists: no chmod at all
  SetInstallFolderMode(0755);
  EXPECT_EQ(MakeFolder(dir / "missing/child"), -1);  // parents are not created; chmod still runs
  // Four calls leave three chmod lines, because the second call for "shared" finds the folder and
  // logs nothing. The full comparison would also catch an extra line.
  EXPECT_EQ(
      Messages(out.Finish()),
      (std::vector<std::string>{"[ChMod] Executing chmod 755 \"" + dir / "private" + "\"",
                                "[ChMod] Executing chmod 777 \"" + dir / "shared" + "\"",
                                "[ChMod] Executing chmod 755 \"" + dir / "missing/child" + "\""}));
  EXPECT_EQ(ModeOf(dir / "private"), 0755u);
  EXPECT_EQ(ModeOf(dir / "shared"), 0777u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(FileOpsTest, MakeFolderLeavesAnExistingFolderAlone) {
  // 0700 differs from the install mode of 0755, so a chmod applied to the existing folder would
  // show in its mode as well as in the log.
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0700), 0);
  CapturedStdout out;
  EXPECT_EQ(MakeFolder(dir / "old"), 0);
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(ModeOf(dir / "old"), 0700u);
}

TEST_F(FileOpsTest, ChModPassesThePathAsOneArgument) {
  // Quotes, spaces, shell syntax and a leading "-": nothing of it may be interpreted.
  const std::string odd = "-R a \"b\" $(touch pwned); c*";
  // Made with mkdir directly, so the name reaches the disk exactly as written whatever the
  // functions under test do with it.
  ASSERT_EQ(mkdir((dir / odd).c_str(), 0700), 0);
  WriteFile(dir / (odd + "/tool"), "#!/bin/sh\n");
  chmod((dir / (odd + "/tool")).c_str(), 0600);

  CapturedStdout out;
  ChModTreeAddExec(dir / odd);
  // 0600 with execute added for owner, group and others is 0711. Read and write access must not
  // change, which tells a+x apart from 755.
  EXPECT_EQ(ModeOf(dir / (odd + "/tool")), 0711u);
  ChModTree755(dir / odd);
  EXPECT_EQ(ModeOf(dir / (odd + "/tool")), 0755u);
  ChMod777(dir / odd);
  EXPECT_EQ(ModeOf(dir / odd), 0755u);  // the install mode, not 777
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the relative-path checks are judged; later tests would otherwise run inside a temporary folder
  // that is gone.
  std::string cwd = fs::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ChModTree755(odd);  // relative and beginning with "-": still the folder, not an option
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(Messages(out.Finish()),
            (std::vector<std::string>{"[ChMod] Executing chmod -R a+x \"" + dir / odd + "\"",
                                      "[ChMod] Executing chmod -R 755 \"" + dir / odd + "\"",
                                      "[ChMod] Executing chmod 755 \"" + dir / odd + "\"",
                                      "[ChMod] Executing chmod -R 755 \"" + odd + "\""}));
  // A shell expanding "$(touch pwned)" would create the file in its working directory: the
  // original one for the first three calls, the temporary folder for the last. Both places are
  // therefore checked.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(cwd + "/pwned"));
}

TEST_F(FileOpsTest, DeleteFolderEmptiesNestedTreeWithHiddenFiles) {
  fs::create_directories(dir / "t/a/b/.hidden");
  WriteFile(dir / "t/.DS_Store", "x");
  WriteFile(dir / "t/a/file", "x");
  WriteFile(dir / "t/a/b/.hidden/deep", "x");
  CapturedStdout out;
  EXPECT_EQ(DeleteFolder(dir / "t"), 0);
  std::string text = out.Finish();
  // The folder itself stays and only its content goes; a caller that wants the name free has to
  // remove the emptied folder afterwards.
  EXPECT_TRUE(fs::is_directory(dir / "t"));
  EXPECT_TRUE(fs::is_empty(dir / "t"));
  // Folder listings come in no fixed order, so single lines are looked for instead of one exact
  // list. The closing line end keeps a path from matching a longer one that begins with it.
  EXPECT_TRUE(Contains(text, "Deleting DIR " + dir / "t/a/b/.hidden\n")) << text;
  EXPECT_TRUE(Contains(text, "Deleting FILE " + dir / "t/a/b/.hidden/deep\n")) << text;
  EXPECT_TRUE(Contains(text, "Deleting FILE " + dir / "t/.DS_Store\n")) << text;
  EXPECT_FALSE(Contains(text, "Failed")) << text;
}

TEST_F(FileOpsTest, DeleteFolderRemovesLinksWithoutFollowingThem) {
  // The link targets lie outside the tree being emptied. A link to a folder at the top, one
  // further down, a link to a file and a dangling link cover the ways in which a deletion could
  // follow a link or stumble over it.
  fs::create_directories(dir / "outside/keep");
  WriteFile(dir / "outside/keep/file", "precious");
  WriteFile(dir / "outside/lone", "precious");
  fs::create_directories(dir / "t/sub");
  fs::create_directory_symlink(dir / "outside", dir / "t/folder-link");
  fs::create_directory_symlink(dir / "outside/keep", dir / "t/sub/nested-link");
  fs::create_symlink(dir / "outside/lone", dir / "t/file-link");
  fs::create_symlink(dir / "nowhere", dir / "t/dangling");
  CapturedStdout out;
  EXPECT_EQ(DeleteFolder(dir / "t"), 0);
  std::string text = out.Finish();
  EXPECT_TRUE(fs::is_empty(dir / "t")) << text;
  // A link to a folder is logged and removed as a FILE: the link is unlinked and what it points to
  // is not entered.
  EXPECT_TRUE(Contains(text, "Deleting FILE " + dir / "t/folder-link\n")) << text;
  EXPECT_EQ(ReadFile(dir / "outside/keep/file"), "precious");
  EXPECT_EQ(ReadFile(dir / "outside/lone"), "precious");
}

TEST_F(FileOpsTest, DeleteFolderOnMissingFolder) {
  CapturedStdout out;
  EXPECT_EQ(DeleteFolder(dir / "missing"), 1);
  EXPECT_EQ(Messages(out.Finish()), std::vector<std::string>{"[DeleteFolder] Deleting from '" +
                                                             dir / "missing" + "' is NULL"});
}

// Builds levels of 200-character folders below `top` until the deepest path is longer than
// `length`, working relative to folder descriptors (paths beyond 4,095 bytes reach no system
// call). Returns the deepest path.
std::string MakeDeepTree(const std::string& top, std::size_t length) {
  // With its slash, each level adds 201 bytes. If `top` is no longer than `length`, the result is
  // therefore between 1 and 201 bytes longer than `length`.
  const std::string level(200, 'd');
  std::string deep = top;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  // At the start of each round, fd is the open folder that `deep` names. A failed open, mkdirat or
  // openat makes fd -1, which ends the loop and gives an empty result.
  while (fd >= 0 && deep.size() <= length) {
    deep += "/" + level;
    int child = mkdirat(fd, level.c_str(), 0700) == 0
                    ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY)
                    : -1;
    // The parent is closed once the child is open, so the depth of the tree does not use up
    // descriptors.
    close(fd);
    fd = child;
  }
  if (fd < 0) return {};
  close(fd);
  return deep;
}

TEST_F(FileOpsTest, PathLimitIsHonoured) {
  // A tree deeper than a 5,000-byte path: its deep part is refused, logged, and left in place.
  ASSERT_EQ(mkdir((dir / "over").c_str(), 0700), 0);
  std::string deep = MakeDeepTree(dir / "over", kMaxPathBytes + 400);
  ASSERT_FALSE(deep.empty());
  // Grows to the first folder whose path no longer fits with its NUL. With a 40-byte top and a
  // limit of 5,000, 24 levels make 4,864 bytes and fit, and the 25th makes 5,065 and is refused.
  // The real tree is longer than 5,400 bytes, so this folder exists and has something below it.
  std::string firstRefused = dir / "over";
  while (firstRefused.size() + 1 <= kMaxPathBytes) firstRefused += "/" + std::string(200, 'd');
  CapturedStdout out;
  EXPECT_EQ(FileExists(deep), 0);
  EXPECT_EQ(MakeFolder(deep + "/x"), -1);
  // The result is 0 although part of the tree remains: it says that the folder could be opened and
  // was processed, and what could not be deleted is only in the log.
  EXPECT_EQ(DeleteFolder(dir / "over"), 0);
  std::string text = out.Finish();
  EXPECT_TRUE(Contains(text, "[Utils] *************************** FileExists refuses a path of " +
                                 std::to_string(deep.size()) + " bytes (at most 4999): " + deep +
                                 "\n"));
  EXPECT_TRUE(Contains(text, "[Utils] *************************** DeleteFolder refuses a path of " +
                                 std::to_string(firstRefused.size()) + " bytes"));
  EXPECT_TRUE(Contains(text, " Failed to delete " + firstRefused + "\n"));
  // A refused path ends MakeFolder before its chmod, unlike a mkdir that fails, after which the
  // chmod still runs.
  EXPECT_FALSE(Contains(text, "[ChMod]"));
  EXPECT_FALSE(Contains(text, "File does NOT exist"));

  // Below the limit but beyond the kernel's 4,096-byte path limit: a path that fits is not
  // refused (it fails in the system call), and DeleteFolder, working relative to each folder,
  // still empties the whole tree.
  ASSERT_EQ(mkdir((dir / "under").c_str(), 0700), 0);
  // Asking for more than 4,700 bytes gives at most 4,901, which lies between the kernel's limit
  // and this program's. The two assertions below stop the test if a change of kMaxPathBytes or of
  // the level size moves the path out of that gap.
  std::string fits = MakeDeepTree(dir / "under", kMaxPathBytes - 300);
  ASSERT_LT(fits.size() + 1, kMaxPathBytes);
  ASSERT_GT(fits.size(), 4096u);
  CapturedStdout out2;
  EXPECT_EQ(FileExists(fits), 0);
  EXPECT_EQ(DeleteFolder(dir / "under"), 0);
  text = out2.Finish();
  EXPECT_TRUE(Contains(text, "[Utils] File does NOT exist: " + fits + "\n"));
  EXPECT_FALSE(Contains(text, "refuses"));
  EXPECT_FALSE(Contains(text, "Failed"));
  EXPECT_TRUE(fs::is_empty(dir / "under"));

  // std::filesystem cannot remove a tree this deep; rm can.
  ASSERT_EQ(RunAndWait({"rm", "-rf", "--", dir / "over"}, true), 0);
}

TEST_F(FileOpsTest, CopyFileIsByteExactAcrossBufferBoundaries) {
  // The sizes are an empty file, a single byte, one byte short of 50,000, exactly 50,000 and one
  // byte past twice that. A copy in blocks that dropped a short last block, or wrote one too many,
  // would differ at one of them.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{49999}, std::size_t{50000},
                           std::size_t{100001}}) {
    std::string content = RandomBytes(size);
    WriteFile(dir / "source", content);
    CapturedStdout out;
    CopyFile(dir / "source", dir / "copy");
    EXPECT_EQ(Messages(out.Finish()),
              std::vector<std::string>{"[Extractor] Copying FILE " + dir / "copy"});
    EXPECT_EQ(ReadFile(dir / "copy"), content) << size;
  }
}

// A copy is executable when its source is, and never writable by others, whatever the creation
// mask; chmod of the install mode gives a plain file 0644.
TEST_F(FileOpsTest, CopiesKeepExecutableBitsAndPlainFilesGet0644) {
  WriteFile(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms(0700));
  WriteFile(dir / "data", "x");
  fs::permissions(dir / "data", fs::perms(0666));
  // With an empty creation mask, the modes that CopyFile asks for arrive unchanged. A usual mask
  // such as 022 would turn 0666 into 0644 by itself and hide a copy that was created writable by
  // others.
  const mode_t mask = umask(0);
  CapturedStdout out;
  CopyFile(dir / "tool", dir / "tool-copy");
  CopyFile(dir / "data", dir / "data-copy");
  // Runs after the copy was made, so that "data" was still 0666 when it served as the source.
  ChMod777(dir / "data");
  (void)out.Finish();
  umask(mask);
  // The source lets only its owner execute it, yet the copy is 0755: executable bits in the source
  // make the copy executable for all, and the exact mode is not carried over.
  EXPECT_EQ(fs::status(dir / "tool-copy").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "data-copy").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms(0644));
}

// An installation left writable by all (as installs for all users once were) is mended: every
// folder and file loses the write access of others, links are not followed, and a tree that
// never had the access is not walked.
TEST_F(FileOpsTest, RemoveOthersWriteAccessMendsAnOldInstallation) {
  const std::string master = dir / "master";
  fs::create_directories(master + "/Brindlex-Brindlex-1-complete/lib");
  WriteFile(master + "/Brindlex-Brindlex-1-complete/lzma64", "tool");
  WriteFile(master + "/Brindlex-Brindlex-1-complete/lib/gu.jar", "jar");
  WriteFile(dir / "outside", "not the installation's");
  fs::create_symlink(dir / "outside", master + "/Brindlex-Brindlex-1-complete/link");
  for (const std::string& path : {master, master + "/Brindlex-Brindlex-1-complete",
                                  master + "/Brindlex-Brindlex-1-complete/lib"}) {
    // Set explicitly, because the modes given at creation pass through the creation mask and may
    // lack the write access this test needs.
    fs::permissions(path, fs::perms(0777));
  }
  fs::permissions(master + "/Brindlex-Brindlex-1-complete/lzma64", fs::perms(0777));
  fs::permissions(master + "/Brindlex-Brindlex-1-complete/lib/gu.jar", fs::perms(0666));
  fs::permissions(dir / "outside", fs::perms(0666));
  CapturedStdout out;
  // The three folders and the two files count, the link does not. Removing write access for group
  // and others turns 0777 into 0755 and 0666 into 0644, so the executable bits of lzma64 survive.
  EXPECT_EQ(RemoveOthersWriteAccess(master), 5);
  EXPECT_EQ(fs::status(master).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(master + "/Brindlex-Brindlex-1-complete/lib").permissions(),
            fs::perms(0755));
  EXPECT_EQ(fs::status(master + "/Brindlex-Brindlex-1-complete/lzma64").permissions(),
            fs::perms(0755));
  EXPECT_EQ(fs::status(master + "/Brindlex-Brindlex-1-complete/lib/gu.jar").permissions(),
            fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "outside").permissions(), fs::perms(0666));
  // The top folder has lost the access by now, so the second call stops there and reports nothing
  // changed.
  EXPECT_EQ(RemoveOthersWriteAccess(master), 0);
  (void)out.Finish();
}

// What a killed writer left beside a file goes; what a running writer (this process, another
// live one) is writing, other files' partials, names that only look alike and folders stay.
TEST_F(FileOpsTest, RemoveStalePartialFilesTakesOnlyWhatWritersThatEndedLeft) {
  // Gives a process id that was real and has ended. The child leaves with _exit so that it runs
  // none of the test program's exit handlers and flushes no output inherited from the parent.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child keeps its process id and still looks alive to a signal
  // check. The partial file made for it below would then not count as stale.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string target = dir / "mimeapps.list";
  WriteFile(target, "current");
  const std::string self = PartialFileBeside(target);
  EXPECT_EQ(self, dir / (".partial-" + std::to_string(getpid()) + "-mimeapps.list"));
  const std::string dead = dir / (".partial-" + std::to_string(ended) + "-mimeapps.list");
  // Each name fails one condition: its writer is this process, its writer is init, it belongs to
  // another target file, its process id has a letter in it, or its process id is empty.
  const std::string kept[] = {
      self,
      dir / ".partial-1-mimeapps.list",  // init runs as long as the machine
      dir / (".partial-" + std::to_string(ended) + "-other.list"),
      dir / (".partial-" + std::to_string(ended) + "x-mimeapps.list"),
      dir / ".partial--mimeapps.list",
  };
  for (const std::string& path : kept) WriteFile(path, "kept");
  WriteFile(dead, "left by a killed writer");
  const std::string deadFolder = dir / (".partial-" + std::to_string(ended) + "-icons");
  fs::create_directories(deadFolder);
  CapturedStdout out;
  EXPECT_EQ(RemoveStalePartialFiles(target), 1);
  // The folder's name matches a dead writer of "icons" exactly, so only its being a folder keeps
  // it, and it is not counted.
  EXPECT_EQ(RemoveStalePartialFiles(dir / "icons"), 0);
  EXPECT_EQ(RemoveStalePartialFiles(dir / "missing/mimeapps.list"), 0);
  EXPECT_THAT(out.Finish(), ::testing::HasSubstr("left by a writer that no longer runs"));
  EXPECT_FALSE(fs::exists(dead));
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(deadFolder));
  EXPECT_EQ(ReadFile(target), "current");
}

TEST_F(FileOpsTest, CopyFileFailures) {
  WriteFile(dir / "source", "x");
  CapturedStdout out;
  CopyFile(dir / "missing", dir / "copy");
  CopyFile(dir / "source", dir / "no/such/folder/copy");
  CopyFile(dir / "source", "/dev/full");  // every write fails with ENOSPC
  CopyFile(dir.path(), dir / "copy");     // a folder opens, but reading it fails with EISDIR
  // CopyFile returns nothing, so the log is the only sign of failure. The destination is logged
  // before the source is opened, which is why every attempt has a "Copying FILE" line. The numbers
  // in brackets are errno values: 28 is ENOSPC and 21 is EISDIR.
  EXPECT_EQ(
      Messages(out.Finish()),
      (std::vector<std::string>{
          "[Extractor] Copying FILE " + dir / "copy",
          "[Extractor] *************************** Unable to open source file for copy " +
              dir / "missing",
          "[Extractor] Copying FILE " + dir / "no/such/folder/copy",
          "[Extractor] *************************** Unable to open destination file for copy " +
              dir / "no/such/folder/copy",
          "[Extractor] Copying FILE /dev/full",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message split over two lines
          "[Extractor] *************************** Unable to write destination file for copy "
          "/dev/full [28]",
          "[Extractor] Copying FILE " + dir / "copy",
          "[Extractor] *************************** Unable to read source file for copy " +
              dir.path() + " [21]"}));
}

TEST_F(FileOpsTest, CopyFolderCopiesTreeFollowingLinks) {
  fs::create_directories(dir / "src/a/b");
  fs::create_directories(dir / "elsewhere");
  WriteFile(dir / "src/top", RandomBytes(70000));
  WriteFile(dir / "src/a/b/.hidden", "h");
  WriteFile(dir / "elsewhere/linked", "via link");
  fs::create_directory_symlink(dir / "elsewhere", dir / "src/folder-link");
  fs::create_symlink(dir / "elsewhere/linked", dir / "src/file-link");
  // CopyFolder copies into a destination that exists and makes only the folders below it, so the
  // test creates the top one.
  fs::create_directory(dir / "dst");
  CapturedStdout out;
  EXPECT_EQ(CopyFolder(dir / "src", dir / "dst"), 0);
  std::string text = out.Finish();
  EXPECT_EQ(ReadFile(dir / "dst/top"), ReadFile(dir / "src/top"));
  EXPECT_EQ(ReadFile(dir / "dst/a/b/.hidden"), "h");
  // Links arrive as real folders and files with the content they pointed to, so the copy does not
  // depend on anything outside its own tree.
  EXPECT_FALSE(fs::is_symlink(dir / "dst/folder-link"));
  EXPECT_TRUE(fs::is_directory(dir / "dst/folder-link"));
  EXPECT_EQ(ReadFile(dir / "dst/folder-link/linked"), "via link");
  EXPECT_FALSE(fs::is_symlink(dir / "dst/file-link"));
  EXPECT_EQ(ReadFile(dir / "dst/file-link"), "via link");
  EXPECT_TRUE(Contains(text, "[CopyFolder] Copying DIR " + dir / "dst/a\n")) << text;
  EXPECT_TRUE(Contains(text, "[CopyFolder] Copying FILE " + dir / "dst/a/b/.hidden\n")) << text;
}

TEST_F(FileOpsTest, CopyFolderStopsAtFirstFailure) {
  CapturedStdout out;
  EXPECT_EQ(CopyFolder(dir / "missing", dir.path()), 1);
  fs::create_directories(dir / "src/sub");
  WriteFile(dir / "blocker", "a file where the destination folder should be");
  // The source can be read, but a folder cannot be created below a regular file. MakeFolder's -1
  // is what comes back here, while a source that cannot be opened gives 1.
  EXPECT_EQ(CopyFolder(dir / "src", dir / "blocker"), -1);
  // Leaves the dangling link as the only entry of the source. With a single entry in each run, the
  // log does not depend on the order of the folder listing and can be compared exactly.
  fs::remove(dir / "src/sub");
  fs::create_symlink(dir / "nowhere", dir / "src/dangling");
  fs::create_directory(dir / "dst");
  EXPECT_EQ(CopyFolder(dir / "src", dir / "dst"), 1);
  EXPECT_EQ(Messages(out.Finish()),
            (std::vector<std::string>{
                "[CopyFolder] SourceDir from '" + dir / "missing" + "' is NULL",
                "[CopyFolder] Copying DIR " + dir / "blocker/sub",
                "[ChMod] Executing chmod 755 \"" + dir / "blocker/sub" + "\"",
                "[CopyFolder] *************************** Failed to copy " + dir / "src/sub" +
                    " to " + dir / "blocker/sub" + " (could not create target folder)",
                "[CopyFolder] Copying FILE " + dir / "dst/dangling",
                "[CopyFolder] *************************** Unable to open source file for copy " +
                    dir / "src/dangling"}));
}

TEST_F(FileOpsTest, RenameFolderOntoExistingFolder) {
  fs::create_directories(dir / "from/inner");
  WriteFile(dir / "from/inner/new", "new");
  // The old target holds a name that the new folder lacks, so merging the two instead of replacing
  // the old one would leave "to/old" behind.
  fs::create_directories(dir / "to/old");
  WriteFile(dir / "to/old/stale", "stale");
  CapturedStdout out;
  RenameFolder(dir / "from", dir / "to");
  std::vector<std::string> lines = Messages(out.Finish());
  EXPECT_EQ(ReadFile(dir / "to/inner/new"), "new");
  EXPECT_FALSE(fs::exists(dir / "to/old"));
  EXPECT_FALSE(fs::exists(dir / "from"));
  // Guards the indexed checks below. What is logged between the third line and the last is left
  // open, so the way the old target is removed can change without breaking this test.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[Extractor] Working dir is '" + fs::current_path().string() + "'");
  EXPECT_EQ(lines[1], "[Utils] File exists: " + dir / "to");
  EXPECT_EQ(lines[2], "[Rename] The target already exists. Deleting.");
  EXPECT_EQ(lines.back(), "[Rename] File '" + dir / "from" + "' renamed to '" + dir / "to" + "'");
}

// Two folders on different file systems, or a reason to skip.
std::string FileSystemOf(const std::string& path) {
  // Asks for the file system's id and type name. A tool that cannot be started gives an empty
  // string, the same as one that prints nothing.
  auto text = ReadCommandOutput({"stat", "-f", "-c", "%i %T", path});
  return text.value_or("");
}

class CrossFileSystemRename : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The folder members are built before SetUp,
  // so a missing /dev/shm has to be noticed here, through the directory check or an empty path.
  void SetUp() override {
    if (!fs::is_directory("/dev/shm") || shm.path().empty()) GTEST_SKIP() << "no /dev/shm";
    std::string a = FileSystemOf(shm.path()), b = FileSystemOf(tmp.path());
    // An empty answer counts as unknown and skips too, since the tests below mean something only
    // if the rename really fails.
    if (a.empty() || a == b) {
      GTEST_SKIP() << "/dev/shm and /tmp are one file system (" << a
                   << "), a rename would not fail";
    }
    fs::create_directories(shm / "from/sub");
    WriteFile(shm / "from/sub/file", RandomBytes(60000));
    WriteFile(shm / "from/.hidden", "h");
  }
  TempDir shm{"/dev/shm"};
  TempDir tmp;
};

TEST_F(CrossFileSystemRename, MoveWorksOntoMissingTarget) {
  // Read before the call, because the source is gone once the move succeeds.
  std::string content = ReadFile(shm / "from/sub/file");
  CapturedStdout out;
  RenameFolder(shm / "from", tmp / "to");
  std::vector<std::string> lines = Messages(out.Finish());
  EXPECT_EQ(ReadFile(tmp / "to/sub/file"), content);
  EXPECT_EQ(ReadFile(tmp / "to/.hidden"), "h");
  EXPECT_FALSE(fs::exists(shm / "from"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "[Utils] File does NOT exist: " + tmp / "to");
  // 18 is EXDEV, the error of a rename between two file systems. The next line shows that the
  // platform move then did the work, so the fallback copy was not needed; exactly five lines means
  // that neither of them was tried twice.
  EXPECT_EQ(lines[2],
            "[Rename] Could not rename '" + shm / "from" + "' to '" + tmp / "to" + "' [18]");
  EXPECT_EQ(lines[3], "[Rename] OSX Rename worked.");
  EXPECT_EQ(lines[4], "[Rename] File '" + shm / "from" + "' renamed to '" + tmp / "to" + "'");
}

// An existing target is moved aside, not emptied: the move across file systems then finds the
// name free and takes it, and the old target goes only once the new one is in place. Nothing
// is left beside the target.
TEST_F(CrossFileSystemRename, ExistingTargetStaysWholeUntilTheMoveHasReplacedIt) {
  fs::create_directories(tmp / "to/stale");
  WriteFile(tmp / "to/stale/old", "old");
  std::string content = ReadFile(shm / "from/sub/file");
  CapturedStdout out;
  RenameFolder(shm / "from", tmp / "to");
  std::vector<std::string> lines = Messages(out.Finish());

  EXPECT_EQ(ReadFile(tmp / "to/sub/file"), content);
  EXPECT_EQ(ReadFile(tmp / "to/.hidden"), "h");
  EXPECT_FALSE(fs::exists(tmp / "to/stale"));
  EXPECT_FALSE(fs::exists(shm / "from"));
  // Lists everything next to the target, hidden names included, so an old target moved aside or a
  // half-made copy left under a temporary name would show up.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(tmp.path())) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<std::string>{tmp / "to"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Rename] The target already exists. Deleting."),
            lines.end());
  EXPECT_EQ(lines.back(), "[Rename] File '" + shm / "from" + "' renamed to '" + tmp / "to" + "'");
}

// A target that cannot be replaced keeps what it held: a source under a regular file fails the
// rename, the move and the copy, and the old target is put back whole with nothing beside it.
TEST(RenameFolder, OldTargetIsPutBackWhenTheNewOneCannotTakeItsPlace) {
  TempDir dir;
  fs::create_directories(dir / "to/keep");
  WriteFile(dir / "to/keep/file", "old");
  WriteFile(dir / "plain", "a regular file");
  CapturedStdout out;
  CapturedStderr err;
  // A path below a regular file cannot exist, so all three ways of moving it fail, but only after
  // the old target has been moved aside. This is the path on which it has to be moved back.
  RenameFolder(dir / "plain/missing", dir / "to");
  (void)err.Finish();
  const std::string log = out.Finish();
  EXPECT_EQ(ReadFile(dir / "to/keep/file"), "old") << log;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  // Folder listings have no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "to"})) << log;
}

TEST(ReadCommandOutput, TrimsTrailingLineEndsAndSpaces) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  // The cases cover mixed trailing characters, output that trims to nothing, a tool that prints
  // nothing, a bare name and a full path, shell syntax that must come back literally, and a
  // failing command whose output still counts although it exits with 3.
  const Case cases[] = {
      {{"printf", "openjdk version \"17.0.9\"\n"}, "openjdk version \"17.0.9\""},
      {{"printf", "a\r\n \n\n"}, "a"},
      {{"printf", " \n"}, ""},
      {{"true"}, ""},
      {{"/bin/echo", "x y"}, "x y"},
      {{"printf", "%s", "a b;$(touch x) `id` \"q\""}, "a b;$(touch x) `id` \"q\""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out"},
  };
  for (const Case& c : cases) {
    CapturedStderr err;
    // The result is an optional, so an expected empty string also requires that the tool was
    // started; nullopt would not equal it.
    EXPECT_EQ(ReadCommandOutput(c.argv), c.expected) << c.argv[0] << " " << c.argv.back();
  }
}

TEST(ReadCommandOutput, JoinsStandardErrorWhenAsked) {
  // Both streams go into one pipe, so the lines keep the order in which they were written, and
  // only the line end after "err" is trimmed.
  EXPECT_EQ(ReadCommandOutput({"sh", "-c", "echo out; echo err >&2"}, true), "out\nerr");
}

TEST(ReadCommandOutput, MissingToolCannotStart) {
  // Covers a path that does not exist, a bare name not found on PATH, and no arguments at all.
  // Each gives nullopt, which callers can tell from a tool that ran and printed nothing.
  EXPECT_EQ(ReadCommandOutput({"/nonexistent/tool"}), std::nullopt);
  EXPECT_EQ(ReadCommandOutput({"no-such-tool-on-path"}), std::nullopt);
  EXPECT_EQ(ReadCommandOutput({}), std::nullopt);
}

TEST(ReadCommandOutput, KeepsTheFirst9999CharactersAndDrainsTheRest) {
  // 1.3 MB of output: far beyond a pipe's capacity, so a reader that stopped would hang seq.
  std::optional<std::string> text = ReadCommandOutput({"seq", "1", "200000"});
  ASSERT_TRUE(text.has_value());
  std::string expected;
  // Rebuilds the output of seq up to the limit. The numbers through 2221 with their line ends take
  // 9,998 bytes; 2222 brings the total to 10,003, and the cut to 9,999 keeps only its first digit.
  // The trim after that matters only if the cut falls right behind a line end.
  for (int i = 1; expected.size() < 9999; ++i) expected += std::to_string(i) + "\n";
  expected.resize(9999);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(*text, expected);
}

}  // namespace
