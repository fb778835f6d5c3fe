// The decoding chain: an UnLZMAer thread decodes a compressed ring buffer into a second one
// that an UnArchiver thread extracts into a folder. Used for nested archives inside a stream,
// for local archives and, with a Downloader in front, for downloads.
// Threads: a chain is started and joined by one owner (the worker, or the UnArchiver of an outer
// archive for a nested one); its two stage threads share only the ring buffers. The shared
// transfer buffer belongs to the worker's ExtractNextEntry calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/lzma_stage.h"
#include "stream/ring_buffer.h"

struct ArchiveExtraction;

// The decoded ring of every chain: room for a few of the decoder's output chunks, so that it
// rarely waits for the unarchiver.
inline constexpr int kDecodedRingCapacity = 4 * kLZMAChunkBytes;

// Shared by the UnLZMAer and the UnArchiver of one chain; filled before the threads start.
struct DecodeRecord {
  std::shared_ptr<RingBuffer> compressed;  // input of the UnLZMAer
  std::shared_ptr<RingBuffer> decoded;     // UnLZMAer -> UnArchiver
  std::string destination;                 // folder the UnArchiver writes into
  // How the UnLZMAer ended; stored before it closes `decoded`.
  std::atomic<LZMAOutcome> decodeOutcome{LZMAOutcome::kRunning};
  // When set, the UnArchiver leaves `compressed` open when it ends, so that the UnLZMAer still
  // decodes the stream to its end (and decodeOutcome tells whether the stream was whole); the
  // owner closes it after joining the UnLZMAer.
  bool decodeToStreamEnd = false;
  // The extraction of the archive this one is nested in (see ArchiveExtraction), or null.
  ArchiveExtraction* outer = nullptr;
  // ExtractArchive's result, written by the UnArchiver; read only after joining it.
  int archiveResult = -1;
};

// Stage bodies, each run on its own thread with its start and end log lines. Apart from the
// UnLZMAer's outcome the record is read-only for both; the ring buffers are their only
// shared state.
void UnLZMAerStage(DecodeRecord& record);
void UnArchiverStage(DecodeRecord& record);

struct ArchiveExtractorHandle {
  std::thread unArchiver;
  std::thread unLZMAer;
  std::shared_ptr<DecodeRecord> record;  // kept alive while the threads run
};

// Starts the UnLZMAer (input -> new ring buffer id 5, 1 MiB) and the UnArchiver
// (-> destination) and returns at once; the caller writes into `input` and joins.
// When the UnArchiver ends (signature block, end of its stream) it closes both the decoded and
// the compressed buffer itself: a producer still writing into `input` then gets -1 instead of
// waiting for room that never comes, and the UnLZMAer ends too.
// With `decodeToStreamEnd` and `outer`, see DecodeRecord.
ArchiveExtractorHandle StartArchiveExtractor(std::shared_ptr<RingBuffer> input,
                                             const std::string& destination,
                                             bool decodeToStreamEnd = false,
                                             ArchiveExtraction* outer = nullptr);
// Joins the UnArchiver, closes both buffers and joins the UnLZMAer (whichever is still joinable).
void FinishArchiveExtractor(ArchiveExtractorHandle& handle);

// Extracts the compressed archive that begins at the file's position (the file is handed to a
// FileReader thread, which owns it from then on) into the destination, in one pass that
// decodes to the end of the compressed stream and stops there (bytes after it are not read).
// Returns how the decoding ended: kStreamEnded for a whole stream. What the chain cannot
// extract (a failed signature, a write that fails) ends the process, as it always does.
LZMAOutcome ExtractArchiveFromFile(std::FILE* file, const std::string& destination);

// The 1 MiB read buffer of the tail-level entry extraction, allocated once per process.
std::vector<uint8_t>& SharedTransferBuffer();
