// The developer test options of the wrapper. The three entry options run on the main thread
// before the application is set up; the splash test runs on the worker thread while the main
// thread serves the main loop that draws the splash.
#include "wrapper/test_options.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "net/download_pipelines.h"
#include "stream/records.h"
#include "stream/ring_buffer.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/splash.h"

namespace {

constexpr int kExtractRingId = 5;
constexpr int kExtractRingCapacity = 1'048'576;
constexpr std::size_t kExtractCopyBufferBytes = 1'048'576;
constexpr const char* kDownloadTestFile = "deleteme.tmp";
constexpr const char* kSecondDownloadTestFolder = "/tmp";
constexpr const char* kSplashTestImage = "kv_logo.png";

void RunExtractTest() {
  const std::string input(kExtractTestInput);
  std::FILE* file = std::fopen(input.c_str(), "rb");
  const std::string hex = kTestPublicKeyHex;
  const std::vector<uint8_t> key = HexToBytes(hex, kTestKeyBufferBytes);
  Log("[Extractor] Processed public key of length %d\n", static_cast<int>(key.size()));
  Log("[Extractor] Hex: %s\n", hex.c_str());
  // Set before the chain's threads start, which only read it.
  SetLoadedPublicKey(LoadPublicKey(key));
  if (file == nullptr) {
    std::printf("Could not open %s\n", input.c_str());
    return;
  }

  std::shared_ptr<RingBuffer> reader = StartFileReader(file);
  std::shared_ptr<RingBuffer> compressed = RBCreate(kExtractRingId, kExtractRingCapacity);
  std::vector<uint8_t> copy(kExtractCopyBufferBytes);
  ArchiveExtractorHandle chain = StartArchiveExtractor(compressed, kExtractTestDestination);
  long total = 0;
  while (total < kExtractTestByteCount) {
    const std::size_t missing = static_cast<std::size_t>(kExtractTestByteCount - total);
    const int read =
        RBRead(*reader, std::span<uint8_t>(copy.data(), std::min(missing, copy.size())));
    if (read < 0) break;  // the file is shorter: the chain gets what it holds
    // -1: the chain has ended (its archive is complete) and takes nothing more.
    if (RBWrite(*compressed,
                std::span<const uint8_t>(copy.data(), static_cast<std::size_t>(read))) < 0) {
      break;
    }
    total += read;
  }
  // The end of the input, whatever its length: the decoder must not wait for more.
  RBClose(*reader);
  RBClose(*compressed);
  chain.unLZMAer.join();
  chain.unArchiver.join();
}

void RunDownloadTest(const char* url) { (void)StreamURLToFile(url, kDownloadTestFile); }

void RunSecondDownloadTest(const char* url) {
  std::printf("[DEBUG] Downloading %s\n", url);
  std::fflush(stdout);
  const bool worked = StreamURLAndExtract(url, kSecondDownloadTestFolder);
  std::printf(worked ? "[DEBUG] Download worked!\n" : "[DEBUG] Download FALED!\n");
  std::fflush(stdout);
}

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void SleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

[[noreturn]] void RunSplashTest() {
  Say("[TestSplash] Initialising splash");
  InitSplash();
  Say("[TestSplash] Configure splash to use kv_logo.png");
  configureSplash(kSplashTestImage);
  Say("[TestSplash] Show");
  ShowSplash();
  Say("[TestSplash] SetProgress -1");
  SetProgress(-1);
  Say("[TestSplash] Sleep");
  SleepOneSecond();
  for (int progress = 0; progress <= 90; progress += 10) {
    std::printf("[TestSplash] SetProgress %d\n", progress);
    std::fflush(stdout);
    SetProgress(progress);
    Say("[TestSplash] Sleep");
    SleepOneSecond();
  }
  Say("[TestSplash] SetProgress 100");
  SetProgress(100);
  ExitWithStatus(1);
}

}  // namespace

bool RunEntryTestOption(int argc, char** argv) {
  if (argc < 3) return false;
  const std::string_view option = argv[1];
  if (option == "--kestrovane-extracttest") {
    RunExtractTest();
  } else if (option == "--kestrovane-downloadtest2") {
    RunSecondDownloadTest(argv[2]);
  } else if (option == "--kestrovane-downloadtest") {
    RunDownloadTest(argv[2]);
  } else {
    return false;
  }
  return true;
}

bool RunWorkerTestOption(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "-TESTSPLASH") return false;
  RunSplashTest();
}
