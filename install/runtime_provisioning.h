// Provisioning of the private Java runtime on the EXTRACT path: from the tail (an offline
// installer), copied from the system after the compatibility test, or downloaded from the update
// site; then moved to its bundle name and prepared. Worker thread only; sets the process-wide
// unpack200 path before each extraction that may need it.
#pragma once
#include <cstdio>
#include <string>

#include "install/extractor_state.h"

inline constexpr std::size_t kMaxRuntimeVersionLength = 50;

enum class VersionFileStatus { kRead, kTooLong };

// Reads the version from the start of an open version file up to the first line feed, carriage
// return or space (or the end), logging each character; nullptr reads as empty. kTooLong after
// the 51st character, with its log line.
[[nodiscard]] VersionFileStatus ReadVersionFile(std::FILE* file, std::string& version);

// Leaves a prepared runtime bundle in the master folder, or ends the process with status 1.
void ProvideRuntime(ExtractorState& state);
