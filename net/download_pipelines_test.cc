// The download pipelines against the test HTTP server: StreamURLToFile into files that can and
// cannot be written, StreamURLToWholeFile of small files that must arrive whole or not at all,
// and StreamURLAndExtract of a signed archive made with the bundle builder, whole, cut half-way
// (with and without a public key), served as an error page and followed by further bytes.
#include "net/download_pipelines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "archive/signature.h"
#include "support/test_util.h"
#include "tests/http/test_server.h"
#include "tools/bundle_writer.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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

class StreamURLToFileTest : public ServedFolderTest {
 protected:
  static void SetUpTestSuite() {
    WriteFile(ServedFolder() / "data.bin", Data());
    WriteFile(ServedFolder() / "version.txt", "17\n");
    StartServing();
  }
  static const std::string& Data() {
    static const std::string data = TestBytes(300000, 3);
    return data;
  }
  TempDir target_;
};

TEST_F(StreamURLToFileTest, SavesWhatArrives) {
  struct Case {
    std::string path;
    bool result;
    std::string content;
  } cases[] = {
      {"/files/data.bin", true, Data()},
      {"/files/data.bin?chunked=1", true, Data()},
      {"/empty", true, ""},
      {"/missing", false, ""},  // an error page is not the file
      {"/redirect?to=/files/data.bin", true, Data()},
      {"/files/data.bin?drop=150000", false, Data().substr(0, 150000)},
      // A broken transfer with a validator is resumed: the file holds each byte once.
      {"/files/data.bin?dropat=150000&validator=etag", true, Data()},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = target_ / ("out" + std::to_string(n++));
    EXPECT_EQ(StreamURLToFile(Server().url(c.path), path), c.result) << c.path;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << c.path;
    std::string saved = ReadFile(path);
    EXPECT_EQ(saved.size(), c.content.size()) << c.path;
    EXPECT_TRUE(saved == c.content) << c.path;
  }
}

TEST_F(StreamURLToFileTest, LogsEachStage) {
  std::string url = Server().url("/files/data.bin");
  std::string path = target_ / "logged";
  CapturedStdout log;
  ASSERT_TRUE(StreamURLToFile(url, path));
  std::string text = log.Finish();
  // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the range is built once
  for (const std::string& line : {"[Streamer] Downloading from " + url + " into " + path + "\n",
                                  std::string("[Streamer] [Downloader] Starting...\n"),
                                  std::string("[Streamer] [FileSaver] Starting...\n"),
                                  std::string("[Streamer] [Downloader] Done (0).\n"),
                                  std::string("[Streamer] [FileSaver] Done.\n")}) {
    EXPECT_TRUE(Contains(text, line)) << line << "in:\n" << text;
  }
}

// The download is larger than the ring buffer: a saver that stopped reading would leave the
// downloader waiting for room forever.
TEST_F(StreamURLToFileTest, TargetThatCannotBeCreatedIsDrainedAndFails) {
  WriteFile(target_ / "plain", "a regular file, not a folder");
  CapturedStdout log;
  EXPECT_FALSE(StreamURLToFile(Server().url("/files/data.bin"), target_ / "plain/out"));
  std::string text = log.Finish();
  EXPECT_TRUE(Contains(text, "[Streamer] [Downloader] Done (0).\n")) << text;
  EXPECT_TRUE(Contains(text, "[Streamer] [FileSaver] Done.\n")) << text;
}

TEST_F(StreamURLToFileTest, FileThatCannotBeWrittenFails) {
  EXPECT_FALSE(StreamURLToFile(Server().url("/files/data.bin"), "/dev/full"));
}

TEST_F(StreamURLToFileTest, UnreachableServerFailsAndLeavesAnEmptyFile) {
  std::string path = target_ / "never";
  EXPECT_FALSE(StreamURLToFile("http://127.0.0.1:0/file", path));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// A small file appears whole or not at all: a download that fails (an error page, a body past
// the limit, a connection that drops and cannot resume) leaves neither the file, nor one that
// stood at its name before, nor the partial download beside it.
TEST_F(StreamURLToFileTest, AWholeFileArrivesWholeOrNotAtAll) {
  const std::string path = target_ / "Brindlex-JRE-version.txt";
  ASSERT_TRUE(StreamURLToWholeFile(Server().url("/files/version.txt"), path, 4096));
  EXPECT_EQ(ReadFile(path), "17\n");
  for (const char* failing : {"/missing", "/files/version.txt?status=500", "/files/data.bin",
                              "/files/version.txt?chunked=1&tail=100000000000",
                              "/files/version.txt?bomb=1024", "/files/version.txt?drop=1"}) {
    SCOPED_TRACE(failing);
    WriteFile(path, "an earlier version file\n");
    EXPECT_FALSE(StreamURLToWholeFile(Server().url(failing), path, 4096));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(target_.path()));
  }
}

// A signed ".p2.l2" archive as the update site serves a runtime: a folder, a small file and a
// file larger than the ring buffers, so the compressed stream spans many buffer fills.
class StreamURLAndExtractTest : public ServedFolderTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    std::optional<bundlekit::KeyPair> keys =
        bundlekit::GenerateKeyPair(bundlekit::kMinKeyBits, &error);
    ASSERT_TRUE(keys) << error;
    publicKey_ = new bundlekit::Bytes(keys->publicKeyDer);
    std::vector<bundlekit::ArchiveEntry> entries = {
        bundlekit::FolderEntry("lib"),
        bundlekit::FileEntry("lib/readme.txt", std::string_view("runtime notes\n")),
        bundlekit::FileEntry("lib/blob.bin", std::string_view(Blob())),
    };
    std::optional<bundlekit::Bytes> archive = bundlekit::BuildCompressedArchive(
        entries, keys->privateKeyDer, bundlekit::Compression::kXz, 6, &error);
    ASSERT_TRUE(archive) << error;
    archiveSize_ = archive->size();
    WriteFile(ServedFolder() / "jre.p2.l2",
              std::string_view(reinterpret_cast<const char*>(archive->data()), archive->size()));
    StartServing();
  }
  static void TearDownTestSuite() {
    ServedFolderTest::TearDownTestSuite();
    delete publicKey_;
    publicKey_ = nullptr;
  }
  void SetUp() override {
    ServedFolderTest::SetUp();
    ASSERT_GT(archiveSize_, 3u * 102400u);
  }
  void TearDown() override { ClearLoadedPublicKey(); }

  static void LoadKey() { SetLoadedPublicKey(LoadPublicKey(*publicKey_)); }
  static const std::string& Blob() {
    static const std::string blob = TestBytes(600000, 4);  // random: compresses to its size
    return blob;
  }
  void ExpectExtracted() {
    EXPECT_TRUE(std::filesystem::is_directory(destination_ / "lib"));
    EXPECT_EQ(ReadFile(destination_ / "lib/readme.txt"), "runtime notes\n");
    EXPECT_TRUE(ReadFile(destination_ / "lib/blob.bin") == Blob());
  }

  static inline bundlekit::Bytes* publicKey_ = nullptr;
  static inline size_t archiveSize_ = 0;
  TempDir destination_;
};

TEST_F(StreamURLAndExtractTest, SignedArchiveIsExtractedAndVerifiedWhileItStreams) {
  LoadKey();
  CapturedStdout log;
  EXPECT_TRUE(StreamURLAndExtract(Server().url("/files/jre.p2.l2"), destination_.path()));
  std::string text = log.Finish();
  ExpectExtracted();
  EXPECT_TRUE(Contains(text, "[Unarchiver] Archive signature verified.\n")) << text;
  EXPECT_TRUE(Contains(text, "[Streamer] [Downloader] Done (0).\n")) << text;
}

TEST_F(StreamURLAndExtractTest, TransferCutHalfWayWithoutKeyReturnsFalse) {
  std::string url = Server().url("/files/jre.p2.l2?drop=" + std::to_string(archiveSize_ / 2));
  CapturedStdout log;
  EXPECT_FALSE(StreamURLAndExtract(url, destination_.path()));
  std::string text = log.Finish();
  EXPECT_TRUE(Contains(text, "[Unarchiver] WARNING. EOF encountered.\n")) << text;
  EXPECT_TRUE(Contains(text, "[Streamer] [Downloader] Done (-1).\n")) << text;
}

// No response at all: every stage still ends (the closed buffers reach the UnArchiver) and the
// call returns false instead of hanging.
TEST_F(StreamURLAndExtractTest, RefusedConnectionEndsEveryStageAndReturnsFalse) {
  CapturedStdout log;
  EXPECT_FALSE(StreamURLAndExtract("http://127.0.0.1:0/jre.p2.l2", destination_.path()));
  std::string text = log.Finish();
  for (const char* line : {"[Streamer] [Downloader] Done (-1).\n", "[Streamer] [UnLZMAer] Done (",
                           "[Streamer] [UnArchiver] Done.\n"}) {
    EXPECT_TRUE(Contains(text, line)) << line << "in:\n" << text;
  }
  EXPECT_TRUE(std::filesystem::is_empty(destination_.path()));
}

// With a key, the missing signature block ends the process after emptying the destination.
TEST_F(StreamURLAndExtractTest, TransferCutHalfWayWithKeyEndsTheProcess) {
  std::string url = Server().url("/files/jre.p2.l2?drop=" + std::to_string(archiveSize_ / 2));
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
        LoadKey();
        static_cast<void>(StreamURLAndExtract(url, destination_.path()));
      },
      testing::ExitedWithCode(1),
      "WARNING. EOF encountered.(.|\n)*"
      "\\*{71}\n(.|\n)*"
      "\\[Unarchiver\\] ERROR - unable to verify signature of hash of archive.\n(.|\n)*"
      "\\[Unarchiver\\] Brindlex will disregard this update.\n");
  ASSERT_TRUE(std::filesystem::is_directory(destination_.path()));
  EXPECT_TRUE(std::filesystem::is_empty(destination_.path()));
}

// Counts the lines of a captured system log that hold `part`.
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A connection that drops part-way is asked for the rest with Range and If-Range; the chain
// must see every byte exactly once, so the archive extracts whole and its signature verifies.
TEST_F(StreamURLAndExtractTest, DroppedConnectionIsResumedAndTheArchiveVerifies) {
  struct Case {
    size_t percent;
    const char* validator;
  } cases[] = {{10, "etag"}, {50, "date"}, {99, "etag"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "% " + c.validator);
    TempDir destination;
    const size_t dropAt = archiveSize_ * c.percent / 100;
    LoadKey();
    CapturedStdout log;
    CapturedStderr systemLog;
    EXPECT_TRUE(
        StreamURLAndExtract(Server().url("/files/jre.p2.l2?validator=" + std::string(c.validator) +
                                         "&dropat=" + std::to_string(dropAt)),
                            destination.path()));
    const std::string errors = systemLog.Finish();
    const std::string text = log.Finish();
    EXPECT_TRUE(Contains(text, "[Unarchiver] Archive signature verified.\n")) << text;
    EXPECT_EQ(ReadFile(destination / "lib/readme.txt"), "runtime notes\n");
    EXPECT_TRUE(ReadFile(destination / "lib/blob.bin") == Blob());
    EXPECT_EQ(CountOf(errors, "Download broke off after " + std::to_string(dropAt) + " bytes"), 1)
        << errors;
    EXPECT_EQ(CountOf(errors, "(retry 1 of 3)\n"), 1) << errors;
    EXPECT_EQ(CountOf(errors, "Download failed!"), 0) << errors;
    ClearLoadedPublicKey();
  }
}

// What cannot continue the bytes already delivered ends the download as a failure: no range
// support (the whole file again), a file that changed, no validator, and a connection that
// drops on every try (after the third retry).
TEST_F(StreamURLAndExtractTest, DownloadThatCannotBeResumedFails) {
  const std::string half = std::to_string(archiveSize_ / 2);
  struct Case {
    std::string query;
    int retries;
    std::string reason;
  } cases[] = {
      {"noranges=1&validator=etag&dropat=" + half, 1, "same resource (status 200)"},
      {"changing=1&validator=etag&dropat=" + half, 1, "same resource (status 200)"},
      {"changing=1&validator=date&dropat=" + half, 1, "same resource (status 200)"},
      {"dropat=" + half, 0, ""},
      {"validator=etag&drop=100000", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TempDir destination;
    CapturedStdout log;
    CapturedStderr systemLog;
    EXPECT_FALSE(
        StreamURLAndExtract(Server().url("/files/jre.p2.l2?" + c.query), destination.path()));
    const std::string errors = systemLog.Finish();
    const std::string text = log.Finish();
    EXPECT_TRUE(Contains(text, "[Streamer] [Downloader] Done (-1).\n")) << text;
    EXPECT_EQ(CountOf(errors, "asking for the rest"), c.retries) << errors;
    if (c.retries > 0) {
      EXPECT_EQ(CountOf(errors, "(retry " + std::to_string(c.retries) + " of 3)"), 1) << errors;
    }
    EXPECT_EQ(CountOf(errors, "Download failed!"), 1) << errors;
    EXPECT_TRUE(Contains(errors, c.reason)) << errors;
  }
}

// The archive ends at its signature block, and so does the download: a server that keeps
// sending after it (endless zeros) or keeps the connection open in silence does not hold the
// call, which has what it needs.
TEST_F(StreamURLAndExtractTest, TheDownloadStopsAtTheSignatureBlock) {
  const std::vector<std::string> queries = {"tail=100000000000", "tail=100000000000&chunked=1",
                                            "tail=1000000&stall=" + std::to_string(archiveSize_)};
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    TempDir destination;
    LoadKey();
    CapturedStdout log;
    CapturedStderr systemLog;
    EXPECT_TRUE(StreamURLAndExtract(Server().url("/files/jre.p2.l2?" + query), destination.path()));
    const std::string errors = systemLog.Finish();
    const std::string text = log.Finish();
    EXPECT_TRUE(ReadFile(destination / "lib/blob.bin") == Blob());
    EXPECT_TRUE(Contains(text, "[Unarchiver] Archive signature verified.\n")) << text;
    EXPECT_TRUE(Contains(errors, "the reader needs no more")) << errors;
    EXPECT_TRUE(
        InOrder(text, {"[Streamer] [UnArchiver] Done.\n", "[Streamer] [Downloader] Done (0).\n"}))
        << text;
    ClearLoadedPublicKey();
  }
}

// An archive served as the body of an error status is refused, although it is whole: the page is
// not the resource that was asked for. Nothing is extracted. (With a key loaded, the missing
// signature block then ends the process, as for a transfer cut short.)
TEST_F(StreamURLAndExtractTest, AnArchiveServedWithAnErrorStatusIsNotTaken) {
  CapturedStdout log;
  EXPECT_FALSE(
      StreamURLAndExtract(Server().url("/files/jre.p2.l2?status=404"), destination_.path()));
  const std::string text = log.Finish();
  EXPECT_TRUE(Contains(
      text,
      "[Streamer] [Downloader] ***** Download failed: The server answered with HTTP status 404.\n"))
      << text;
  EXPECT_TRUE(std::filesystem::is_empty(destination_.path()));
}

}  // namespace
