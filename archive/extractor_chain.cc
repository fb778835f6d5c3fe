// The UnLZMAer and UnArchiver stages, the chain that connects them, and the process's shared
// 1 MiB transfer buffer.
#include "archive/extractor_chain.h"

#include "archive/lzma_stage.h"
#include "archive/unarchiver.h"
#include "stream/records.h"
#include "support/log.h"
#include "support/threads.h"

namespace {

constexpr int kDecodedId = 5;

// Allocated while the program starts, never freed: the worker may still be reading into it
// while another thread ends the process.
std::vector<uint8_t>* const gSharedTransferBuffer =
    new std::vector<uint8_t>(kArchiveReadBufferBytes);

}  // namespace

std::vector<uint8_t>& SharedTransferBuffer() { return *gSharedTransferBuffer; }

void UnLZMAerStage(DecodeRecord& record) {
  Log("[Streamer] [UnLZMAer] Starting...\n");
  int result = DecodeLZMAStream(*record.compressed, *record.decoded, &record.decodeOutcome);
  Log("[Streamer] [UnLZMAer] Done (%d).\n", result);
}

void UnArchiverStage(DecodeRecord& record) {
  Log("[Streamer] [UnArchiver] Starting...\n");
  {
    // Nothing more is read from this chain: release whoever still waits on its buffers, also
    // when the extraction ends this thread instead of returning (a test's exit hook).
    struct CloseBuffers {
      DecodeRecord& record;
      ~CloseBuffers() {
        RBClose(*record.decoded);
        if (!record.decodeToStreamEnd) RBClose(*record.compressed);
      }
    } closeBuffers{record};
    record.archiveResult = ExtractArchive(*record.decoded, record.destination, record.outer);
    // Before the buffers close: the stages they release log their own ends after this one.
    Log("[Streamer] [UnArchiver] Done.\n");
  }
}

ArchiveExtractorHandle StartArchiveExtractor(std::shared_ptr<RingBuffer> input,
                                             const std::string& destination, bool decodeToStreamEnd,
                                             ArchiveExtraction* outer) {
  auto record = std::make_shared<DecodeRecord>();
  record->compressed = std::move(input);
  record->decoded = RBCreate(kDecodedId, kDecodedRingCapacity);
  record->destination = destination;
  record->decodeToStreamEnd = decodeToStreamEnd;
  record->outer = outer;
  ArchiveExtractorHandle handle;
  handle.record = record;
  handle.unLZMAer = StartThreadOrExit("UnLZMAer", [record] { UnLZMAerStage(*record); });
  handle.unArchiver = StartThreadOrExit("UnArchiver", [record] { UnArchiverStage(*record); });
  return handle;
}

void FinishArchiveExtractor(ArchiveExtractorHandle& handle) {
  if (handle.unArchiver.joinable()) handle.unArchiver.join();
  if (handle.record) {
    RBClose(*handle.record->decoded);
    RBClose(*handle.record->compressed);
  }
  if (handle.unLZMAer.joinable()) handle.unLZMAer.join();
}

LZMAOutcome ExtractArchiveFromFile(std::FILE* file, const std::string& destination) {
  std::shared_ptr<RingBuffer> input = StartFileReader(file);
  ArchiveExtractorHandle chain =
      StartArchiveExtractor(input, destination, /*decodeToStreamEnd=*/true);
  chain.unLZMAer.join();
  chain.unArchiver.join();
  // The decoder stops at the end of the compressed stream; release a reader still waiting to
  // hand over bytes that follow it (the UnArchiver left the buffer open).
  RBClose(*input);
  return chain.record->decodeOutcome.load();
}
