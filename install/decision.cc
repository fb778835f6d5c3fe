// Install decision and the RUN path. The table is a pure function of the facts so that every row
// is tested on its own; the discovery that gathers the facts logs as it searches.
#include "install/decision.h"

#include <sys/stat.h>

#include <cstdlib>

#include "install/desktop_install.h"
#include "launch/launch_app.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/temp_folders.h"
#include "support/text.h"
#include "ui/splash.h"
#include "ui/url_events.h"

namespace {

constexpr const char* kNoLatest =
    "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n";
constexpr const char* kNoLatestJRE = "[Extractor] Note: No latest JRE version exists\n";
constexpr const char* kLatestJREExists = "[Extractor] Note: Latest JRE version does exist\n";
constexpr const char* kJustRun =
    "[Extractor] Latest GUversion is newer or same as our version so will just run\n";

std::string Format(const char* format, const std::string& text) {
  std::string line(format);
  line.replace(line.find("%s"), 2, text);
  return line;
}

}  // namespace

InstallDecision DecideInstall(const InstallFacts& facts) {
  InstallDecision d;
  auto decide = [&d](int row, InstallOutcome outcome) {
    d.row = row;
    d.outcome = outcome;
    return d;
  };
  auto& lines = d.logLines;
  if (!facts.latestJRE) {
    lines = {kNoLatest, kNoLatestJRE};
    return decide(1, InstallOutcome::kExtract);
  }
  if (!facts.jreUsable) {
    lines = {"[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n",
             kNoLatest, kNoLatestJRE};
    return decide(2, InstallOutcome::kExtract);
  }
  if (!facts.latestGU) {
    lines = {kNoLatest, kLatestJREExists};
    return decide(3, InstallOutcome::kExtract);
  }
  lines = {Format("[Extractor] Latest GU version exists: %s\n", *facts.latestGU),
           Format("[Extractor] Existing JRE exists: %s\n", *facts.latestJRE)};
  if (!facts.hasGU) {
    lines.push_back(kJustRun);
    return decide(4, InstallOutcome::kRun);
  }
  if (facts.guVersion > FolderVersion(*facts.latestGU)) {
    lines.push_back(
        "[Extractor] Our GU version is newer than existing latest version so will extract and "
        "run\n");
    lines.push_back(kLatestJREExists);
    return decide(5, InstallOutcome::kExtract);
  }
  lines.push_back(kJustRun);
  if (!facts.offlineApp) return decide(6, InstallOutcome::kRun);
  const std::optional<int64_t> installed =
      facts.installedAppVersion ? facts.installedAppVersion() : std::nullopt;
  if (!installed) {
    lines.push_back("[Extractor] No app version found and we are offline so will extract\n");
    lines.push_back(kLatestJREExists);
    return decide(7, InstallOutcome::kExtract);
  }
  if (*installed < facts.appVersion) {
    lines.push_back(
        "[Extractor] Our App version is newer than existing latest version so will extract and "
        "run\n");
    lines.push_back(kLatestJREExists);
    return decide(8, InstallOutcome::kExtract);
  }
  lines.push_back(
      "[Extractor] Latest App version is newer or same as our version so will just run\n");
  return decide(9, InstallOutcome::kRun);
}

bool IsUsableJRE(const std::string& jreFolder) {
  if (!FileExists(PathJoin(jreFolder, "bin", "java"))) return false;
  return FileExists(PathJoin(jreFolder, "lib", "rt.jar")) ||
         FileExists(PathJoin(jreFolder, "jre", "lib", "rt.jar")) ||
         FileExists(PathJoin(jreFolder, "lib", "modules"));
}

InstallDecision DiscoverAndDecide(const ExtractorState& state,
                                  std::optional<std::string>& latestGU) {
  const TailFields& f = state.fields;
  if (state.hasGU()) {
    Log("[Extractor] VedezazIruvide version is %s\n", f.guVersion.c_str());
  } else {
    Log("[Extractor] No VedezazIruvide embedded, we are just a launcher\n");
  }
  if (state.offlineApp()) {
    Log("[Extractor] OFFLINE wrapper: App version is %s\n", f.appVersion.c_str());
  } else {
    Log("[Extractor] ONLINE wrapper: No App embedded, GU will download and run\n");
  }
  Log("[Extractor] Checking for a latest valid GU\n");
  InstallFacts facts;
  // Updater folders that cannot run (no launch file, or not whole) are passed over, so a broken
  // one is installed again rather than picked.
  facts.latestGU = PickUpdaterFolder(state.masterFolder);
  facts.latestJRE = PickFolder(state.masterFolder, state.jreName);
  if (facts.latestJRE) {
    const std::string jre = PathJoin(state.masterFolder, *facts.latestJRE);
    // The launch takes the latest runtime whatever it holds: a damaged one is not passed over
    // but installed again.
    facts.jreUsable = IsUsableJRE(jre) && IsWholeVersionFolder(jre);
  }
  facts.hasGU = state.hasGU();
  facts.guVersion = std::atol(f.guVersion.c_str());
  facts.offlineApp = state.offlineApp();
  facts.appVersion = std::atol(f.appVersion.c_str());
  facts.installedAppVersion = [&state]() -> std::optional<int64_t> {
    const std::optional<std::string> app =
        PickFolder(state.masterFolder, state.fields.appName, [&state](const std::string& name) {
          return IsWholeVersionFolder(PathJoin(state.masterFolder, name));
        });
    if (!app) return std::nullopt;
    return FolderVersion(*app);
  };
  InstallDecision decision = DecideInstall(facts);
  for (const std::string& line : decision.logLines) Log("%s", line.c_str());
  latestGU = facts.latestGU;
  return decision;
}

void EnterInstallSection(ExtractorState& state) {
  // Kept to the end of the process: the launch writes the launch properties file into the
  // updater's folder too, and the Java side installs into the same master folder.
  umask(umask(0) | 022);
  state.installLock = InstallLock::Acquire(state.masterFolder);
  if (!state.installLock.held()) return;
  // An installation made while installs for all users were writable by all is mended first.
  (void)RemoveOthersWriteAccess(state.masterFolder);
  (void)RemoveUnheldTempFolders(state.masterFolder);
}

void LeaveInstallSection(ExtractorState& state) {
  ReleaseTempFolders();
  state.installLock.Release();
}

void RunInstalled(ExtractorState& state, const std::string& latestGU) {
  Log("[Extractor] Running without extraction now\n");
  CleanupSplash();
  RBClose(*state.tail);
  // The kept bundle is made under the install lock, like every other folder of the master folder.
  PlaceOnDesktop(state, /*installedSomething=*/false);
  LaunchGUAndEnd(state, latestGU);
}

void LaunchGUAndEnd(ExtractorState& state, const std::string& guFolder) {
  LeaveInstallSection(state);
  if (state.prepareOnly) ExitWithStatus(0);
  const int status =
      LaunchApp(state.masterFolder, state.properties, state.appArgs, guFolder,
                state.launchStaticUpdateURL, state.launchDynamicUpdateURL, state.jreName,
                kLaunchClassApp, state.absoluteWrapperPath, LatestURLRequest);
  if (status != 0) Log("[Extractor] The launch ended with status %d\n", status);
  ExitWithStatus(status);
}
