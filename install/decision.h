// The install decision: what is installed in the master folder (the latest GU, the latest JRE
// and whether it can run, the installed application) against what the tail carries, decided by
// one table into RUN (launch what is installed) or EXTRACT; and the RUN path. Worker thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/extractor_state.h"

enum class InstallOutcome { kRun, kExtract };

struct InstallFacts {
  std::optional<std::string> latestGU;   // folder name
  std::optional<std::string> latestJRE;  // folder name
  bool jreUsable = false;                // only read when there is a latest JRE
  bool hasGU = false;                    // the tail carries a GU
  int64_t guVersion = 0;                 // the tail's, read with atol rules
  bool offlineApp = false;               // the tail carries the application
  int64_t appVersion = 0;
  // The installed application's version, or nullopt when none is installed. Asked only by the
  // rows that need it (it searches the master folder and logs).
  std::function<std::optional<int64_t>()> installedAppVersion;
};

struct InstallDecision {
  InstallOutcome outcome = InstallOutcome::kExtract;
  int row = 0;                        // 1 to 9, the row of the table that decided
  std::vector<std::string> logLines;  // in the order they are logged
};

// The nine-row table, tried in order.
[[nodiscard]] InstallDecision DecideInstall(const InstallFacts& facts);

// A usable runtime folder: bin/java, and lib/rt.jar, jre/lib/rt.jar or (from Java 9 on, which
// has no rt.jar) lib/modules.
[[nodiscard]] bool IsUsableJRE(const std::string& jreFolder);

// The install section, from the decision to the launch: one start at a time per master folder.
// Enter narrows the creation mask so that nothing made is writable by other users (for the rest
// of the process), takes the master folder's install lock (waiting for another start) and
// removes the temporary folders that no running start holds. Leave gives up the lock and the
// holds on temporary folders; it comes right before the launch, so the Java side runs unlocked.
void EnterInstallSection(ExtractorState& state);
void LeaveInstallSection(ExtractorState& state);

// Discovery and decision, with their log lines; fills the facts from the master folder.
[[nodiscard]] InstallDecision DiscoverAndDecide(const ExtractorState& state,
                                                std::optional<std::string>& latestGU);

// Launches the installed GU (unless prepare-only) and ends the process (LaunchGUAndEnd).
[[noreturn]] void RunInstalled(ExtractorState& state, const std::string& latestGU);

// The last step of both paths: leaves the install section, launches the GU of the version
// folder `guFolder` (unless prepare-only, which ends with 0) and ends the process with the
// launch's status: 0 once the Java side runs (or, in-process, ran) well, 1 when nothing could be
// launched or an in-process main ended by an uncaught exception.
[[noreturn]] void LaunchGUAndEnd(ExtractorState& state, const std::string& guFolder);
