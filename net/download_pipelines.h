// The download pipelines: a Downloader stage thread feeds a ring buffer that a FileSaver thread
// writes into a file (StreamURLToFile), or that the decoding chain of archive/extractor_chain.h
// decodes, extracts and verifies into a folder (StreamURLAndExtract). Each call owns its ring
// buffers, records and threads and joins every thread before it returns; the ring buffers are
// the only buffers between the network and the disk, so memory stays bounded whatever the size.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "net/downloader.h"
#include "platform/handles.h"
#include "stream/ring_buffer.h"

inline constexpr int kDownloadRingCapacity = 102400;
// An archive download's ring: room for the transfer to run ahead of the decoder, whose threads
// decode several blocks at once only with the input ahead of them.
inline constexpr int kArchiveDownloadRingCapacity = 1 << 20;
// The FileSaver's read size. Reads of 1000 bytes cost a lock round trip (and often a wake-up of
// the downloader) per 1000 bytes, which held large downloads well below curl's own throughput.
inline constexpr int kFileSaverChunkBytes = 65536;

// Filled before the stage thread starts; `result` is read only after it has been joined.
struct DownloaderStageRecord {
  std::string url;
  std::shared_ptr<RingBuffer> output;
  DownloadLimits limits{};
  int result = 0;  // DownloadURL's result: 0 success, -1 failure
};

struct FileSaverRecord {
  UniqueFile file;  // the stage closes it; null when it could not be opened
  std::shared_ptr<RingBuffer> input;
  int result = 0;  // 0 once everything read was written and the file closed, else -1
};

// Stage bodies, each run on its own thread with its start and end log lines.
void DownloaderStage(DownloaderStageRecord& record);
// Drains the input until it is closed, also when there is no file or writing failed, so that
// the producer is never left waiting for room.
void FileSaverStage(FileSaverRecord& record);

// Downloads the URL into the file (created or truncated). True when the download succeeded and
// every byte reached the file; a failed download leaves what arrived before the failure.
[[nodiscard]] bool StreamURLToFile(const std::string& url, const std::string& path);
// A small file (a version file) of at most maxBytes, which appears whole or not at all: it is
// downloaded beside the path (path + ".part") and renamed there when every byte arrived. A
// download that fails or goes past the limit leaves nothing at the path (also no file that stood
// there before) and no partial file.
[[nodiscard]] bool StreamURLToWholeFile(const std::string& url, const std::string& path,
                                        int64_t maxBytes);
// Downloads, decodes, extracts and verifies the archive at the URL into the folder while it
// streams; the download stops where the archive ends (its signature block), whatever the server
// sends after it. True when the download succeeded and the stream decoded. A failed signature
// check ends the process.
[[nodiscard]] bool StreamURLAndExtract(const std::string& url, const std::string& destination);
