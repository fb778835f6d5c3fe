// bundlekit's assembly of whole installers: an `App.app` bundle around a built `wrapper` (the
// tail with every top-level entry in the order the installation flow reads it, the params file,
// Info.plist), and the update-site folder from which an online installer downloads its runtime.
// Both are written into a scratch folder beside the target and renamed into place, so the target
// appears whole or not at all. Caller's thread only; no state between calls.
//
// Top-level entries of the tail, in order:
//   1 "lzma64"            the updater folder's file of that name (plain entry)
//   2 "nativesplash.png"  the updater folder's native splash image (plain entry)
//   3 "gu-1.p2.l2"        nested: "BrindlexLaunch" and every other file directly in the updater
//                         folder (its small top-level files)
//   4 "gu-2.p2.l2"        nested: every ".jar" file in the updater folder's sub-folders
//   5 "gu-3.p2.l2"        nested: everything else in the sub-folders
//   6 "jre.p2.l2"         nested, only with a runtime: the runtime home under Contents/Home and
//                         a placeholder bundle executable Contents/MacOS/libjvm.so, the shape
//                         that the runtime preparation turns into the bundle-and-folder layout
//                         (the placeholder becomes a link to lib/server/libjvm.so)
//   7 "app-1.p2.l2"       nested, only with an application: the application folder's files
//   8 "app-2.p2.l2"       nested, only with an application: the launcher bundle when one is
//                         asked for (<name>.app/Contents/MacOS/launcher with a launcher tail, and
//                         its Info.plist), else an archive with no entries
// Every nested archive is signed with the bundle's key (when one is given); the nested archives
// of the updater, the runtime and the application each extract beside one another into the one
// folder the flow extracts that group into. Any of them may hold no entries.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bundle_writer.h"
#include "tools/desktop_declarations.h"

namespace bundlekit {

// The names the flow and the folder search rely on.
using ::kLaunchFileName;
using ::kParamsFileName;

// An application or runtime name is a path component and the component of version folder names,
// which the folder search splits at "-": not empty, neither "-" nor "/".
bool IsValidComponentName(std::string_view name);
// Versions are compared as numbers with installed version folders: decimal digits only.
bool IsWholeNumber(std::string_view text);
// The tail's app name as a component name and each version that is given as a whole number;
// false names the first field that is not.
[[nodiscard]] bool CheckTailNamesAndVersions(const TailFields& tail, std::string* error = nullptr);
// The versions alone (an update site that publishes only a runtime names no application).
[[nodiscard]] bool CheckTailVersions(const TailFields& tail, std::string* error = nullptr);

// Progress of one nested archive while it is written: archive stream bytes handed to the
// compressor so far, the sum of the content sizes it will hold (a little less than the stream),
// and compressed bytes written. Called every few MiB and once when the archive is complete.
struct ArchiveProgress {
  std::string_view archive;  // the entry name, e.g. "jre.p2.l2"
  uint64_t bytesIn = 0;
  uint64_t contentBytes = 0;
  uint64_t bytesOut = 0;
  bool done = false;
};
using ProgressSink = std::function<void(const ArchiveProgress&)>;

// One compressed archive of `entries` written to `path` (whole or not at all), its progress
// reported under `name` against the entries' content size: every nested archive of a bundle and
// the archive of `bxbundle archive` are written this way. Check the entries with
// CheckNestedArchives first.
[[nodiscard]] bool WriteArchiveFile(std::string_view name, std::span<const ArchiveEntry> entries,
                                    std::span<const uint8_t> privateKeyDer, Compression compression,
                                    uint32_t preset, const std::string& path,
                                    const ProgressSink& progress = {},
                                    std::string* error = nullptr);

struct LauncherBundle {
  std::string executable;  // the built `launcher`; empty: no launcher bundle
  std::string bundleName;  // folder in the application folder; empty: "<app name>.app"
};

struct InstallerBundle {
  std::string wrapperExecutable;  // the built `wrapper`, copied to Contents/MacOS/wrapper
  // The eleven static fields. "GU Version" exactly when an updater folder is given (without
  // one the wrapper only starts what is installed); "JRE Version" exactly when a runtime is
  // given; "App Version" exactly when an application folder is given. "Signature Public Key"
  // may stay empty: it is filled from the signing key (and must match it when given).
  TailFields tail;
  std::vector<Param> params;  // dynamic properties of the params file, in order
  Bytes privateKeyDer;        // signs every nested archive; empty: unsigned (test bundles)
  // The updater's folder: "BrindlexLaunch", "lzma64" and "nativesplash.png" at its top level.
  // Empty only for a wrapper that starts what is installed (then no runtime, no application).
  std::string updaterFolder;
  std::string runtimeHome;  // optional: a runtime home with bin/java
  // Or, instead of a home, a runtime archive made before by WriteRuntimeArchive (signed with
  // this bundle's key), stored as it stands: one slow compression serves many bundles.
  std::string runtimeArchive;
  std::string applicationFolder;  // optional
  LauncherBundle launcher;        // optional, with an application only
  bool tailAsResource = false;   // the tail as Contents/Resources/Tail instead of behind the marker
  std::string bundleName;        // CFBundleName; empty: the app name
  std::string bundleIdentifier;  // CFBundleIdentifier; empty: "com.brindlex.app." + app name
  DesktopDeclarations desktop;   // icons, URL schemes, menu categories, comment
  Compression compression = Compression::kXz;
  uint32_t preset = kDefaultPreset;
  ProgressSink progress;  // optional
};

// Writes `outBundle` (e.g. ".../App.app"), which must not exist yet; its parent must.
[[nodiscard]] bool WriteInstallerBundle(const InstallerBundle& bundle, const std::string& outBundle,
                                        std::string* error = nullptr);

// The runtime entry's archive on its own: the runtime home under Contents/Home and the
// placeholder executable, signed and compressed. The update site's runtime archive has the same
// content, so one archive can serve both.
[[nodiscard]] bool WriteRuntimeArchive(const std::string& runtimeHome,
                                       std::span<const uint8_t> privateKeyDer,
                                       Compression compression, uint32_t preset,
                                       const std::string& outPath,
                                       const ProgressSink& progress = {},
                                       std::string* error = nullptr);

struct UpdateSite {
  std::string jreName;     // as the flow's JRE name ("jre_name" or the override file)
  std::string jreVersion;  // whole number, what the version file says
  std::string runtimeHome;
  std::string runtimeArchive;  // or an archive made by WriteRuntimeArchive, copied as it stands
  Bytes privateKeyDer;         // the key whose public half the installer's tail carries
  Compression compression = Compression::kXz;
  uint32_t preset = kDefaultPreset;
  ProgressSink progress;
};

// The site's file names: "Brindlex-<jre name>-version.txt" and
// "Brindlex-<jre name>-<version>-archive.p2.l2".
std::string SiteVersionFileName(std::string_view jreName);
std::string SiteRuntimeArchiveName(std::string_view jreName, std::string_view jreVersion);

// Writes the folder `outFolder` (must not exist; its parent must) with the version file (the
// version and a line feed) and the signed runtime archive, laid out as the tail's runtime entry.
// The update URL of an installer is this folder's URL with or without the final "/".
[[nodiscard]] bool WriteUpdateSite(const UpdateSite& site, const std::string& outFolder,
                                   std::string* error = nullptr);

// What an update site offers beside runtimes: versions of the application and of the updater,
// each one signed archive "Brindlex-<component>-<version>-archive.p2.l2" ("Brindlex" is the
// updater's component) and its version file, the names the updater asks for. The application's
// archive holds what the installer's two application entries hold (its files and the launcher
// bundle), the updater's the whole updater folder.
// From the description of an installer: the application when `applicationFolder` is given
// (tail.appName, tail.appVersion, the launcher and the tail fields its launcher tail carries),
// the updater when `updaterFolder` is given (tail.guVersion); the wrapper, the params and the
// runtime play no part.
struct SiteAddition {
  std::string component;  // "Brindlex" or the application's name
  std::string version;
  bool kept = false;  // that version's archive was on the site already and stays as it was
};
// Adds them to the site folder, made when missing; what it holds stays. Each archive is written
// under its final name through a temporary file, then the version file replaced, so a client
// never reads a version whose archive is not there. A version already on the site is kept as
// it is; one older than the site's version file is refused.
[[nodiscard]] bool AddComponentsToSite(const InstallerBundle& versions,
                                       const std::string& siteFolder,
                                       std::vector<SiteAddition>* added,
                                       std::string* error = nullptr);
// The updater's component name on the site and in version folder names.
inline constexpr std::string_view kUpdaterComponent = "Brindlex";
// The version a site's version file names (the text before its first line end), or empty.
std::string SiteVersionOf(const std::string& siteFolder, std::string_view component);

// Contents/Info.plist of a bundle with these two string values (XML, characters escaped) and,
// for the wrapper's bundle, its desktop declarations.
std::string InfoPlistText(std::string_view bundleName, std::string_view bundleIdentifier,
                          const DesktopDeclarations& desktop = {});

}  // namespace bundlekit
