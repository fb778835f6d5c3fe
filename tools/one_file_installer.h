// bundlekit's one-file installer: a copy of the self-extracting program (selfextract/) with an
// installer bundle appended as a compressed archive stream whose entries lie under the bundle's
// folder name, and the trailer of stream/payload_trailer.h. The file a user downloads, makes
// executable and starts. Written beside the target and renamed into place (mode 0755), so it
// appears whole or not at all. Caller's thread only.
#pragma once
#include <cstdint>
#include <string>

#include "tools/bundle_writer.h"

namespace bundlekit {

// `bundleFolder` (an installer bundle, e.g. ".../Demo.app") into `outFile`, which must not exist.
[[nodiscard]] bool WriteOneFileInstaller(const std::string& bundleFolder,
                                         const std::string& selfExtractor,
                                         const std::string& outFile, uint32_t preset,
                                         std::string* error = nullptr);

}  // namespace bundlekit
