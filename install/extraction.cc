// The EXTRACT path of the installation flow. Each component is built in a temporary folder of
// this start's own and renamed to its version folder only once its entries are in it and its
// record is written, so a run that fails part-way leaves a temporary folder, which no later run
// picks and the next start removes.
#include "install/extraction.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "archive/unarchiver.h"
#include "install/decision.h"
#include "install/desktop_install.h"
#include "install/runtime_provisioning.h"
#include "stream/tail_format.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/temp_folders.h"
#include "support/text.h"
#include "support/version_record.h"
#include "ui/splash.h"

namespace {

constexpr char kGUComponent[] = "updater";

// The number given to ExtractTailEntry only goes into its message; what is read is whichever entry
// comes next in the tail. The calls must therefore keep their order, with the chmod after entry 1
// and the splash override after entry 2.
void ExtractGU(ExtractorState& state, const std::string& guTemp) {
  const std::string lzmaPath = PathJoin(guTemp, kLzmaToolName);
  Log("[Extractor] LZMA path is %s\n", lzmaPath.c_str());
  ExtractTailEntry(state, guTemp, kGUComponent, 1, kUpdaterEntryCount);
  Log("[Extractor] Ensuring LZMA is executable.\n");
  // Executable, and writable by nobody but the installer.
  if (chmod(lzmaPath.c_str(), InstallFolderMode()) != 0) {
    Log("[Extractor] ***************************** Error setting LZMA executable!\n");
  }
  ExtractTailEntry(state, guTemp, kGUComponent, 2, kUpdaterEntryCount);
  // Done before ExtractAndRun writes the version record, so the record is made with the overriding
  // image already on disk.
  OverrideSplashImage(state.fields.canOverrideSplash, state.dynamicSplashImage,
                      PathJoin(guTemp, kNativeSplashName));
  for (int i = 3; i <= kUpdaterEntryCount; ++i) {
    ExtractTailEntry(state, guTemp, kGUComponent, i, kUpdaterEntryCount);
  }
  Log("[Extractor] Extracted GU and GU Version\n");
}

// Builds the application the same way as the updater: temporary folder, entries, record, rename.
// An online installer returns before any folder is made.
void ExtractApp(ExtractorState& state, const std::string& appFolder) {
  if (!state.offlineApp()) {
    Log("[Extractor] Online installer - no app to extract\n");
    return;
  }
  Log("[Extractor] Offline installer - app to extract.\n");
  Log("[Extractor] APP folder is %s\n", appFolder.c_str());
  const std::optional<std::string> made = CreateTempFolder(state.masterFolder);
  if (!made) {
    LogImportant("Unable to create App Temp folder\n");
    ExitFailure();
  }
  const std::string& appTemp = *made;
  Log("[Extractor] APP temp is %s\n", appTemp.c_str());
  Log("[Extractor] Extracting App...\n");
  for (int i = 1; i <= kAppEntryCount; ++i) {
    ExtractTailEntry(state, appTemp, "application", i, kAppEntryCount);
  }
  Log("[Extractor] Setting permissions...\n");
  // Modes are set while the folder still has its temporary name, so it appears under its version
  // name with them already in place.
  ChModTreeAddExec(appTemp);
  ChMod777(PathJoin(appTemp, "Brindlex-" + state.fields.appName + "-splash.png"));
  // Last, once the folder is whole: what it must hold from now on.
  (void)WriteVersionRecord(appTemp);
  RenameFolder(appTemp, appFolder);
  Log("[Extractor] Renaming App folder to %s\n", appFolder.c_str());
}

}  // namespace

// Returns only when the entry was extracted whole; otherwise it removes `folder` and ends the
// process, so callers check nothing. Components renamed earlier stay: if an application entry is
// cut short, the updater is already in its version folder.
void ExtractTailEntry(ExtractorState& state, const std::string& folder, const char* component,
                      int number, int count) {
  const NextEntry result = ExtractNextEntry(*state.tail, folder);
  if (result == NextEntry::kWhole) return;
  LogImportant(
      "[Extractor] The installer is incomplete: entry %d of %d of the %s %s. Download "
      "the installer again.\n",
      number, count, component, result == NextEntry::kMissing ? "is missing" : "is cut short");
  // Never renamed into place, so no later start takes it for installed.
  (void)RemoveFolderWhole(folder);
  ExitFailure();
}

// Does nothing unless `allow` is exactly "1". A missing or empty image leaves the file at `path`
// as it was extracted.
void OverrideSplashImage(std::optional<std::string_view> allow,
                         const std::optional<std::vector<uint8_t>>& image,
                         const std::string& path) {
  if (!allow || *allow != "1") return;
  Log("[Extractor] Authorised to override the splash image.\n");
  const int size = image ? static_cast<int>(image->size()) : 0;
  Log("[Extractor] DynamicSplash is %d, size is %d\n", image ? 1 : 0, size);
  if (!image || image->empty()) return;
  Log("[Extractor] Overwriting splash image at %s\n", path.c_str());
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return;
  const std::size_t written = std::fwrite(image->data(), 1, image->size(), file);
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also flushes the buffer, so a full disk may show only here.
  if (std::fclose(file) != 0 || written != image->size()) {
    Log("[Extractor] ***************************** Unable to write the splash image %s\n",
        path.c_str());
  }
  ChMod777(path);
}

// Does not return: it ends in a failure exit or in LaunchGUAndEnd. The updater goes into place
// first because the splash image and the cacerts path lie in its folder. `hadLatestGU` only
// chooses the first log line.
void ExtractAndRun(ExtractorState& state, bool hadLatestGU) {
  Log(hadLatestGU ? "[Extractor] Note: Latest GU version does exist\n"
                  : "[Extractor] Note: No latest GU version exists\n");
  // Rows 1 to 3 of the decision table choose extraction without looking at hasGU, so a launcher
  // that carries no GU can get here, for example when no runtime is installed.
  if (!state.hasGU()) {
    Log("[Extractor] Unable to run (we are just a launcher)\n");
    ExitFailure();
  }
  const TailFields& f = state.fields;
  (void)MakeFolder(state.masterFolder);
  const std::string guFolder = MakeVersionFolderPath(state.masterFolder, "Brindlex", f.guVersion);
  const std::string appFolder = MakeVersionFolderPath(state.masterFolder, f.appName, f.appVersion);
  Log("[Extractor] GU folder is %s\n", guFolder.c_str());
  // A fresh name of this process's own, made here or not at all: never an earlier folder or a
  // link that stands at a name another start could foresee.
  const std::optional<std::string> made = CreateTempFolder(state.masterFolder);
  if (!made) {
    Log("[Extractor] Unable to create GU Temp folder - assuming elevation required\n");
    Log("[Extractor] Performing elevated setup and launch\n");
    ExitFailure();
  }
  const std::string& guTemp = *made;
  Log("[Extractor] GU temp is %s\n", guTemp.c_str());
  state.guLocation = guTemp;
  ExtractGU(state, guTemp);
  (void)WriteVersionRecord(guTemp);

  Log("[Extractor] Renaming GU folder to %s\n", guFolder.c_str());
  RenameFolder(guTemp, guFolder);
  ChMod777(guFolder);
  Log("[Extractor] Recreating GU location\n");
  // The temporary path is gone once the rename has succeeded, so the location has to follow the
  // folder to its new name.
  state.guLocation = guFolder;
  Log("[Extractor] LZMA path is %s\n", PathJoin(guFolder, kLzmaToolName).c_str());
  state.cacertsOverridePath = PathJoin(guFolder, "cacerts");
  Log("[Extractor] CACerts override path is %s\n", state.cacertsOverridePath.c_str());

  const std::string splashPath = PathJoin(guFolder, kNativeSplashName);
  Log("[Extractor] Native Splash PNG path is %s\n", splashPath.c_str());
  Log("[Extractor] Configuring splash\n");
  configureSplash(splashPath);
  Log("[Extractor] Showing splash\n");
  if (!state.hidden()) ShowSplash();
  SetProgress(-1);

  Log("[Extractor] Setting up a JRE\n");
  ProvideRuntime(state);

  ExtractApp(state, appFolder);

  // Picked from disk again instead of taking guFolder, so the launch gets a folder that passes the
  // updater checks. It can be a newer one than was just extracted: with a tail GU 5, an installed
  // GU 6 and no runtime, row 1 extracts 5 and the pick gives 6.
  const std::optional<std::string> latestGU = PickUpdaterFolder(state.masterFolder);
  if (!latestGU) {
    LogImportant("No latest App version even after download!\n");
    ExitFailure();
  }
  // Must come before LaunchGUAndEnd, which gives up the install lock that PlaceOnDesktop requires.
  // Passing true replaces a bundle that is already kept, unless the wrapper is running from that
  // very bundle, and registers it again.
  PlaceOnDesktop(state, /*installedSomething=*/true);
  CleanupSplash();
  Log("[Extractor] Will now run latest GU %s\n", latestGU->c_str());
  // Closed only here because ExtractApp still reads its entries from the tail after the updater is
  // in place.
  RBClose(*state.tail);
  LaunchGUAndEnd(state, *latestGU);
}
