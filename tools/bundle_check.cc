// Extraction of a ".p2.l2" file through the system's chain, for `bxbundle extract` and `verify`.
#include "tools/bundle_check.h"

#include <cstdio>

#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "stream/records.h"
#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {

bool ExtractArchiveFile(const std::string& archivePath, std::span<const uint8_t> publicKeyDer,
                        const std::string& destination, const std::string& unpack200,
                        std::string* error) {
  // The chain gives no result of its own: a stream that does not decode to its end would
  // simply extract less, so it is refused before anything is written.
  if (!CheckCompressedFile(archivePath, error)) return false;
  SetUnpack200Path(unpack200);
  ClearLoadedPublicKey();
  if (!publicKeyDer.empty()) {
    UseTomMath();
    PublicKey key = LoadPublicKey(publicKeyDer);
    if (!key) return Fail(error, "the public key cannot be imported");
    SetLoadedPublicKey(std::move(key));
  }
  std::FILE* file = std::fopen(archivePath.c_str(), "rb");
  if (file == nullptr) return Fail(error, SystemError("cannot read " + archivePath));
  // The FileReader thread owns the file from here on.
  std::shared_ptr<RingBuffer> input = StartFileReader(file);
  ArchiveExtractorHandle chain = StartArchiveExtractor(input, destination);
  chain.unLZMAer.join();
  chain.unArchiver.join();
  // The decoder stops at the end of the compressed stream; release a reader still waiting to
  // hand over bytes that follow it.
  RBClose(*input);
  return true;
}

}  // namespace bundlekit
