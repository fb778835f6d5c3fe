// Assembly of installer bundles and update sites from their parts (layout in installer_bundle.h).
// Nested archives are written to a scratch folder first; the tail then streams them from there.
#include "tools/installer_bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "support/update_site.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

namespace fs = std::filesystem;

// Turns folders, executables and settings into an installer bundle, a single runtime archive, or
// the files of an update site. For a bundle, the description is checked first, each component is
// packed into a nested archive in a scratch folder, and a tail listing those archives is written
// with or beside the wrapper executable before the result is published. Update sites reuse the
// same entry lists and archive writer, but pair each archive with a version file. A step that
// fails returns false or an empty optional, with the reason in the error string, and the callers
// stop there.
constexpr std::string_view kExecutableName = "wrapper";
constexpr std::string_view kLauncherExecutableName = "launcher";
// Replaced by a link to the runtime library when the runtime is installed.
constexpr std::string_view kRuntimeExecutable = "Contents/MacOS/libjvm.so";
constexpr std::string_view kRuntimeExecutablePlaceholder =
    "runtime bundle executable: replaced by a link to lib/server/libjvm.so when installed\n";

bool IsFolder(const ArchiveEntry& entry) { return entry.type == kFolderType; }

bool MakeFolders(const std::string& path, std::string* error) {
  std::error_code code;
  fs::create_directories(path, code);
  // The error code decides, not the return value, which is also false when the folders exist
  // already.
  if (code) return Fail(error, "cannot create " + path + ": " + code.message());
  return true;
}

// Adds up the uncompressed size: entries held in memory count by their content, the others by the
// size of their source file on disk. A file that cannot be examined counts as zero, which is
// tolerable because the total only feeds progress reports.
uint64_t ContentBytes(std::span<const ArchiveEntry> entries) {
  uint64_t total = 0;
  for (const ArchiveEntry& entry : entries) {
    if (entry.sourceFile.empty()) {
      total += entry.content.size();
      continue;
    }
    struct stat info {};
    if (::stat(entry.sourceFile.c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

// Holds the key and the progress sink by reference, so both must outlive the writer. It is filled
// by position, which makes the order of the fields matter to its callers.
struct ArchiveWriter {
  const Bytes& key;
  Compression compression;
  uint32_t preset;
  const ProgressSink& progress;

  // Writes one nested archive to `path`; the entry that carries it is named `name`.
  bool Write(std::string_view name, std::span<const ArchiveEntry> entries, const std::string& path,
             std::string* error) const {
    if (!CheckNestedArchives(entries, error)) return false;
    // The reason is collected apart from the caller's string so that the archive's name can be put
    // before it, as in "jre.p2.l2: ...".
    std::string why;
    if (!WriteArchiveFile(name, entries, key, compression, preset, path, progress, &why)) {
      return Fail(error, std::string(name) + ": " + why);
    }
    return true;
  }
};

}  // namespace

// Without a progress sink, the sizes are not added up and the observer stays empty. With one, the
// sink gets a report for each count the compressor passes on, then a last one marked true after
// the archive was written, which takes the output size from the file itself. A failed write
// returns before that last report.
bool WriteArchiveFile(std::string_view name, std::span<const ArchiveEntry> entries,
                      std::span<const uint8_t> privateKeyDer, Compression compression,
                      uint32_t preset, const std::string& path, const ProgressSink& progress,
                      std::string* error) {
  const uint64_t content = progress ? ContentBytes(entries) : 0;
  CompressionObserver observe;
  if (progress) {
    // The lambda refers to the caller's sink and to the characters behind name, so it must not be
    // kept beyond this call.
    observe = [&progress, name, content](const CompressionCount& count) {
      progress(ArchiveProgress{name, count.bytesIn, content, count.bytesOut, false});
    };
  }
  if (!WriteCompressedArchive(entries, privateKeyDer, compression, preset, path, error, observe)) {
    return false;
  }
  if (progress) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    progress(ArchiveProgress{name, 0, content, static_cast<uint64_t>(info.st_size), true});
  }
  return true;
}

namespace {

std::optional<std::vector<ArchiveEntry>> ListFolder(const std::string& folder,
                                                    std::string_view what, std::string* error) {
  std::error_code code;
  if (!fs::is_directory(folder, code)) {
    Fail(error, std::string(what) + " is not a folder: " + folder);
    return std::nullopt;
  }
  return ListFolderEntries(folder, error);
}

// The updater's files as entries 1 to 5 (see the header): the two plain files, then the three
// groups of the nested archives.
struct UpdaterGroups {
  ArchiveEntry lzmaTool;
  ArchiveEntry splash;
  // Group 0 takes the remaining top-level files, group 1 the .jar files in sub-folders and group 2
  // the other files there: "main.jar" goes to 0, "lib/a.jar" to 1, "lib/a.txt" to 2. Group i is
  // written as gu-<i+1>.p2.l2, so the index order is part of the bundle's format.
  std::vector<ArchiveEntry> nested[3];
};

// Sorts the folder's entries in one pass, moving each into its place, and notes which required
// files turned up. These count only as top-level files: a folder of the same name, or a file
// deeper down, does not satisfy the check. The launch file stays in group 0 and is merely noted,
// whereas the tool and the splash get fields of their own.
std::optional<UpdaterGroups> SplitUpdater(const std::string& folder, std::string* error) {
  std::optional<std::vector<ArchiveEntry>> entries =
      ListFolder(folder, "the updater folder", error);
  if (!entries) return std::nullopt;
  UpdaterGroups groups;
  bool haveTool = false, haveSplash = false, haveLaunch = false;
  for (ArchiveEntry& entry : *entries) {
    const bool topLevel = entry.path.find('/') == std::string::npos;
    if (topLevel && !IsFolder(entry)) {
      if (entry.path == kLzmaToolName) {
        groups.lzmaTool = std::move(entry);
        haveTool = true;
      } else if (entry.path == kNativeSplashName) {
        groups.splash = std::move(entry);
        haveSplash = true;
      } else {
        haveLaunch = haveLaunch || entry.path == kLaunchFileName;
        groups.nested[0].push_back(std::move(entry));
      }
    } else if (IsFolder(entry)) {
      // Folders go into both sub-folder groups, so that each extracts on its own.
      groups.nested[1].push_back(entry);
      // The copy for group 1 has to be made first, since this move empties the entry.
      groups.nested[2].push_back(std::move(entry));
    } else {
      groups.nested[entry.path.ends_with(".jar") ? 1 : 2].push_back(std::move(entry));
    }
  }
  for (auto [have, name] : {std::pair{haveLaunch, kLaunchFileName},
                            {haveTool, kLzmaToolName},
                            {haveSplash, kNativeSplashName}}) {
    if (!have) {
      Fail(error, "the updater folder has no file \"" + std::string(name) + "\": " + folder);
      return std::nullopt;
    }
  }
  return groups;
}

// The runtime home under Contents/Home with the placeholder executable, as the tail's runtime
// entry and the update site's archive hold it.
std::optional<std::vector<ArchiveEntry>> RuntimeEntries(const std::string& home,
                                                        std::string* error) {
  std::error_code code;
  // Catches a path one level too high or too low before the whole tree is listed.
  if (!fs::is_regular_file(fs::path(home) / "bin" / "java", code)) {
    Fail(error, "the runtime home has no bin/java: " + home);
    return std::nullopt;
  }
  std::optional<std::vector<ArchiveEntry>> files = ListFolder(home, "the runtime home", error);
  if (!files) return std::nullopt;
  std::vector<ArchiveEntry> entries{FolderEntry("Contents"), FolderEntry("Contents/Home")};
  // Room for the two folders above and the two entries added after the loop.
  entries.reserve(files->size() + 4);
  for (ArchiveEntry& entry : *files) {
    // Only the path inside the archive changes, so "bin/java" becomes "Contents/Home/bin/java"
    // while the entry keeps its source on disk.
    entry.path = "Contents/Home/" + entry.path;
    entries.push_back(std::move(entry));
  }
  entries.push_back(FolderEntry("Contents/MacOS"));
  entries.push_back(FileEntry(std::string(kRuntimeExecutable), kRuntimeExecutablePlaceholder));
  return entries;
}

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An empty version passes, because it means that the part is absent. Callers that need a version
// must test for empty themselves, as AddComponent does.
bool CheckVersion(std::string_view label, std::string_view value, std::string* error) {
  if (!value.empty() && !IsWholeNumber(value)) {
    return Fail(error,
                std::string(label) + " must be a whole number, not '" + std::string(value) + "'");
  }
  return true;
}

// The tail's public key from the signing key; a key already in the fields must be its match.
bool SettleTailKey(TailFields& tail, const Bytes& privateKeyDer, std::string* error) {
  if (privateKeyDer.empty()) {
    if (!tail.signaturePublicKey.empty()) {
      return Fail(error,
                  "the tail carries a public key but no signing key was given: the "
                  "wrapper would refuse every unsigned archive");
    }
    return true;
  }
  std::optional<Bytes> publicKey = PublicKeyOf(privateKeyDer, error);
  if (!publicKey) return false;
  std::string hex = ToHex(*publicKey);
  // A tail without a key takes the derived one, so callers need to give only the signing key.
  if (tail.signaturePublicKey.empty()) {
    tail.signaturePublicKey = hex;
    return true;
  }
  // Compared as decoded bytes rather than as text. Hex that does not decode gets the same refusal
  // as a key that differs.
  std::optional<Bytes> given = FromHex(tail.signaturePublicKey);
  if (!given || *given != *publicKey) {
    return Fail(error, "the signing key does not match the tail's public key");
  }
  return true;
}

bool CopyExecutableFile(const std::string& from, const std::string& to, std::string* error) {
  std::optional<Bytes> bytes = ReadWholeFile(from, error);
  if (!bytes) return false;
  return WriteFileAtomically(to, *bytes, 0755, error);
}

// The launcher bundle's entries: its executable with a launcher tail, and its Info.plist.
std::optional<std::vector<ArchiveEntry>> LauncherEntries(const InstallerBundle& bundle,
                                                         const std::string& bundleName,
                                                         const std::string& identifier,
                                                         const ScratchFolder& scratch,
                                                         std::string* error) {
  const std::string folder = bundle.launcher.bundleName.empty() ? bundle.tail.appName + ".app"
                                                                : bundle.launcher.bundleName;
  // The name becomes the first part of each path in the launcher's entries, so a slash or a dot
  // name would place them somewhere other than in one folder.
  if (folder.empty() || folder.find('/') != std::string::npos || folder == "." || folder == "..") {
    Fail(error, "the launcher bundle name must be one folder name, not '" + folder + "'");
    return std::nullopt;
  }
  // The last entry returned below names this file as its source instead of holding its bytes, so
  // the file has to stay in the caller's scratch folder until the archive is written.
  const std::string executable = scratch.work("launcher-with-tail");
  if (!WriteTail(bundle.tail, {}, true, bundle.launcher.executable, executable, error)) {
    return std::nullopt;
  }
  return std::vector<ArchiveEntry>{
      FolderEntry(folder), FolderEntry(folder + "/Contents"),
      FileEntry(folder + "/Contents/Info.plist", InfoPlistText(bundleName, identifier)),
      FolderEntry(folder + "/Contents/MacOS"),
      FileEntryFromDisk(folder + "/Contents/MacOS/" + std::string(kLauncherExecutableName),
                        executable, std::string(kExecutableFileType))};
}

// Checks the whole description before WriteInstallerBundle creates anything. The comparisons of
// two empty() results demand that a version and its source come together: both set or both empty.
// With jreVersion "17" but neither a runtime home nor an archive, the runtime test compares false
// with true and refuses.
bool CheckDescription(const InstallerBundle& bundle, std::string* error) {
  const TailFields& tail = bundle.tail;
  if (bundle.wrapperExecutable.empty()) return Fail(error, "no wrapper executable given");
  if (!CheckDesktopDeclarations(bundle.desktop, error)) return false;
  if (!CheckTailNamesAndVersions(tail, error)) return false;
  if (tail.guVersion.empty() != bundle.updaterFolder.empty()) {
    return Fail(error,
                "an updater version needs an updater folder and an updater folder a "
                "version");
  }
  // Without an updater the wrapper only starts what is installed: it extracts nothing else.
  if (bundle.updaterFolder.empty() &&
      (!bundle.runtimeHome.empty() || !bundle.runtimeArchive.empty() ||
       !bundle.applicationFolder.empty())) {
    return Fail(error, "a runtime or an application needs the updater in the same bundle");
  }
  if (!bundle.runtimeHome.empty() && !bundle.runtimeArchive.empty()) {
    return Fail(error, "give a runtime home or a runtime archive, not both");
  }
  if (tail.jreVersion.empty() != (bundle.runtimeHome.empty() && bundle.runtimeArchive.empty())) {
    return Fail(error, "a runtime version needs a runtime home and a runtime home a version");
  }
  if (!bundle.runtimeArchive.empty() && !CheckCompressedFile(bundle.runtimeArchive, error)) {
    return false;
  }
  if (tail.appVersion.empty() != bundle.applicationFolder.empty()) {
    return Fail(error,
                "an app version needs an application folder and an application folder a "
                "version");
  }
  if (!bundle.launcher.executable.empty() && bundle.applicationFolder.empty()) {
    return Fail(error, "a launcher bundle belongs to an application folder");
  }
  // The flow takes the last "jre_name" as the runtime's folder name.
  const Param* jreName = nullptr;
  for (const Param& param : bundle.params) {
    // There is no break here, so a later entry replaces an earlier one.
    if (param.name == "jre_name") jreName = &param;
  }
  if (jreName != nullptr && !IsValidComponentName(jreName->value)) {
    return Fail(error, "the jre_name property must be a name without '-' or '/', not '" +
                           jreName->value + "'");
  }
  return true;
}

}  // namespace

bool CheckTailNamesAndVersions(const TailFields& tail, std::string* error) {
  if (!IsValidComponentName(tail.appName)) {
    return Fail(error,
                "the app name must be a name without '-' or '/', not '" + tail.appName + "'");
  }
  return CheckTailVersions(tail, error);
}

bool CheckTailVersions(const TailFields& tail, std::string* error) {
  return CheckVersion("the app version", tail.appVersion, error) &&
         CheckVersion("the runtime version", tail.jreVersion, error) &&
         CheckVersion("the updater version", tail.guVersion, error);
}

// The dot names are refused because the name goes into file and folder names: "jre" passes, while
// "my-app", "a/b" and ".." fail.
bool IsValidComponentName(std::string_view name) {
  return !name.empty() && name.find_first_of("-/") == std::string_view::npos && name != "." &&
         name != "..";
}

// Tests digits only and converts nothing, so a number of any length passes without overflow. "17"
// and "007" pass; "", "-1" and "1.0" do not.
bool IsWholeNumber(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string InfoPlistText(std::string_view bundleName, std::string_view bundleIdentifier,
                          const DesktopDeclarations& desktop) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>CFBundleName</key>\n"
         "\t<string>" +
         XmlEscaped(bundleName) +
         "</string>\n"
         "\t<key>CFBundleIdentifier</key>\n"
         "\t<string>" +
         XmlEscaped(bundleIdentifier) +
         "</string>\n"
         "\t<key>CFBundlePackageType</key>\n"
         "\t<string>APPL</string>\n" +
         DesktopPlistKeys(desktop, bundleIdentifier) +
         "</dict>\n"
         "</plist>\n";
}

// Everything is built under the scratch folder's result path, and outBundle is filled by the
// Publish call at the end, so a failure on the way returns before a half-built bundle is put
// there. The nested archives must be complete before WriteTail, which takes them as entries, and
// the order in which they join the list is the order handed to the tail.
bool WriteInstallerBundle(const InstallerBundle& bundle, const std::string& outBundle,
                          std::string* error) {
  if (!CheckDescription(bundle, error)) return false;
  // A copy, because SettleTailKey may fill in the public key and the description is const.
  TailFields tail = bundle.tail;
  if (!SettleTailKey(tail, bundle.privateKeyDer, error)) return false;
  const std::string name = bundle.bundleName.empty() ? tail.appName : bundle.bundleName;
  const std::string identifier = bundle.bundleIdentifier.empty()
                                     ? "com.brindlex.app." + tail.appName
                                     : bundle.bundleIdentifier;

  ScratchFolder scratch;
  if (!scratch.Create(outBundle, "partial", error)) return false;
  const std::string contents = scratch.result() + "/Contents";
  if (!MakeFolders(contents + "/MacOS", error) || !MakeFolders(contents + "/Resources", error)) {
    return false;
  }
  const ArchiveWriter writer{bundle.privateKeyDer, bundle.compression, bundle.preset,
                             bundle.progress};
  std::vector<ArchiveEntry> top;
  // Writes one archive to the scratch folder's work area and lists it by path, so the scratch
  // folder must live until WriteTail has read it. The name is copied into the entry, which lets
  // callers pass a temporary string.
  auto addNested = [&](std::string_view entryName, std::span<const ArchiveEntry> entries) {
    const std::string path = scratch.work(entryName);
    if (!writer.Write(entryName, entries, path, error)) return false;
    top.push_back(FileEntryFromDisk(std::string(entryName), path));
    return true;
  };

  if (!bundle.updaterFolder.empty()) {
    std::optional<UpdaterGroups> updater = SplitUpdater(bundle.updaterFolder, error);
    if (!updater) return false;
    top.push_back(updater->lzmaTool);
    top.push_back(updater->splash);
    for (int i = 0; i < 3; ++i) {
      if (!addNested("gu-" + std::to_string(i + 1) + ".p2.l2", updater->nested[i])) return false;
    }
  }
  if (!bundle.runtimeHome.empty()) {
    std::optional<std::vector<ArchiveEntry>> runtime = RuntimeEntries(bundle.runtimeHome, error);
    if (!runtime || !addNested("jre.p2.l2", *runtime)) return false;
  } else if (!bundle.runtimeArchive.empty()) {
    // Listed from where it lies, without a copy, so the given file must stay unchanged until the
    // tail is written.
    top.push_back(FileEntryFromDisk("jre.p2.l2", bundle.runtimeArchive));
  }
  if (!bundle.applicationFolder.empty()) {
    std::optional<std::vector<ArchiveEntry>> app =
        ListFolder(bundle.applicationFolder, "the application folder", error);
    if (!app || !addNested("app-1.p2.l2", *app)) return false;
    std::vector<ArchiveEntry> launcher;
    if (!bundle.launcher.executable.empty()) {
      std::optional<std::vector<ArchiveEntry>> entries =
          LauncherEntries(bundle, name, identifier, scratch, error);
      if (!entries) return false;
      launcher = std::move(*entries);
    }
    // Written even when no launcher was given, with an empty entry list, so that app-1 and app-2
    // come as a pair.
    if (!addNested("app-2.p2.l2", launcher)) return false;
  }

  const std::string executable = contents + "/MacOS/" + std::string(kExecutableName);
  // As a resource, the tail is a file of its own and the wrapper is copied unchanged. Otherwise
  // WriteTail gets the wrapper too and produces a single executable from both.
  if (bundle.tailAsResource) {
    if (!CopyExecutableFile(bundle.wrapperExecutable, executable, error) ||
        !WriteTail(tail, top, false, "", contents + "/Resources/Tail", error)) {
      return false;
    }
  } else if (!WriteTail(tail, top, false, bundle.wrapperExecutable, executable, error)) {
    return false;
  }
  std::optional<Bytes> params = BuildParams(bundle.params, {}, error);
  if (!params ||
      !WriteFileAtomically(contents + "/Resources/" + std::string(kParamsFileName), *params, 0644,
                           error) ||
      !WriteFileAtomically(contents + "/Info.plist",
                           BytesOf(InfoPlistText(name, identifier, bundle.desktop)), 0644, error)) {
    return false;
  }
  if (!bundle.desktop.iconFiles.empty()) {
    const std::string iconSet = scratch.result() + "/" + std::string(kIconSetFolder);
    if (!MakeFolders(iconSet, error)) return false;
    for (const std::string& icon : bundle.desktop.iconFiles) {
      std::optional<Bytes> bytes = ReadWholeFile(icon, error);
      int width = 0, height = 0;
      // The size is read again to form the name. CheckDescription has already refused two icons of
      // one size, so no icon replaces another here.
      if (!bytes || !PngSize(*bytes, &width, &height) ||
          !WriteFileAtomically(iconSet + "/" + IconSetFileName(width, height), *bytes, 0644,
                               error)) {
        return Fail(error, "cannot copy the icon " + icon);
      }
    }
  }
  return scratch.Publish(outBundle, error);
}

// Writers and SiteVersionOf both get the name from here, so they agree on the file.
std::string SiteVersionFileName(std::string_view jreName) { return VersionFileName(jreName); }

std::string SiteRuntimeArchiveName(std::string_view jreName, std::string_view jreVersion) {
  return ComponentArchiveName(jreName, jreVersion);
}

bool WriteRuntimeArchive(const std::string& runtimeHome, std::span<const uint8_t> privateKeyDer,
                         Compression compression, uint32_t preset, const std::string& outPath,
                         const ProgressSink& progress, std::string* error) {
  std::optional<std::vector<ArchiveEntry>> runtime = RuntimeEntries(runtimeHome, error);
  if (!runtime) return false;
  // ArchiveWriter keeps a reference to Bytes, so the span needs a named copy that lasts through
  // the write.
  const Bytes key(privateKeyDer.begin(), privateKeyDer.end());
  const ArchiveWriter writer{key, compression, preset, progress};
  return writer.Write(fs::path(outPath).filename().string(), *runtime, outPath, error);
}

bool WriteUpdateSite(const UpdateSite& site, const std::string& outFolder, std::string* error) {
  if (!IsValidComponentName(site.jreName)) {
    return Fail(error,
                "the runtime name must be a name without '-' or '/', not '" + site.jreName + "'");
  }
  if (!IsWholeNumber(site.jreVersion)) {
    return Fail(error, "the runtime version must be a whole number, not '" + site.jreVersion + "'");
  }
  if (site.privateKeyDer.empty()) {
    return Fail(error, "the runtime archive of an update site must be signed");
  }
  // Equal results mean that both were given or neither was.
  if (site.runtimeHome.empty() == site.runtimeArchive.empty()) {
    return Fail(error, "give either a runtime home or a runtime archive");
  }
  if (!site.runtimeArchive.empty() && !CheckCompressedFile(site.runtimeArchive, error)) {
    return false;
  }
  ScratchFolder scratch;
  if (!scratch.Create(outFolder, "partial", error) || !MakeFolders(scratch.result(), error)) {
    return false;
  }
  const std::string archiveName = SiteRuntimeArchiveName(site.jreName, site.jreVersion);
  const std::string archivePath = scratch.result() + "/" + archiveName;
  if (site.runtimeArchive.empty()) {
    if (!WriteRuntimeArchive(site.runtimeHome, site.privateKeyDer, site.compression, site.preset,
                             archivePath, site.progress, error)) {
      return false;
    }
  } else {
    std::error_code code;
    // A given archive is taken over as it stands and only gets the site's file name.
    fs::copy_file(site.runtimeArchive, archivePath, code);
    if (code) return Fail(error, "cannot copy " + site.runtimeArchive + ": " + code.message());
  }
  if (!WriteFileAtomically(scratch.result() + "/" + SiteVersionFileName(site.jreName),
                           BytesOf(BuildVersionFile(site.jreVersion)), 0644, error)) {
    return false;
  }
  return scratch.Publish(outFolder, error);
}

// Returns an empty string when the version file is missing or cannot be read, so a component not
// yet published simply has no current version.
std::string SiteVersionOf(const std::string& siteFolder, std::string_view component) {
  std::optional<Bytes> bytes = ReadWholeFile(siteFolder + "/" + SiteVersionFileName(component));
  if (!bytes) return {};
  const std::string text(bytes->begin(), bytes->end());
  return std::string(ReadVersionText(text));
}

namespace {

// One component's archive and version file into the site folder.
bool AddComponent(const ArchiveWriter& writer, std::string_view component,
                  const std::string& version, std::span<const ArchiveEntry> entries,
                  const std::string& siteFolder, std::vector<SiteAddition>* added,
                  std::string* error) {
  // Empty is tested apart because CheckVersion lets it pass.
  if (version.empty() ||
      !CheckVersion("the version of " + std::string(component), version, error)) {
    return Fail(error, "the version of " + std::string(component) + " must be a whole number");
  }
  const std::string current = SiteVersionOf(siteFolder, component);
  // Whole numbers of any length compared as numbers: without leading zeros, the longer is
  // larger, and among equal lengths the text order is the number order.
  auto significant = [](const std::string& text) {
    const std::size_t first = text.find_first_not_of('0');
    // "007" becomes "7"; "000" and an empty string both become "0".
    return first == std::string::npos ? std::string("0") : text.substr(first);
  };
  const std::string a = significant(version), b = significant(current);
  // Publishing "9" over "10" is refused, since one digit is fewer than two, and so is "10" over
  // "12", by text order. "010" over "10" counts as equal and goes on. A site without a
  // whole-number version sets no lower limit.
  if (IsWholeNumber(current) && (a.size() < b.size() || (a.size() == b.size() && a < b))) {
    return Fail(error, "the site offers version " + current + " of " + std::string(component) +
                           " already; a version to publish must not be older");
  }
  const std::string name = SiteRuntimeArchiveName(component, version);
  const std::string path = siteFolder + "/" + name;
  std::error_code code;
  SiteAddition addition{std::string(component), version};
  // An archive that is already there is kept without comparing its content, so changed files need
  // a new version number to reach the site. The caller learns of this through the kept mark.
  if (fs::exists(path, code)) {
    addition.kept = true;
  } else if (!writer.Write(name, entries, path, error)) {
    return false;
  }
  // Written after the archive: the other way round, a failure in between would leave the site
  // offering a version whose archive is absent. It also completes a site where the archive exists
  // but the version file still names another version.
  if (current != version && !WriteFileAtomically(siteFolder + "/" + SiteVersionFileName(component),
                                                 BytesOf(BuildVersionFile(version)), 0644, error)) {
    return false;
  }
  if (added != nullptr) added->push_back(addition);
  return true;
}

}  // namespace

// Publishes the application first, then the updater, each straight into the site folder. If the
// updater fails, the application's files and its record in added remain; a repeated call then
// finds that archive and keeps it.
bool AddComponentsToSite(const InstallerBundle& versions, const std::string& siteFolder,
                         std::vector<SiteAddition>* added, std::string* error) {
  const TailFields& tail = versions.tail;
  if (versions.privateKeyDer.empty()) {
    return Fail(error, "the archives of an update site must be signed");
  }
  if (versions.applicationFolder.empty() && versions.updaterFolder.empty()) {
    return Fail(error, "neither an application nor an updater to publish");
  }
  // The updater's own name is refused because both components would then share one version file.
  if (!versions.applicationFolder.empty() &&
      (!IsValidComponentName(tail.appName) || tail.appName == kUpdaterComponent)) {
    return Fail(error, "the app name must be a name without '-' or '/' other than \"" +
                           std::string(kUpdaterComponent) + "\", not '" + tail.appName + "'");
  }
  std::error_code code;
  fs::create_directories(siteFolder, code);
  // This test decides the outcome, so an error code from creating the folders needs no separate
  // handling.
  if (!fs::is_directory(siteFolder, code)) {
    return Fail(error, "cannot make the site folder " + siteFolder);
  }
  ScratchFolder scratch;
  // Serves only as a place for the launcher's executable with its tail; it is not published.
  if (!scratch.Create(siteFolder + "/.work", "partial", error)) return false;
  const ArchiveWriter writer{versions.privateKeyDer, versions.compression, versions.preset,
                             versions.progress};
  if (!versions.applicationFolder.empty()) {
    std::optional<std::vector<ArchiveEntry>> app =
        ListFolder(versions.applicationFolder, "the application folder", error);
    if (!app) return false;
    if (!versions.launcher.executable.empty()) {
      const std::string name = versions.bundleName.empty() ? tail.appName : versions.bundleName;
      const std::string identifier = versions.bundleIdentifier.empty()
                                         ? "com.brindlex.app." + tail.appName
                                         : versions.bundleIdentifier;
      std::optional<std::vector<ArchiveEntry>> launcher =
          LauncherEntries(versions, name, identifier, scratch, error);
      if (!launcher) return false;
      // Application and launcher share one archive here, unlike in the installer bundle with its
      // app-1 and app-2.
      app->insert(app->end(), launcher->begin(), launcher->end());
    }
    if (!AddComponent(writer, tail.appName, tail.appVersion, *app, siteFolder, added, error)) {
      return false;
    }
  }
  if (!versions.updaterFolder.empty()) {
    std::optional<std::vector<ArchiveEntry>> updater =
        ListFolder(versions.updaterFolder, "the updater folder", error);
    // SplitUpdater runs only for its check of the required files. Its groups are dropped, since
    // the site carries the updater as one archive.
    if (!updater || !SplitUpdater(versions.updaterFolder, error)) return false;
    if (!AddComponent(writer, kUpdaterComponent, tail.guVersion, *updater, siteFolder, added,
                      error)) {
      return false;
    }
  }
  return true;
}

}  // namespace bundlekit
