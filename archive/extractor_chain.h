// The decoding chain: an UnLZMAer thread decodes a compressed ring buffer into a second one
// that an UnArchiver thread extracts into a folder. Used for nested archives inside a stream,
// for local archives and, with a Downloader in front, for downloads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream/ring_buffer.h"

// Shared by the UnLZMAer and the UnArchiver of one chain; filled before the threads start.
struct DecodeRecord {
  std::shared_ptr<RingBuffer> compressed;  // input of the UnLZMAer
  std::shared_ptr<RingBuffer> decoded;     // UnLZMAer -> UnArchiver
  std::string destination;                 // folder the UnArchiver writes into
};

// Stage bodies, each run on its own thread with its start and end log lines.
void UnLZMAerStage(DecodeRecord& record);
void UnArchiverStage(DecodeRecord& record);

struct ArchiveExtractorHandle {
  std::thread unArchiver;
  std::thread unLZMAer;
  std::shared_ptr<DecodeRecord> record;  // kept alive while the threads run
};

// Starts the UnLZMAer (input -> new ring buffer id 5, 102,400 bytes) and the UnArchiver
// (-> destination) and returns at once; the caller writes into `input` and joins.
ArchiveExtractorHandle StartArchiveExtractor(std::shared_ptr<RingBuffer> input,
                                             const std::string& destination);

// The 1 MiB read buffer of the tail-level entry extraction, allocated once per process.
std::vector<uint8_t>& SharedTransferBuffer();
