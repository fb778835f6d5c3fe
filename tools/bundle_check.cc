// Extraction of a ".p2.l2" file through the system's chain, for `bxbundle extract` and `verify`:
// one pass that extracts and tells whether the compressed stream was whole.
#include "tools/bundle_check.h"

#include <atomic>
#include <cstdio>

#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "stream/records.h"
#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {

namespace {

// The ExtractArchiveFile call in progress, for an exit handler that runs when the chain ends the
// process (on a stage thread, while the caller waits in join): freed only after both joins.
struct ActiveExtraction {
  std::shared_ptr<DecodeRecord> record;
  std::string archivePath;
};
std::atomic<ActiveExtraction*> gActive{nullptr};

std::string StreamProblem(const std::string& archivePath, LZMAOutcome outcome) {
  switch (outcome) {
    case LZMAOutcome::kFailed:
      return archivePath + " is not a compressed archive (it does not decode)";
    case LZMAOutcome::kInputEnded:
      return archivePath + " ends before its compressed stream does";
    case LZMAOutcome::kOutputClosed:
      return archivePath + " holds more data after its archive's end";
    case LZMAOutcome::kRunning:
    case LZMAOutcome::kStreamEnded:
      break;
  }
  return {};
}

}  // namespace

std::string ActiveExtractionStreamProblem() {
  const ActiveExtraction* active = gActive.load();
  if (active == nullptr) return {};
  LZMAOutcome outcome = active->record->decodeOutcome.load();
  // Still decoding: the chain ended for something it read, not for the stream.
  return outcome == LZMAOutcome::kOutputClosed ? std::string()
                                               : StreamProblem(active->archivePath, outcome);
}

bool ExtractArchiveFile(const std::string& archivePath, std::span<const uint8_t> publicKeyDer,
                        const std::string& destination, const std::string& unpack200,
                        std::string* error) {
  SetUnpack200Path(unpack200);
  ClearLoadedPublicKey();
  if (!publicKeyDer.empty()) {
    UseTomMath();
    PublicKey key = LoadPublicKey(publicKeyDer);
    if (!key) return Fail(error, "the public key cannot be imported");
    SetLoadedPublicKey(std::move(key));
  }
  std::FILE* file = std::fopen(archivePath.c_str(), "rbe");
  if (file == nullptr) return Fail(error, SystemError("cannot read " + archivePath));
  // The FileReader thread owns the file from here on.
  std::shared_ptr<RingBuffer> input = StartFileReader(file);
  ArchiveExtractorHandle chain =
      StartArchiveExtractor(input, destination, /*decodeToStreamEnd=*/true);
  gActive.store(new ActiveExtraction{chain.record, archivePath});
  chain.unLZMAer.join();
  chain.unArchiver.join();
  delete gActive.exchange(nullptr);
  // The decoder stops at the end of the compressed stream; release a reader still waiting to
  // hand over bytes that follow it (the UnArchiver left the buffer open).
  RBClose(*input);
  // The chain gives no result of its own: a stream that does not decode to its end simply
  // extracts less.
  std::string problem = StreamProblem(archivePath, chain.record->decodeOutcome.load());
  if (!problem.empty()) return Fail(error, problem);
  return true;
}

}  // namespace bundlekit
