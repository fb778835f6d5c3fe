// The UnLZMAer + UnArchiver chain of StartArchiveExtractor: fed in 1-byte and large pieces, fed
// by a FileReader from a file, followed by more bytes than any buffer holds, with corrupt data,
// and with a failing signature (in a child, since that ends the process).
#include "archive/extractor_chain.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <functional>

#include "archive/archive_test_support.h"
#include "archive/signature.h"
#include "stream/records.h"
#include "support/test_util.h"

// A failed verification ends the process from a stage thread while other threads still run,
// as designed; the forked children that check it would otherwise report those as leaked threads.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

using namespace archive_test;
using bundlekit::ArchiveEntry;
using bundlekit::FileEntry;
using bundlekit::FolderEntry;

std::vector<ArchiveEntry> Content() {
  return {FolderEntry("app"), FileEntry("app/lib.jar", Noise(400000, 5)),
          FileEntry("app/readme", "read me")};
}
const std::vector<std::string> kContentTree = {"app/", "app/lib.jar=400000", "app/readme=7"};

class ChainTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    dest_ = root_ / "dest";
    fs::create_directory(dest_);
  }
  void TearDown() override { ClearLoadedPublicKey(); }
  // Feeds the bytes into the chain's input in pieces and waits for both stages, as the extract
  // test option does. Returns the log.
  std::string RunChain(const Bytes& compressed, size_t piece, bool* refused = nullptr,
                       bool capture = true) {
    std::optional<CapturedStdout> out;
    if (capture) out.emplace();
    auto input = RBCreate(5, 102400);
    ArchiveExtractorHandle chain = StartArchiveExtractor(input, dest_);
    Producer producer(input, compressed, piece);
    producer.Join();
    chain.unArchiver.join();
    chain.unLZMAer.join();
    if (refused) *refused = producer.refused();
    return out ? out->Finish() : "";
  }
  TempDir root_{"/tmp", "chain_test"};
  std::string dest_;
};

TEST_F(ChainTest, ExtractsAndVerifiesInAnyPieceSize) {
  SetLoadedPublicKey(LoadPublicKey(TestKeys().publicKeyDer));
  for (auto method : {bundlekit::Compression::kXz, bundlekit::Compression::kLzma}) {
    Bytes compressed =
        bundlekit::BuildCompressedArchive(Content(), TestKeys().privateKeyDer, method).value();
    for (size_t piece : {size_t{1}, size_t{102400}}) {
      fs::remove_all(dest_);
      fs::create_directory(dest_);
      std::string log = RunChain(compressed, piece);
      EXPECT_EQ(kContentTree, Tree(dest_)) << piece;
      for (const char* line :
           {"[Streamer] [UnLZMAer] Starting...\n", "[Streamer] [UnLZMAer] Done (0).\n",
            "[Streamer] [UnArchiver] Starting...\n", "[Unarchiver] Archive signature verified.\n",
            "[Streamer] [UnArchiver] Done.\n"}) {
        EXPECT_TRUE(Contains(log, line)) << line;
      }
    }
  }
}

TEST_F(ChainTest, FedByAFileReader) {
  SetLoadedPublicKey(LoadPublicKey(TestKeys().publicKeyDer));
  std::string file = root_ / "archive.xz";
  ASSERT_TRUE(bundlekit::WriteCompressedArchive(Content(), TestKeys().privateKeyDer,
                                                bundlekit::Compression::kXz, 6, file));
  CapturedStdout out;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  ArchiveExtractorHandle chain = StartArchiveExtractor(StartFileReader(f), dest_);
  FinishArchiveExtractor(chain);
  EXPECT_TRUE(Contains(out.Finish(), "[Unarchiver] Archive signature verified.\n"));
  EXPECT_EQ(kContentTree, Tree(dest_));
}

TEST_F(ChainTest, BytesAfterTheArchiveDoNotBlockTheProducer) {
  SetLoadedPublicKey(LoadPublicKey(TestKeys().publicKeyDer));
  Bytes compressed = bundlekit::BuildCompressedArchive(Content(), TestKeys().privateKeyDer).value();
  Bytes junk = Noise(size_t{2} * 1024 * 1024, 9);  // far more than both ring buffers hold
  compressed.insert(compressed.end(), junk.begin(), junk.end());
  bool refused = false;
  (void)RunChain(compressed, 51200, &refused);
  EXPECT_TRUE(refused);  // the finished chain closed its input: the producer stopped writing
  EXPECT_EQ(kContentTree, Tree(dest_));

  // The same with an archive that ends before its compressed stream does (no signature block,
  // so without a key).
  ClearLoadedPublicKey();
  fs::remove_all(dest_);
  fs::create_directory(dest_);
  Bytes inner = bundlekit::BuildArchive(Content()).value();
  Bytes trailer(size_t{3} * 1024 * 1024, 'x');  // decoded bytes after the last entry's content
  inner.push_back(0);                           // empty type field: the end of the archive
  inner.insert(inner.end(), trailer.begin(), trailer.end());
  (void)RunChain(bundlekit::Compress(inner, bundlekit::Compression::kXz).value(), 102400);
  EXPECT_EQ(kContentTree, Tree(dest_));
}

TEST_F(ChainTest, CorruptStreamEndsTheChain) {
  Bytes compressed = bundlekit::BuildCompressedArchive(Content()).value();
  compressed[compressed.size() / 2] ^= 0x20;
  CapturedStderr errors;
  std::string log = RunChain(compressed, 102400);
  EXPECT_TRUE(errors.Finish().starts_with("lzma_code failed: "));
  EXPECT_TRUE(Contains(log, "[Streamer] [UnLZMAer] Done (1).\n"));
  EXPECT_TRUE(Contains(log, "[Unarchiver] WARNING. EOF encountered.\n"));
  EXPECT_TRUE(Contains(log, "[Streamer] [UnArchiver] Done.\n"));
}

TEST_F(ChainTest, FailedVerificationEndsTheProcessAndEmptiesTheFolder) {
  Bytes inner = bundlekit::BuildArchive(Content(), TestKeys().privateKeyDer).value();
  inner[inner.size() / 3] ^= 0x04;  // inside app/lib.jar's content
  Bytes compressed = bundlekit::Compress(inner, bundlekit::Compression::kXz).value();
  ChildResult outcome = RunInChild([&] {
    SetLoadedPublicKey(LoadPublicKey(TestKeys().publicKeyDer));
    (void)RunChain(compressed, 4096, nullptr, false);
  });
  EXPECT_EQ(1, outcome.exitStatus);
  EXPECT_TRUE(Contains(outcome.output,
                       "[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"));
  EXPECT_TRUE(Tree(dest_).empty());
}

// Makes every thread started from now on ask for a stack no system can give.
void MakeThreadsUnstartable() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{1} << 46);
  pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
}

TEST_F(ChainTest, AStageThreadThatCannotStartEndsTheProcessWithALogLine) {
  const std::string file = root_ / "input";
  WriteFile(file, "bytes");
  struct Case {
    const char* thread;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"FileReader", [&] { (void)StartFileReader(std::fopen(file.c_str(), "rb")); }},
      {"UnLZMAer", [&] { (void)StartArchiveExtractor(RBCreate(5, 1024), dest_); }},
  };
  for (const Case& c : cases) {
    ChildResult outcome = RunInChild([&] {
      MakeThreadsUnstartable();
      c.start();
    });
    EXPECT_TRUE(outcome.exited()) << c.thread << "\n" << outcome.output;  // not an abort
    EXPECT_EQ(1, outcome.exitStatus) << c.thread;
    EXPECT_TRUE(Contains(outcome.output, std::string("[Threads] ***** Unable to start the ") +
                                             c.thread + " thread: "))
        << outcome.output;
  }
}

TEST(SharedTransferBuffer, OneMebibyteForTheProcess) {
  EXPECT_EQ(1048576u, SharedTransferBuffer().size());
  EXPECT_EQ(&SharedTransferBuffer(), &SharedTransferBuffer());
}

}  // namespace
