// ExtractArchive and ExtractNextEntry on archives made by the bundle builder: every entry kind,
// signatures (verified, tampered, missing, no key), refused paths and links, nested archives
// (builder and xz tool, surplus bytes, corrupt), truncated and empty streams, pack200 with a
// stand-in unpack200. Paths that end the process run in a forked child.
#include "archive/unarchiver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <optional>
#include <regex>

#include "archive/archive_test_support.h"
#include "archive/signature.h"
#include "support/test_util.h"

namespace {

using namespace archive_test;
using bundlekit::ArchiveEntry;
using bundlekit::FileEntry;
using bundlekit::FolderEntry;

constexpr size_t kTailRingCapacity = 204800;  // the FileReader's ring buffer

class UnarchiverTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    dest_ = root_ / "dest";
    outside_ = root_ / "outside";
    fs::create_directory(dest_);
    fs::create_directory(outside_);
  }
  void TearDown() override {
    ClearLoadedPublicKey();
    SetUnpack200Path("");
  }
  static void LoadTestKey() { SetLoadedPublicKey(LoadPublicKey(TestKeys().publicKeyDer)); }
  static Bytes Signed(const std::vector<ArchiveEntry>& entries) {
    return bundlekit::BuildArchive(entries, TestKeys().privateKeyDer).value();
  }
  static Bytes Unsigned(const std::vector<ArchiveEntry>& entries) {
    return bundlekit::BuildArchive(entries).value();
  }
  // ExtractArchive over the stream fed in pieces; returns the log. In a child, which may end
  // inside, the log goes straight to the child's output instead.
  std::string Extract(const Bytes& stream, size_t piece = 65536, bool capture = true) {
    auto rb = RBCreate(3, kTailRingCapacity);
    std::optional<CapturedStdout> out;
    if (capture) out.emplace();
    Producer producer(rb, stream, piece);
    lastResult_ = ExtractArchive(*rb, dest_);
    RBClose(*rb);  // the archive may end before the stream does
    producer.Join();
    return out ? out->Finish() : "";
  }
  // ExtractNextEntry `count` times over the stream, as the installation flow takes the tail.
  std::string ExtractEntries(const Bytes& stream, int count, size_t piece = 65536,
                             bool capture = true) {
    auto rb = RBCreate(3, kTailRingCapacity);
    std::optional<CapturedStdout> out;
    if (capture) out.emplace();
    Producer producer(rb, stream, piece);
    for (int i = 0; i < count; ++i) (void)ExtractNextEntry(*rb, dest_);
    RBClose(*rb);
    producer.Join();
    return out ? out->Finish() : "";
  }
  TempDir root_{"/tmp", "unarchiver_test"};
  std::string dest_, outside_;
  int lastResult_ = -1;  // of the last Extract
};

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Files get the archive's modes whatever the creation mask takes away or an earlier file of the
// name had: plain 0644, executable 0755.
TEST_F(UnarchiverTest, FilesGetTheirModeUnderAnyCreationMask) {
  ArchiveEntry tool = FileEntry("bin/tool", "#!/bin/sh\n");
  tool.type = std::string(kExecutableFileType);
  const std::vector<ArchiveEntry> entries = {FileEntry("plain.txt", "plain"), tool,
                                             FileEntry("there.txt", "new")};
  for (const mode_t mask : {0000, 0022, 0077, 0777}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    WriteFile(dest_ + "/there.txt", "old");
    fs::permissions(dest_ + "/there.txt", fs::perms(0600));
    const mode_t before = umask(mask);
    Extract(Unsigned(entries));
    umask(before);
    EXPECT_EQ(ModeOf(dest_ + "/plain.txt"), 0644u);
    EXPECT_EQ(ModeOf(dest_ + "/bin/tool"), 0755u);
    EXPECT_EQ(ModeOf(dest_ + "/there.txt"), 0644u);
    EXPECT_EQ(ReadFile(dest_ + "/there.txt"), "new");
  }
}

TEST_F(UnarchiverTest, WritesEveryKindOfEntryWholeAndBytewise) {
  Bytes big = Noise(300000);  // more than the ring buffer holds
  std::vector<ArchiveEntry> entries = {
      FolderEntry("docs"),
      FileEntry("a/b/c.txt", "hello"),
      FileEntry("empty.txt", ""),
      FileEntry("bxArcSpBlock_Other", "special"),
      FileEntry("jre/bin/unpack200", "#!/bin/sh\n"),
      FileEntry("big.bin", big),
  };
  ArchiveEntry oddType = FileEntry("odd.txt", "seven");
  oddType.type = "7";  // any type but 1 and 2 is a plain file
  entries.push_back(oddType);
  for (size_t piece : {size_t{1}, size_t{kTailRingCapacity}}) {
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    std::string log = Extract(Unsigned(entries), piece);
    EXPECT_EQ((std::vector<std::string>{"a/", "a/b/", "a/b/c.txt=5", "big.bin=300000",
                                        "bxArcSpBlock_Other=7", "docs/", "empty.txt=0", "jre/",
                                        "jre/bin/", "jre/bin/unpack200=10", "odd.txt=5"}),
              Tree(dest_))
        << "piece " << piece;
    EXPECT_EQ("hello", ReadFile(dest_ + "/a/b/c.txt"));
    EXPECT_TRUE(ToBytes(ReadFile(dest_ + "/big.bin")) == big);
    struct stat info;
    ASSERT_EQ(0, stat((dest_ + "/jre/bin/unpack200").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 0777);
    for (const char* line :
         {"[Unarchiver] [START] Extracting archive ", "[Unarchiver] Extracting docs (::1 from 1)\n",
          "\t[Unarchiver] Created folder docs\n",
          "\t[Unarchiver] Extracting to file a/b/c.txt (length:5)\n",
          "[Unarchiver] Extracted a/b/c.txt length:5\n",
          "\t[Unarchiver] Skipping empty file empty.txt\n",
          "[Unarchiver] Found special block bxArcSpBlock_Other\n",
          "[Unarchiver] Extracting odd.txt (::7 from 7)\n",
          "[Unarchiver] WARNING. EOF encountered.\n", "[Unarchiver] [END] Extracting archive "}) {
      EXPECT_TRUE(Contains(log, line)) << line;
    }
  }
}

TEST_F(UnarchiverTest, SignedArchiveVerifiesWithItsKey) {
  LoadTestKey();
  // The signature block's name as a folder is an ordinary, hashed entry (as an empty file: see
  // ZeroLengthEntriesBecomeEmptyFiles).
  std::vector<ArchiveEntry> entries = {
      FolderEntry(std::string(bundlekit::kSignatureBlockName)),
      FileEntry("x/y.txt", "payload"),
      FileEntry("empty", ""),
  };
  std::string log = Extract(Signed(entries), 1);
  EXPECT_EQ(
      (std::vector<std::string>{"bxArcSpBlock_DigitalSignature1/", "empty=0", "x/", "x/y.txt=7"}),
      Tree(dest_));
  EXPECT_TRUE(Contains(log, "[Unarchiver] Verifying signature\n"));
  EXPECT_TRUE(Contains(log, "[Unarchiver] Produced a signature of length 256\n"));
  EXPECT_TRUE(Contains(log, "[Unarchiver] Archive signature verified.\n"));
  EXPECT_FALSE(Contains(log, "WARNING. EOF"));  // the signature block ends the archive
  EXPECT_EQ(0, lastResult_);

  // An archive of nothing but its signature block: the signature is over no bytes at all.
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  log = Extract(Signed({}));
  EXPECT_TRUE(Tree(dest_).empty());
  EXPECT_TRUE(Contains(log, "[Unarchiver] Archive signature verified.\n"));
}

// A tree of empty files (package markers) comes back whole, signed, from the chain and from the
// tail-level entry reader; an empty entry also empties a file that was there. Zero-length
// pack200 and nested entries have nothing to unpack and leave nothing.
TEST_F(UnarchiverTest, ZeroLengthEntriesBecomeEmptyFiles) {
  LoadTestKey();
  const std::string signatureName(bundlekit::kSignatureBlockName);
  std::vector<ArchiveEntry> entries = {
      FileEntry("pkg/__init__.py", ""),
      FileEntry("pkg/sub/__init__.py", ""),
      FileEntry("pkg/mod.py", "x = 1\n"),
      FileEntry(signatureName, ""),
      FileEntry("replaced.txt", ""),
      bundlekit::Pack200Entry("lib/x.jar", {}),
      bundlekit::NestedArchiveEntry("n.p2.l2", {}),
  };
  WriteFile(dest_ + "/replaced.txt", "old content");
  std::string log = Extract(Signed(entries), 1);
  const std::vector<std::string> tree = {"bxArcSpBlock_DigitalSignature1=0",
                                         "lib/",
                                         "pkg/",
                                         "pkg/__init__.py=0",
                                         "pkg/mod.py=6",
                                         "pkg/sub/",
                                         "pkg/sub/__init__.py=0",
                                         "replaced.txt=0"};
  EXPECT_EQ(tree, Tree(dest_));
  EXPECT_TRUE(Contains(log, "\t[Unarchiver] Skipping empty file pkg/sub/__init__.py\n"));
  EXPECT_TRUE(Contains(log, "[Unarchiver] Archive signature verified.\n"));

  fs::remove_all(dest_);
  fs::create_directory(dest_);
  (void)ExtractEntries(Unsigned(entries), static_cast<int>(entries.size()));
  EXPECT_EQ(tree, Tree(dest_));
}

TEST_F(UnarchiverTest, WithoutAKeySignedAndUnsignedArchivesExtract) {
  std::string log = Extract(Unsigned({FileEntry("u.txt", "u")}));
  EXPECT_EQ(std::vector<std::string>{"u.txt=1"}, Tree(dest_));
  EXPECT_EQ(1, lastResult_);  // an unsigned archive ends with its stream
  EXPECT_FALSE(Contains(log, "Verifying"));
  log = Extract(Signed({FileEntry("s.txt", "s")}));
  EXPECT_EQ((std::vector<std::string>{"s.txt=1", "u.txt=1"}), Tree(dest_));
  EXPECT_TRUE(Contains(log, "[Unarchiver] No public key loaded: signature not checked.\n"));
}

// The failure block, byte for byte, and a destination that holds again only what was there
// before the extraction (`before`, as Tree lists it).
void ExpectFailureBlock(const ChildResult& outcome, const std::string& dest,
                        const std::string& what, const std::vector<std::string>& before = {}) {
  EXPECT_TRUE(outcome.exited()) << what;
  EXPECT_EQ(1, outcome.exitStatus) << what << "\n" << outcome.output;
  // The lines in their order (other stage threads may still log around them).
  const std::string stars(71, '*');
  size_t at = 0;
  for (const std::string& line :
       {stars + "\n",
        std::string("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"),
        std::string("[Unarchiver] Brindlex will disregard this update.\n"), stars + "\n"}) {
    size_t found = outcome.output.find(line, at);
    ASSERT_NE(std::string::npos, found) << what << ": " << line << "\n" << outcome.output;
    at = found + line.size();
  }
  EXPECT_EQ(before, Tree(dest)) << what;
  EXPECT_TRUE(fs::is_directory(dest)) << what;  // the destination itself stays
}

TEST_F(UnarchiverTest, AnyChangedByteBeforeTheSignatureFails) {
  std::vector<ArchiveEntry> entries = {FolderEntry("d"), FileEntry("d/f.txt", "abc")};
  const Bytes good = Signed(entries);
  const size_t covered = Unsigned(entries).size();  // everything before the signature block
  ASSERT_GT(good.size(), covered);
  for (size_t i = 0; i < covered; ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    ChildResult outcome = RunInChild([&] {
      LoadTestKey();
      (void)Extract(bad, 65536, false);
    });
    ExpectFailureBlock(outcome, dest_, "byte " + std::to_string(i));
  }
}

TEST_F(UnarchiverTest, MissingOrDamagedSignatureFailsWithAKey) {
  std::vector<ArchiveEntry> entries = {FileEntry("f.txt", std::string(5000, 'z'))};
  const Bytes signedStream = Signed(entries);
  const Bytes unsignedStream = Unsigned(entries);
  Bytes badHex = signedStream;
  badHex[badHex.size() - 10] = badHex[badHex.size() - 10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"no signature block", unsignedStream},
      {"cut inside the file", Bytes(signedStream.begin(), signedStream.begin() + 2000)},
      {"signature digit changed", badHex},
      {"empty stream", {}},
  };
  for (const Case& c : cases) {
    ChildResult outcome = RunInChild([&] {
      LoadTestKey();
      (void)Extract(c.stream, 65536, false);
    });
    ExpectFailureBlock(outcome, dest_, c.name);
  }
}

TEST_F(UnarchiverTest, TruncatedAndEmptyStreamsEndCleanlyWithoutAKey) {
  Bytes stream = Unsigned({FileEntry("one.txt", "1"), FileEntry("two.bin", Noise(10000))});
  stream.erase(stream.end() - 4000, stream.end());
  std::string log = Extract(stream);
  EXPECT_EQ((std::vector<std::string>{"one.txt=1", "two.bin=6000"}), Tree(dest_));
  EXPECT_TRUE(Contains(log, "[Unarchiver] WARNING. EOF encountered.\n"));
  log = Extract({});
  EXPECT_TRUE(Contains(log, "[Unarchiver] WARNING. EOF encountered.\n"));
  EXPECT_TRUE(Contains(log, "[Unarchiver] [END] Extracting archive "));
}

TEST_F(UnarchiverTest, PathsThatLeaveTheDestinationAreRefused) {
  fs::create_directory_symlink(outside_, dest_ + "/link");
  fs::create_directory(dest_ + "/real");
  fs::create_directory_symlink(outside_, dest_ + "/real/inner");
  std::ofstream(outside_ + "/keep") << "untouched";
  const ArchiveEntry cases[] = {
      FileEntry("/abs.txt", "x"),
      FileEntry("../up.txt", "x"),
      FileEntry("a/../../up.txt", "x"),
      FolderEntry(".."),
      FileEntry("link/through.txt", "x"),
      FileEntry("real/inner/deeper/through.txt", "x"),
      FileEntry("link", "x"),
      FolderEntry("link"),
      bundlekit::Pack200Entry("link", ToBytes("p")),
  };
  for (bool nextEntry : {false, true}) {
    for (const ArchiveEntry& entry : cases) {
      ChildResult outcome = RunInChild([&] {
        Bytes stream = Unsigned({FileEntry("ok.txt", "fine"), entry});
        if (nextEntry) {
          (void)ExtractEntries(stream, 2, 65536, false);
        } else {
          (void)Extract(stream, 65536, false);
        }
      });
      std::string what = entry.path + (nextEntry ? " (next entry)" : "");
      // What the extraction made goes (ok.txt, or a folder made on the way); the links that
      // were there stay, as does what they point to. Taken entry by entry, ok.txt was an
      // extraction of its own, which ended well.
      std::vector<std::string> before = {"link@", "real/", "real/inner@"};
      if (nextEntry) before.insert(before.begin() + 1, "ok.txt=4");
      ExpectFailureBlock(outcome, dest_, what, before);
      // The entry's line is followed directly by the failure block.
      const std::string announced = "[Unarchiver] Extracting " + entry.path + " (::" + entry.type +
                                    " from " + entry.type + ")\n";
      size_t at = outcome.output.find(announced);
      ASSERT_NE(std::string::npos, at) << what << "\n" << outcome.output;
      std::string next = outcome.output.substr(at + announced.size());
      next = next.substr(0, next.find('\n'));
      EXPECT_TRUE(std::regex_match(next, std::regex("\\+[0-9]+ +\\*{71}"))) << what << "\n"
                                                                            << outcome.output;
      EXPECT_EQ(std::vector<std::string>{"keep=9"}, Tree(outside_)) << what;
      EXPECT_FALSE(fs::exists(root_ / "up.txt")) << what;
    }
  }
}

// A file that cannot be opened for writing ends the extraction with status 1, and what was
// already written (never verified) goes; what was there before stays.
TEST_F(UnarchiverTest, UnwritableFileEndsTheProcessAndRemovesWhatWasExtracted) {
  // A folder where the file goes; a file where a folder on the way should be; a file entry
  // whose path ends in "/" (its folders are made, the file cannot be).
  for (const char* path : {"taken", "plain/x.txt", "plain/sub/x.txt", "a/b/"}) {
    for (bool nextEntry : {false, true}) {
      fs::create_directory(dest_ + "/taken");
      std::ofstream(dest_ + "/plain") << "a file, not a folder";
      ChildResult outcome = RunInChild([&] {
        Bytes stream = Unsigned({FileEntry("first.txt", "written"), FileEntry(path, "x")});
        if (nextEntry) {
          (void)ExtractEntries(stream, 2, 65536, false);
        } else {
          (void)Extract(stream, 65536, false);
        }
      });
      EXPECT_EQ(1, outcome.exitStatus) << path;
      EXPECT_TRUE(Contains(outcome.output,
                           "\t[Unarchiver] *************************** Unable to extract archive "
                           "file. Unable to open file for writing.\n"))
          << path << "\n"
          << outcome.output;
      std::vector<std::string> before = {"plain=20", "taken/"};
      if (nextEntry) before.insert(before.begin(), "first.txt=7");  // an extraction of its own
      EXPECT_EQ(before, Tree(dest_)) << path;
      fs::remove(dest_ + "/first.txt");
    }
  }
}

TEST_F(UnarchiverTest, FailedWriteEndsTheProcessInsteadOfLeavingAShortFile) {
  // A file-size limit makes the real write fail part of the way through the content.
  ChildResult outcome = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    (void)Extract(Unsigned({FileEntry("big.bin", Noise(100000)), FileEntry("next", "n")}), 65536,
                  false);
  });
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_TRUE(Contains(outcome.output,
                       "\t[Unarchiver] *************************** Unable to extract archive file. "
                       "Unable to write to file.\n"))
      << outcome.output;
  EXPECT_TRUE(Tree(dest_).empty());  // neither the short file nor anything after it
}

Bytes StandInUnpack200(const std::string& path) {
  // Writes "unpacked:" and the packed file's bytes to the target: enough to see the call.
  std::ofstream(path) << "#!/bin/sh\n{ printf 'unpacked:'; cat \"$1\"; } > \"$2\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return {};
}

TEST_F(UnarchiverTest, Pack200EntriesAreUnpackedWithTheTool) {
  std::string tool = root_ / "unpack200";
  StandInUnpack200(tool);
  SetUnpack200Path(tool);
  Bytes stream = Unsigned(
      {bundlekit::Pack200Entry("lib/x.jar", ToBytes("PACKED")), FileEntry("after.txt", "a")});
  std::string log = Extract(stream);
  EXPECT_EQ((std::vector<std::string>{"after.txt=1", "lib/", "lib/x.jar=15"}), Tree(dest_));
  EXPECT_EQ("unpacked:PACKED", ReadFile(dest_ + "/lib/x.jar"));
  EXPECT_TRUE(Contains(log, "\t[Unarchiver] Extracting to file lib/x.jar.p2 (length:6)\n"));
  EXPECT_TRUE(Contains(log, "\t[Unarchiver] Requires unpacking200...\n"));
  EXPECT_TRUE(Contains(log, "[Spawner] Setting spawner exe to " + tool + "\n"));
  EXPECT_FALSE(Contains(log, "does not exist!"));

  // A tool that writes nothing, and no tool at all: the error line, and extraction goes on.
  std::string silent = root_ / "silent";
  std::ofstream(silent) << "#!/bin/sh\nexit 0\n";
  fs::permissions(silent, fs::perms::owner_all);
  for (const std::string& path : {silent, std::string()}) {
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    SetUnpack200Path(path);
    log = Extract(stream);
    EXPECT_EQ((std::vector<std::string>{"after.txt=1", "lib/"}), Tree(dest_)) << path;
    EXPECT_TRUE(Contains(
        log, "\t[Unarchiver] ERROR: unpack200 (" + dest_ + "/lib/x.jar) does not exist!\n"))
        << log;
    EXPECT_EQ(path.empty(),
              Contains(log, "\t[Unarchiver] ERROR: no unpack200 tool is set; cannot unpack "));
  }
}

// True when the parts occur in the text in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// A stand-in unpack200 that would leave a marker file behind: the sign that a tool brought by
// the archive was started.
std::string MarkerTool(const std::string& marker) {
  return "#!/bin/sh\necho ran > '" + marker + "'\n{ printf 'unpacked:'; cat \"$1\"; } > \"$2\"\n";
}

// Nothing of an archive runs before its signature verifies: neither the unpack200 it brings
// (made executable and started for a pack200 entry further on) nor, for a nested archive that
// verified, before the archive around it has verified too.
TEST_F(UnarchiverTest, ToolsOfAnArchiveRunOnlyAfterItVerified) {
  static const bundlekit::KeyPair* other =
      new bundlekit::KeyPair(bundlekit::GenerateKeyPair(2048).value());
  const std::string marker = root_ / "marker";
  const std::vector<ArchiveEntry> hostile = {
      FileEntry("Contents/Home/bin/unpack200", MarkerTool(marker)),
      bundlekit::Pack200Entry("Contents/Home/lib/x.jar", ToBytes("PACKED"))};
  const Bytes foreign = bundlekit::BuildArchive(hostile, other->privateKeyDer).value();
  // A well signed nested archive inside an outer one signed with the other key.
  const std::vector<ArchiveEntry> outer = {
      FileEntry("first.txt", "1"),
      bundlekit::NestedArchiveEntry(
          "inner.p2.l2",
          bundlekit::BuildCompressedArchive(hostile, TestKeys().privateKeyDer).value())};
  const Bytes wrapped = bundlekit::BuildArchive(outer, other->privateKeyDer).value();
  for (const Bytes* stream : {&foreign, &wrapped}) {
    ChildResult outcome = RunInChild([&] {
      LoadTestKey();
      SetUnpack200Path(dest_ + "/Contents/Home/bin/unpack200");
      (void)Extract(*stream, 65536, false);
    });
    ExpectFailureBlock(outcome, dest_, stream == &foreign ? "foreign" : "wrapped");
    EXPECT_FALSE(fs::exists(marker)) << outcome.output;
    EXPECT_FALSE(Contains(outcome.output, "Requires unpacking200")) << outcome.output;
  }

  // Signed with the loaded key: the tool is made executable and runs once the signature has
  // verified, also when the pack200 entry comes before the tool.
  LoadTestKey();
  SetUnpack200Path(dest_ + "/Contents/Home/bin/unpack200");
  std::vector<ArchiveEntry> reversed = {
      bundlekit::Pack200Entry("Contents/Home/bin/a.jar", ToBytes("EARLY")), hostile[0], hostile[1]};
  std::string log = Extract(Signed(reversed));
  EXPECT_EQ("unpacked:EARLY", ReadFile(dest_ + "/Contents/Home/bin/a.jar"));
  EXPECT_EQ("unpacked:PACKED", ReadFile(dest_ + "/Contents/Home/lib/x.jar"));
  EXPECT_FALSE(fs::exists(dest_ + "/Contents/Home/lib/x.jar.p2"));
  struct stat info;
  ASSERT_EQ(0, stat((dest_ + "/Contents/Home/bin/unpack200").c_str(), &info));
  EXPECT_EQ(0755u, info.st_mode & 0777);
  EXPECT_TRUE(InOrder(
      log,
      {"[Unarchiver] Archive signature verified.\n", "\t[Unarchiver] Requires unpacking200...\n",
       "\t[Unarchiver] Requires unpacking200...\n", "[Unarchiver] [END] Extracting archive "}))
      << log;
}

// ---- Nested archives ----

std::vector<ArchiveEntry> NestedContent() {
  return {FolderEntry("gu"), FileEntry("gu/app.jar", Noise(150000, 3)),
          FileEntry("gu/conf", "c=1")};
}

TEST_F(UnarchiverTest, NestedArchivesFromTheBuilderAndTheXzTool) {
  LoadTestKey();
  const Bytes inner = Signed(NestedContent());
  struct Case {
    const char* name;
    Bytes compressed;
  };
  const Case cases[] = {
      {"builder xz", bundlekit::BuildCompressedArchive(NestedContent(), TestKeys().privateKeyDer,
                                                       bundlekit::Compression::kXz)
                         .value()},
      {"builder lzma", bundlekit::BuildCompressedArchive(NestedContent(), TestKeys().privateKeyDer,
                                                         bundlekit::Compression::kLzma)
                           .value()},
      {"xz tool xz", CompressWithXzTool(inner, "xz")},
      {"xz tool lzma", CompressWithXzTool(inner, "lzma")},
  };
  const std::vector<std::string> expected = {"after.txt=5", "gu/", "gu/app.jar=150000",
                                             "gu/conf=3"};
  for (const Case& c : cases) {
    std::vector<ArchiveEntry> outer = {bundlekit::NestedArchiveEntry("GU.p2.l2", c.compressed),
                                       FileEntry("after.txt", "after")};
    for (size_t piece : {size_t{1}, size_t{kTailRingCapacity}}) {
      // As the tail is taken: one entry at a time, no outer hash.
      fs::remove_all(dest_);
      fs::create_directory(dest_);
      std::string log = ExtractEntries(Unsigned(outer), 2, piece);
      EXPECT_EQ(expected, Tree(dest_)) << c.name << " piece " << piece;
      EXPECT_TRUE(Contains(log, "\t[Unarchiver] .p2.l2 detected. Performing in sync unarchive.\n"));
      EXPECT_TRUE(Contains(log, "\t[Unarchiver] .p2.l2 in sync unarchive complete.\n"));
      EXPECT_TRUE(Contains(log, "[Unarchiver] Archive signature verified.\n")) << c.name;
    }
    // Inside a signed outer archive, which covers the nested archive's stored bytes.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    std::string log = Extract(Signed(outer));
    EXPECT_EQ(expected, Tree(dest_)) << c.name;
    size_t first = log.find("Archive signature verified.");
    EXPECT_NE(std::string::npos, log.find("Archive signature verified.", first + 1)) << c.name;
  }
}

TEST_F(UnarchiverTest, NestedEntryLongerThanItsStreamIsCopiedAway) {
  LoadTestKey();
  Bytes compressed =
      bundlekit::BuildCompressedArchive(NestedContent(), TestKeys().privateKeyDer).value();
  Bytes surplus = Noise(size_t{3} * 1024 * 1024, 11);  // far more than the nested ring buffer holds
  compressed.insert(compressed.end(), surplus.begin(), surplus.end());
  std::vector<ArchiveEntry> outer = {bundlekit::NestedArchiveEntry("GU.p2.l2", compressed),
                                     FileEntry("after.txt", "after")};
  std::string log = Extract(Signed(outer));  // the surplus is hashed by the outer archive
  EXPECT_EQ((std::vector<std::string>{"after.txt=5", "gu/", "gu/app.jar=150000", "gu/conf=3"}),
            Tree(dest_));
  size_t first = log.find("Archive signature verified.");
  EXPECT_NE(std::string::npos, log.find("Archive signature verified.", first + 1));
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  (void)ExtractEntries(Unsigned(outer), 2);
  EXPECT_EQ(5u, fs::file_size(dest_ + "/after.txt"));
}

TEST_F(UnarchiverTest, CorruptNestedArchive) {
  Bytes good = bundlekit::BuildCompressedArchive(NestedContent()).value();
  Bytes corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x10;
  for (const Bytes& content : {ToBytes("this is not LZMA data at all"), corrupt}) {
    std::vector<ArchiveEntry> outer = {bundlekit::NestedArchiveEntry("x.p2.l2", content),
                                       FileEntry("after.txt", "after")};
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    CapturedStderr errors;
    (void)ExtractEntries(Unsigned(outer), 2);
    EXPECT_TRUE(errors.Finish().starts_with("lzma_code failed: "));
    EXPECT_EQ(5u, fs::file_size(dest_ + "/after.txt"));  // the outer stream goes on
    // With a key, the nested archive (no signature block reached) fails the whole run.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    ChildResult outcome = RunInChild([&] {
      LoadTestKey();
      (void)ExtractEntries(Unsigned(outer), 2, 65536, false);
    });
    ExpectFailureBlock(outcome, dest_, "corrupt nested with key");
  }
}

// A nested archive that fails its check ends the process: what the archive around it made goes
// as well, and what was in the destination before stays.
TEST_F(UnarchiverTest, AFailedNestedArchiveRemovesWhatTheOuterArchiveMade) {
  static const bundlekit::KeyPair* other =
      new bundlekit::KeyPair(bundlekit::GenerateKeyPair(2048).value());
  std::ofstream(dest_ + "/was-there") << "before";
  const Bytes inner =
      bundlekit::BuildCompressedArchive(NestedContent(), other->privateKeyDer).value();
  const std::vector<ArchiveEntry> outer = {FolderEntry("docs"), FileEntry("docs/first.txt", "1"),
                                           bundlekit::NestedArchiveEntry("x.p2.l2", inner)};
  for (bool nextEntry : {false, true}) {
    ChildResult outcome = RunInChild([&] {
      LoadTestKey();
      if (nextEntry) {
        (void)ExtractEntries(Unsigned({bundlekit::NestedArchiveEntry("x.p2.l2", inner)}), 1, 65536,
                             false);
      } else {
        (void)Extract(Signed(outer), 65536, false);
      }
    });
    ExpectFailureBlock(outcome, dest_, nextEntry ? "next entry" : "inside a signed archive",
                       {"was-there=6"});
  }
}

// What ExtractNextEntry tells the installation flow about each entry of the tail.
TEST_F(UnarchiverTest, NextEntryTellsWholeMissingAndCutEntries) {
  const Bytes nested = bundlekit::BuildCompressedArchive(NestedContent()).value();
  Bytes surplus = nested;
  surplus.insert(surplus.end(), 1000, 0);
  const Bytes file = Unsigned({FileEntry("f.bin", Noise(5000))});
  const Bytes archive = Unsigned({bundlekit::NestedArchiveEntry("n.p2.l2", nested)});
  Bytes corrupt = nested;
  corrupt[corrupt.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    Bytes stream;
    NextEntry expected;
  };
  const Case cases[] = {
      {"file", file, NextEntry::kWhole},
      {"folder", Unsigned({FolderEntry("d")}), NextEntry::kWhole},
      {"empty file", Unsigned({FileEntry("e", "")}), NextEntry::kWhole},
      {"nested", archive, NextEntry::kWhole},
      {"nested with surplus bytes", Unsigned({bundlekit::NestedArchiveEntry("n.p2.l2", surplus)}),
       NextEntry::kWhole},
      {"no entry left", {}, NextEntry::kMissing},
      {"cut after the type", ToBytes(std::string("3\0", 2)), NextEntry::kMissing},
      {"cut before the length", Bytes(file.begin(), file.begin() + 8), NextEntry::kCut},
      {"cut in the content", Bytes(file.begin(), file.end() - 100), NextEntry::kCut},
      {"cut in a nested archive", Bytes(archive.begin(), archive.end() - 100), NextEntry::kCut},
      {"corrupt nested archive", Unsigned({bundlekit::NestedArchiveEntry("n.p2.l2", corrupt)}),
       NextEntry::kCut},
  };
  for (const Case& c : cases) {
    auto rb = RBCreate(3, kTailRingCapacity);
    CapturedStdout out;
    CapturedStderr errors;  // the LZMA stage reports a corrupt stream there
    Producer producer(rb, c.stream, 4096);
    EXPECT_EQ(c.expected, ExtractNextEntry(*rb, dest_)) << c.name;
    RBClose(*rb);
  }
}

TEST(UnarchiverNames, SignatureAndNestedNames) {
  struct Case {
    const char* path;
    bool signature;
    bool special;
  };
  const Case cases[] = {
      {"bxArcSpBlock_DigitalSignature1", true, true},
      {"bxArcSpBlock_DigitalSignature12", false, true},
      {"bxArcSpBlock_", false, true},
      {"xbxArcSpBlock_DigitalSignature1", false, false},
      {"DigitalSignature1", false, false},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    EXPECT_EQ(c.signature, IsSignatureBlockName(c.path)) << c.path;
    EXPECT_EQ(c.special, Contains(out.Finish(),
                                  std::string("[Unarchiver] Found special block ") + c.path + "\n"))
        << c.path;
  }
  EXPECT_TRUE(IsNestedArchiveName("p2.l2"));
  EXPECT_TRUE(IsNestedArchiveName("/d/GU.p2.l2"));
  EXPECT_TRUE(IsNestedArchiveName("xp2.l2"));
  EXPECT_FALSE(IsNestedArchiveName("2.l2"));
  EXPECT_FALSE(IsNestedArchiveName("a.p2.l2.txt"));
}

}  // namespace
