// The EXTRACT path: the GU's five tail entries into a temporary folder renamed to its version
// folder, the native splash, the Java runtime (runtime_provisioning.h), the application's two
// entries, and the launch of the latest GU. Worker thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/extractor_state.h"

// Writes the dynamic splash image over the file at `path` when the tail allows it ("1" exactly)
// and there is a non-empty image.
void OverrideSplashImage(std::optional<std::string_view> allow,
                         const std::optional<std::vector<uint8_t>>& image, const std::string& path);

// Entry `number` of the `count` entries of a component (e.g. "updater") from the tail into
// `folder`. An entry that the tail promises but does not deliver whole (a partial download or a
// truncated copy of the installer) ends the run with status 1 and a line that says so; the
// component's temporary folder goes with it and is never renamed into its version folder.
void ExtractTailEntry(ExtractorState& state, const std::string& folder, const char* component,
                      int number, int count);

// Extracts, launches (unless prepare-only) and ends the process: status 0, or 1 on a failure.
[[noreturn]] void ExtractAndRun(ExtractorState& state, bool hadLatestGU);
