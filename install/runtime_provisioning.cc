// The three runtime sources and the finalising steps. Every source builds the runtime in a
// temporary folder (BrindlexTemp-...), which no version search picks, and only the finalising
// steps move it to its bundle name; so a failed download or extraction never leaves a runtime
// folder that a later run would take for installed.
#include "install/runtime_provisioning.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "install/extraction.h"
#include "jre/jre_bundle.h"
#include "jre/jre_search.h"
#include "net/download_pipelines.h"
#include "net/update_urls.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/spawner.h"
#include "support/temp_folders.h"
#include "support/text.h"
#include "support/version_record.h"
#include "ui/splash.h"
#include "ui/url_events.h"

namespace {

// The runtime bundle's path without ".plugin" (appended when the runtime is moved there).
std::string RuntimeBundleBase(const ExtractorState& state, const std::string& version) {
  return MakeVersionFolderPath(state.masterFolder, state.jreName, version);
}

void SetUnpack200(std::string path) {
  SetUnpack200Path(std::move(path));
  Log("[Extractor] UP200 path is %s\n", Unpack200Path().c_str());
}

// The tool the runtime archive about to be extracted into `folder` brings, for its own pack200
// entries: the extraction starts it only once the archive has verified.
void SetUnpack200OfArchiveInto(const std::string& folder) {
  SetUnpack200(BundleUnpack200Path(folder));
}

// Regenerates the class-data sharing archive of a freshly extracted runtime; the archive is
// only a start-up speed-up, so the result is not used.
void RegenerateSharedArchive(const std::string& runtimeFolder) {
  const std::string java = LocateBundleJava(runtimeFolder);
  Spawner spawner = CreateSpawner();
  SetSpawnerExe(spawner, java);
  AppendSpawnerArg(spawner, "-Xshare:dump");
  (void)runSpawnerAndWait(spawner);
  FreeSpawner(spawner);
}

std::string MakeRuntimeTempFolder(const ExtractorState& state) {
  std::optional<std::string> folder = CreateTempFolder(state.masterFolder);
  if (!folder) ExitFailure();  // logged; nothing to extract into
  return std::move(*folder);
}

}  // namespace

RuntimeInPlace ExtractOfflineRuntime(ExtractorState& state) {
  LogStageStart("Extracting Offline JRE");
  Log("[Extractor] We want to query the JRE version to enable proxy detection.\n");
  FetchVersionFile(state.guLocation, state.chosenUpdateURL, state.jreName);
  RuntimeInPlace runtime{MakeRuntimeTempFolder(state), state.fields.jreVersion};
  Log("[Extractor] Offline installer - no need to download JRE, will extract\n");
  SetUnpack200OfArchiveInto(runtime.tempFolder);
  Log("[Extractor] Extracting JRE archive...\n");
  ExtractTailEntry(state, runtime.tempFolder, "Java runtime", 1, kRuntimeEntryCount);
  Log("[Extractor] Extracted JRE %s\n", state.jreName.c_str());
  Log("[Extractor] Regenerating jsa...\n");
  RegenerateSharedArchive(runtime.tempFolder);
  LogStageEnd("Extracting Offline JRE");
  return runtime;
}

void DownloadRuntime(ExtractorState& state, RuntimeInPlace& runtime) {
  Log("[JREDownload] Failed to pick up any existing system JRE, will download\n");
  // A runtime from the network is code that runs as the user: without the tail's key nothing
  // could tell it from whatever the network put in its place. (The bundle's own archives of an
  // unsigned installer come with the wrapper itself.)
  if (!LoadedPublicKey()) {
    LogImportant(
        "[JREDownload] This installer is unsigned (its tail has no public key): an "
        "unsigned installer cannot download a runtime\n");
    ExitFailure();
  }
  const std::string versionPath = PathJoin(state.guLocation, VersionFileName(state.jreName));
  // From the chosen URL as it stands, not through FetchVersionFile, which skips the sentinel:
  // an empty or sentinel update URL gives a URL whose download fails below.
  const std::string versionURL =
      VersionFileURL(state.chosenUpdateURL, state.jreName, CurrentTimeMillis());
  if (!state.hidden()) ShowSplash();
  Log("[JREDownload] Fetching JRE Version from %s\n", versionURL.c_str());
  Log("[JREDownload] Saving into %s\n", versionPath.c_str());
  if (!DownloadVersionFile(versionURL, versionPath)) {
    if (!state.hidden()) CleanupSplash();
    LogImportant("[JREDownload] Failed to download JRE version file\n");
    ExitFailure();
  }
  SetProgress(-1);
  Log("[JREDownload] JRE version downloaded OK [%s]\n", versionPath.c_str());

  std::FILE* file = std::fopen(versionPath.c_str(), "rbe");
  if (!file) {
    Log("[JREDownload] ************************** Unable to open version file! [%d]\n", errno);
  }
  std::string version;
  const VersionFileStatus status = ReadVersionFile(file, version);
  if (file) std::fclose(file);
  if (status == VersionFileStatus::kTooLong) ExitFailure();
  Log("[JREDownload] JRE Version is %s\n", version.c_str());
  RefuseSlashInFolderName("[JREDownload]", "the JRE version", version);

  runtime.tempFolder = MakeRuntimeTempFolder(state);
  const std::string archiveURL = RuntimeArchiveURL(state.chosenUpdateURL, state.jreName, version);
  SetUnpack200OfArchiveInto(runtime.tempFolder);
  if (!state.hidden()) ShowSplash();
  Log("[JREDownload] Extracting JRE archive to %s\n", runtime.tempFolder.c_str());
  if (!StreamURLAndExtract(archiveURL, runtime.tempFolder)) {
    Log("[JREDownload] Failed to download and extract JRE archive.\n");
    ExitFailure();
  }
  Log("[JREDownload] Regenerating jsa...\n");
  RegenerateSharedArchive(runtime.tempFolder);
  Log("[JREDownload] Downloaded JRE is now ready.\n");
  runtime.version = std::move(version);
}

RuntimeInPlace SetUpOnlineRuntime(ExtractorState& state, std::string_view secondLocation) {
  LogStageStart("Setting up online JRE");
  RuntimeInPlace runtime;
  Log("[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n");
  const TailFields& f = state.fields;
  JRESearch(runtime.version, state.autotest, f.requiredJavaVersion, state.masterFolder,
            runtime.tempFolder, state.properties, state.appArgs, state.launchStaticUpdateURL,
            state.launchDynamicUpdateURL, state.absoluteWrapperPath, LatestURLRequest,
            secondLocation);
  if (!runtime.version.empty()) {
    Log("[Extractor] We are copying the JRE. We want to query the JRE version to enable proxy "
        "detection.\n");
    FetchVersionFile(state.guLocation, state.chosenUpdateURL, state.jreName);
  } else {
    DownloadRuntime(state, runtime);
  }
  if (runtime.version.empty()) {
    LogImportant("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
    ExitFailure();
  }
  Log("[JREDownload] Finalising setup of new JRE %s\n", runtime.version.c_str());
  LogStageEnd("Setting up online JRE");
  return runtime;
}

void FinishRuntime(const ExtractorState& state, const RuntimeInPlace& runtime) {
  const std::string plainPath = RuntimeBundleBase(state, runtime.version);
  const std::string bundlePath = plainPath + ".plugin";
  // A runtime of the same name and version installed before (an update that ships the same
  // runtime again): its plain folder would stay and keep the old files, since the bundle
  // preparation cannot move the new ones onto them, leaving a bundle and a folder of two
  // different installs. Remove it first; until the preparation has made it again, no runtime
  // is found and the next run installs one.
  if (FileExists(plainPath)) {
    Log("[Extractor] Removing the runtime folder of an earlier install of this version: %s\n",
        plainPath.c_str());
    // Moved out of its name first: a folder half removed would still pass for a runtime.
    if (RemoveFolderWhole(plainPath) != 0) {
      Log("[Extractor] ***************************** Unable to remove %s [%d]\n", plainPath.c_str(),
          errno);
    }
  }
  RenameFolder(runtime.tempFolder, bundlePath);
  Log("[Extractor] Renamed JRE folder to %s\n", bundlePath.c_str());
  // The certificate store, the bin folder's mode and, last, the record are put on the runtime's
  // files before they take the plain folder's name: a runtime that can be found is whole.
  const std::string plainFolder = PrepareJREBundle(bundlePath, [&state](const std::string& files) {
    Log("[Extractor] JRE setup. Overriding cacerts.\n");
    OverrideCACerts(state.cacertsOverridePath, files);
    Log("[Extractor] Ensuring JRE bin is writable.\n");
    // The install mode: writable by nobody but the installer.
    const std::string bin = PathJoin(files, "bin");
    if (chmod(bin.c_str(), InstallFolderMode()) != 0) {
      LogImportant("Error setting bin dir to writeable!\n");
    }
    (void)WriteVersionRecord(files);
  });
  SetUnpack200(LocateBundleUnpack200(bundlePath));
}

VersionFileStatus ReadVersionFile(std::FILE* file, std::string& version) {
  version.clear();
  Log("[JREDownload] Extracting version: ");
  for (int c; file && (c = std::fgetc(file)) != EOF;) {
    Log("%c", c);
    if (kVersionTextEnds.find(static_cast<char>(c)) != std::string_view::npos) {
      Log("\n[JREDownload] Spaces in version file, assuming EOF\n");
      break;
    }
    version += static_cast<char>(c);
    if (version.size() > kMaxVersionTextLength) {
      Log("\n[JREDownload] Version invalid (too long)\n");
      return VersionFileStatus::kTooLong;
    }
  }
  Log("\n");
  return VersionFileStatus::kRead;
}

void ProvideRuntime(ExtractorState& state) {
  const RuntimeInPlace runtime =
      state.fields.jreVersion.empty() ? SetUpOnlineRuntime(state) : ExtractOfflineRuntime(state);
  FinishRuntime(state, runtime);
}
