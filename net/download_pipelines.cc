// The Downloader and FileSaver stages and the two download pipelines. Threads: the caller (the
// worker) starts and joins the stage threads; the stages share only their ring buffers.
#include "net/download_pipelines.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "archive/extractor_chain.h"
#include "net/downloader.h"
#include "support/log.h"

namespace {

// False (with a log line) when the system cannot start another thread.
template <class Record>
bool StartStage(std::thread& thread, void (*body)(Record&), Record& record) {
  try {
    thread = std::thread(body, std::ref(record));
    return true;
  } catch (const std::system_error& error) {
    Log("[Streamer] ***** Unable to start a stage thread: %s\n", error.what());
    return false;
  }
}

void JoinIfStarted(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

}  // namespace

void DownloaderStage(DownloaderStageRecord& record) {
  Log("[Streamer] [Downloader] Starting...\n");
  record.result = DownloadURL(record.url, *record.output, record.limits);
  Log("[Streamer] [Downloader] Done (%d).\n", record.result);
}

void FileSaverStage(FileSaverRecord& record) {
  Log("[Streamer] [FileSaver] Starting...\n");
  std::array<uint8_t, kFileSaverChunkBytes> chunk;
  bool written = record.file != nullptr;
  for (;;) {
    int count = RBRead(*record.input, chunk);
    if (count <= 0) break;
    if (written && std::fwrite(chunk.data(), 1, static_cast<size_t>(count), record.file.get()) !=
                       static_cast<size_t>(count)) {
      Log("[Streamer] [FileSaver] ***** Unable to write the file; dropping the rest.\n");
      written = false;
    }
  }
  if (!CloseFile(record.file) && written) {
    Log("[Streamer] [FileSaver] ***** Unable to write the file; dropping the rest.\n");
    written = false;
  }
  record.result = written ? 0 : -1;
  Log("[Streamer] [FileSaver] Done.\n");
}

namespace {

bool SaveURL(const std::string& url, const std::string& path, const DownloadLimits& limits) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, kDownloadRingCapacity);
  Log("[Streamer] Downloading from %s into %s\n", url.c_str(), path.c_str());
  DownloaderStageRecord download{.url = url, .output = buffer, .limits = limits};
  // "wb" (create or truncate), close-on-exec so that no child started meanwhile inherits it.
  FileSaverRecord saver{UniqueFile(std::fopen(path.c_str(), "wbe")), buffer};
  if (!saver.file) {
    Log("[Streamer] [FileSaver] ***** Unable to open %s for writing.\n", path.c_str());
  }
  std::thread downloaderThread;
  std::thread saverThread;
  bool started = StartStage(downloaderThread, DownloaderStage, download) &&
                 StartStage(saverThread, FileSaverStage, saver);
  if (!started) RBClose(*buffer);  // lets whichever stage runs finish
  JoinIfStarted(downloaderThread);
  JoinIfStarted(saverThread);
  return started && download.result == 0 && saver.result == 0;
}

}  // namespace

bool StreamURLToFile(const std::string& url, const std::string& path) {
  return SaveURL(url, path, DownloadLimits{});
}

bool StreamURLToWholeFile(const std::string& url, const std::string& path, int64_t maxBytes) {
  const std::string partial = path + ".part";
  DownloadLimits limits;
  limits.maxBytes = maxBytes;
  if (SaveURL(url, partial, limits) && std::rename(partial.c_str(), path.c_str()) == 0) return true;
  // Whatever stands at either name is not this download's whole file.
  std::remove(partial.c_str());
  std::remove(path.c_str());
  return false;
}

bool StreamURLAndExtract(const std::string& url, const std::string& destination) {
  // The same rings as every other decoding chain's, so a download extracts as fast as a file.
  std::shared_ptr<RingBuffer> compressed = RBCreate(1, kArchiveDownloadRingCapacity);
  std::shared_ptr<RingBuffer> decoded = RBCreate(2, kDecodedRingCapacity);
  DownloaderStageRecord download{.url = url, .output = compressed};
  DecodeRecord decode{compressed, decoded, destination};
  std::thread downloaderThread;
  std::thread unLZMAerThread;
  std::thread unArchiverThread;
  bool started = StartStage(downloaderThread, DownloaderStage, download) &&
                 StartStage(unLZMAerThread, UnLZMAerStage, decode) &&
                 StartStage(unArchiverThread, UnArchiverStage, decode);
  if (!started) {
    RBClose(*compressed);
    RBClose(*decoded);
  }
  // The UnArchiver ends at the signature block or at the end of its stream.
  JoinIfStarted(unArchiverThread);
  // Nothing more is read: the Downloader stops its transfer (the archive has ended, whatever
  // the server still sends), and an UnLZMAer waiting for input ends.
  RBClose(*compressed);
  RBClose(*decoded);
  JoinIfStarted(downloaderThread);
  JoinIfStarted(unLZMAerThread);
  return started && download.result == 0 && decode.decodeOutcome != LZMAOutcome::kFailed;
}
