// Provisioning of the private Java runtime on the EXTRACT path: from the tail (an offline
// installer), copied from the system after the compatibility test, or downloaded from the update
// site; then moved to its bundle name and prepared. Worker thread only; sets the process-wide
// unpack200 path before each extraction that may need it.
#pragma once
#include <cstdio>
#include <string>

#include "install/extractor_state.h"
#include "jre/jre_search.h"
#include "support/update_site.h"

enum class VersionFileStatus { kRead, kTooLong };

// Reads the version from the start of an open version file up to the first line feed, carriage
// return or space (or the end), logging each character; nullptr reads as empty. kTooLong after
// the 51st character (kMaxVersionTextLength + 1), with its log line.
[[nodiscard]] VersionFileStatus ReadVersionFile(std::FILE* file, std::string& version);

// A runtime built in its temporary folder, before it is moved to its bundle name.
struct RuntimeInPlace {
  std::string tempFolder;
  std::string version;
};

// The three sources; each ends the process with status 1 when it fails.
RuntimeInPlace ExtractOfflineRuntime(ExtractorState& state);  // the tail's runtime entry
// A system runtime copied after the compatibility test, else a download. secondLocation is the
// runtime search's second candidate (for tests; see jre/jre_search.h).
RuntimeInPlace SetUpOnlineRuntime(ExtractorState& state,
                                  std::string_view secondLocation = kSystemDefaultRuntime);
void DownloadRuntime(ExtractorState& state, RuntimeInPlace& runtime);
// Moves the runtime to its bundle name, prepares the bundle, installs the GU's certificate store
// and sets the unpack200 path on the bundle.
void FinishRuntime(const ExtractorState& state, const RuntimeInPlace& runtime);

// Leaves a prepared runtime bundle in the master folder, or ends the process with status 1.
void ProvideRuntime(ExtractorState& state);
