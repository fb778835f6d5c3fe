// Desktop registration: read what the bundle declares, decide the files and scheme defaults,
// then act in an order that a cut-off run can be finished from: the record of everything about
// to exist first, then the icons, the service file, the scheme defaults, and the desktop entry
// last (a registration counts as done once its entry is there), then what an earlier
// registration made that is no longer wanted, then the record of what now exists.
#include "ui/desktop_registration.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/app_bus.h"
#include "platform/desktop_entry.h"
#include "platform/handles.h"
#include "platform/icon_theme.h"
#include "platform/mime_apps.h"
#include "platform/png_image.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/bundle_identity.h"
#include "ui/desktop_record.h"

namespace {

// Puts an installed bundle on the desktop and takes it off again, with the record file as the
// memory between runs. Plan works out paths, texts, icons and a fresh record without writing
// anything; RegisterOnDesktop merges that with the earlier record and carries it out.
// UnregisterFromDesktop works from the record alone, so a file has to be listed there before it is
// made. Scheme defaults live in a mimeapps.list shared with other applications, so they are edited
// key by key through EditMimeApps and put back through RestoreDefaults.
constexpr size_t kMaxMimeAppsBytes = 4 << 20;
// Larger images are refused: resampling one takes memory in proportion to its area.
constexpr int kMaxIconSide = 1024;
constexpr std::string_view kGenericIcon = "application-x-executable";
constexpr std::string_view kSchemeType = "x-scheme-handler/";

// ---- Files ------------------------------------------------------------------------------------

// Creates the missing levels of an absolute folder path with mode 0755 (shared desktop folders
// are never made writable by others, whatever the install's own folder mode).
bool MakeFolders(const std::string& folder) {
  // Starting at 1 skips the root slash. For "/a/b" the levels are "/a" and then, once find gives
  // npos, the whole path, after which the loop ends.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string level = folder.substr(0, slash);
    if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the last level is checked
  // to be a folder.
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte more than the limit is asked for, so that a file of exactly limit bytes can be told
  // from a longer one: with limit 10, an 11-byte file gives a count of 11 and is refused, not cut
  // short. Reaching the end early sets eof and fail but not bad, so a short file passes.
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > limit) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Writes the file whole under a temporary name and renames it over `path`, so a reader sees
// the old file or the new one; a file that already holds the bytes is left as it is.
bool WriteFileReplacing(const std::string& path, std::string_view bytes, mode_t mode) {
  (void)RemoveStalePartialFiles(path);
  // With the new size as the limit, a longer file comes back as nullopt and counts as different,
  // as does a missing one.
  if (std::optional<std::string> current = ReadSmallFile(path, bytes.size());
      current && *current == bytes) {
    return true;
  }
  if (!MakeFolders(ParentPath(path))) {
    Log("[Desktop] Cannot create the folder of %s\n", path.c_str());
    return false;
  }
  const std::string partial = PartialFileBeside(path);
  UniqueFd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  // The mode passed to open is reduced by the umask, so fchmod sets it exactly.
  bool written = fd.valid() && fchmod(fd.get(), mode) == 0;
  // write may take only part of the bytes, so the loop goes on with the rest. An interrupted call
  // is tried again, and a count of zero ends the loop as a failure.
  for (std::string_view rest = bytes; written && !rest.empty();) {
    const ssize_t put = write(fd.get(), rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) rest.remove_prefix(static_cast<size_t>(put));
  }
  // close stands first so that it runs after a failed write too, and its own failure counts. The
  // rename comes last and runs only when the bytes went out whole, so a failure before it leaves
  // the old file at path untouched.
  written = fd.close() && written && rename(partial.c_str(), path.c_str()) == 0;
  if (!written) {
    Log("[Desktop] Cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(partial.c_str());
  }
  return written;
}

// Unlike WriteFileReplacing this does not compare with the icon already there, so each
// registration writes it anew. The rename again comes last, so an image that cannot be encoded
// leaves the earlier icon in place.
bool WritePngReplacing(const std::string& path, const RgbaImage& image) {
  (void)RemoveStalePartialFiles(path);
  if (!MakeFolders(ParentPath(path))) return false;
  const std::string partial = PartialFileBeside(path);
  if (!WritePngImage(partial, image) || chmod(partial.c_str(), 0644) != 0 ||
      rename(partial.c_str(), path.c_str()) != 0) {
    Log("[Desktop] Cannot write the icon %s\n", path.c_str());
    unlink(partial.c_str());
    return false;
  }
  return true;
}

// Follows symbolic links. A missing path, a folder or a failing stat gives false.
bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool RemoveFile(const std::string& path) {
  (void)RemoveStalePartialFiles(path);
  // A file that is already gone counts as removed. That lets a removal which was cut off be run
  // again, and lets the entry be removed twice in one run.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  Log("[Desktop] Cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

// ---- Places -----------------------------------------------------------------------------------

std::string HomeFolder() {
  // A relative or empty HOME is passed over for the user database. The result is empty when
  // neither gives a folder.
  if (const char* home = getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string SystemDataFolder() {
  constexpr std::string_view kLocalShare = "/usr/local/share";
  const char* dirs = getenv("XDG_DATA_DIRS");
  if (!dirs || !*dirs) return std::string(kLocalShare);
  std::string first;
  // For "share:/opt/share/:/usr/local/share" the relative item is skipped, "/opt/share" is
  // remembered as first, and the third item is returned at once. Without the third, "/opt/share"
  // would be the answer.
  for (const std::string& dir : SplitString(dirs, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string folder = WithoutTrailingSlash(dir);
    if (folder == kLocalShare) return folder;
    if (first.empty()) first = folder;
  }
  return first.empty() ? std::string(kLocalShare) : first;
}

std::string UserConfigFolder() {
  if (const char* config = getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return WithoutTrailingSlash(config);
  }
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config";
}

// ---- What the bundle declares -----------------------------------------------------------------

std::vector<RgbaImage> BundleIcons(const std::string& bundleFolder) {
  // CFBundleIconFile may come with its extension: "App.icns" and "App" both lead to "App.iconset".
  // A name holding a slash is refused below, so the lookup stays directly inside Resources.
  std::string iconFile = InfoPlistString(bundleFolder, "CFBundleIconFile").value_or("AppIcon");
  if (iconFile.ends_with(".icns")) iconFile.resize(iconFile.size() - 5);
  std::vector<RgbaImage> icons;
  if (iconFile.empty() || iconFile.find('/') != std::string::npos) return icons;
  const std::string folder = PathJoin(bundleFolder, "Contents", "Resources", iconFile + ".iconset");
  UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return icons;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir.get())) {
    if (std::string_view(entry->d_name).ends_with(".png")) names.emplace_back(entry->d_name);
  }
  // readdir promises no order; sorting gives IconSourceFor the same sequence of images on each
  // run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    RgbaImage image;
    if (!ReadPngImage(PathJoin(folder, name), image)) {
      Log("[Desktop] The icon %s is not a PNG image that can be read; skipped\n", name.c_str());
    } else if (std::max(image.width, image.height) > kMaxIconSide) {
      Log("[Desktop] The icon %s is larger than %d pixels; skipped\n", name.c_str(), kMaxIconSide);
    } else {
      icons.push_back(std::move(image));
    }
  }
  return icons;
}

// One icon to be written: its place in the hicolor theme and the side of its square in pixels.
struct IconFile {
  std::string path;
  int size = 0;
};

// What Plan decided, ready for RegisterOnDesktop to carry out. When serviceText is empty,
// servicePath is not in record.files. When icons is empty, iconFiles is too.
struct Registration {
  DesktopRecord record;
  std::string entryPath;
  std::string entryText;
  std::string servicePath;
  std::optional<std::string> serviceText;
  std::vector<RgbaImage> icons;
  std::vector<IconFile> iconFiles;
  std::string dataFolder;
};

// The id names the entry, the icons, the service file and the scheme defaults, so a changed id
// moves them all to new paths; RegisterOnDesktop then clears the old ones through the earlier
// record. bundleFolder must not end in a slash, or folderName would be empty.
Registration Plan(const DesktopInstall& install) {
  Registration plan;
  const std::string& bundle = install.bundleFolder;
  const std::string folderName = bundle.substr(bundle.rfind('/') + 1);
  const std::string id = ApplicationBusName(bundle, folderName);
  plan.dataFolder = install.allUsers ? SystemDataFolder() : install.userDataFolder;
  plan.record.desktopId = id;
  plan.record.mimeAppsList = install.allUsers
                                 ? PathJoin(plan.dataFolder, "applications", "mimeapps.list")
                                 : PathJoin(UserConfigFolder(), "mimeapps.list");

  DesktopEntry entry;
  entry.name = BundleName(bundle, folderName);
  entry.comment = InfoPlistString(bundle, "BXDesktopComment").value_or("");
  // GLib looks the program up before it expands "%%", so a program path holding "%" is started
  // through env, which receives it as an argument (where "%%" is expanded).
  if (install.executable.find('%') != std::string::npos &&
      install.executable.find('=') == std::string::npos) {
    // env takes an argument holding "=" as a variable to set, so a path such as "/a%b=c/run"
    // cannot go this way and is named directly below.
    entry.exec = {"env", install.executable};
  } else {
    entry.exec = {install.executable};
  }
  entry.execFieldCode = kOpenUrlFieldCode;
  entry.tryExec = install.executable;
  entry.categories = InfoPlistStrings(bundle, "BXDesktopCategories");
  for (const std::string& declared : InfoPlistURLSchemes(bundle)) {
    std::optional<std::string> scheme = NormalizedUrlScheme(declared);
    if (!scheme) {
      Log("[Desktop] Ignoring the URL scheme '%s': not a scheme name\n",
          EscapeForLog(declared).c_str());
      continue;
    }
    // The comparison uses the normalized name, so two declarations that normalize alike yield one
    // type and one default. FindDefault and the merge in RegisterOnDesktop count on one default
    // per type.
    const std::string type = std::string(kSchemeType) + *scheme;
    if (std::find(entry.mimeTypes.begin(), entry.mimeTypes.end(), type) != entry.mimeTypes.end()) {
      continue;
    }
    entry.mimeTypes.push_back(type);
    // replaced stays nullopt here; RegisterOnDesktop fills it from the earlier record or from the
    // current list.
    plan.record.schemeDefaults.push_back({type, id + ".desktop", std::nullopt});
  }
  entry.actions = {
      {"Remove", "Remove " + entry.name, {install.executable, std::string(kRemoveArgument)}}};

  plan.icons = BundleIcons(bundle);
  int largest = 0;
  // The longer side counts: a single image of 64 by 128 makes largest 128.
  for (const RgbaImage& icon : plan.icons) largest = std::max({largest, icon.width, icon.height});
  if (!plan.icons.empty()) {
    for (int size : ThemeIconSizesFor(largest)) {
      const std::string sizeFolder = std::to_string(size) + "x" + std::to_string(size);
      plan.iconFiles.push_back(
          {PathJoin(plan.dataFolder, "icons", "hicolor", sizeFolder, "apps", id + ".png"), size});
    }
    // Themes look an icon up by name without folder or extension, so this has to match the
    // "<id>.png" names planned above.
    entry.icon = id;
  } else {
    entry.icon = kGenericIcon;
  }

  plan.entryPath = PathJoin(plan.dataFolder, "applications", id + ".desktop");
  plan.entryText = DesktopEntryText(entry);
  plan.servicePath = PathJoin(plan.dataFolder, "dbus-1", "services", id + ".service");
  plan.serviceText = DBusServiceText(id, {install.executable});

  plan.record.entry = plan.entryPath;
  // The entry is listed among the files as well as in record.entry, because UnregisterFromDesktop
  // finds the data folder, and with it the caches, when it meets the entry in this list.
  plan.record.files.push_back(plan.entryPath);
  for (const IconFile& icon : plan.iconFiles) plan.record.files.push_back(icon.path);
  if (plan.serviceText) plan.record.files.push_back(plan.servicePath);
  return plan;
}

// ---- Scheme defaults --------------------------------------------------------------------------

bool Holds(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The pointer leads into record and is good only while its schemeDefaults are not changed.
const SchemeDefault* FindDefault(const DesktopRecord& record, std::string_view type) {
  for (const SchemeDefault& d : record.schemeDefaults) {
    if (d.mimeType == type) return &d;
  }
  return nullptr;
}

// Where a symbolic link leads (a mimeapps.list kept elsewhere is edited where it is kept).
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  struct stat info {};
  // WriteFileReplacing renames over its path, which would turn the link itself into a plain file.
  // A link whose target cannot be resolved is returned as given.
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
      realpath(path.c_str(), resolved)) {
    return resolved;
  }
  return path;
}

// Reads the list, applies `edit` to each default and writes the list back when it changed.
template <class Edit>
bool EditMimeApps(const std::string& listPath, const Edit& edit) {
  const std::string path = ResolvedPath(listPath);
  // What a cut-off edit left goes even when this one changes nothing.
  (void)RemoveStalePartialFiles(path);
  // A missing list is edited as empty text and created with mode 0644 if the edit adds something;
  // an existing one keeps its own permission bits.
  std::string text;
  mode_t mode = 0644;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    std::optional<std::string> read = ReadSmallFile(path, kMaxMimeAppsBytes);
    // A list that exists but cannot be read, or is over the limit, must not pass for an empty one:
    // writing the edit back would wipe out the other applications' entries.
    if (!read) {
      Log("[Desktop] Cannot read %s; the URL scheme defaults are left as they are\n", path.c_str());
      return false;
    }
    text = std::move(*read);
    mode = info.st_mode & 07777;
  }
  const std::string edited = edit(text);
  if (edited == text) return true;
  // A list that held nothing but the registration's defaults is removed instead of being left
  // behind empty.
  if (edited.empty() && !text.empty()) return RemoveFile(path);
  return WriteFileReplacing(path, edited, mode);
}

// The text with each default set back when it still names what the registration set.
std::string RestoreDefaults(std::string text, const std::vector<SchemeDefault>& defaults) {
  // A type the user has since given to another application is left alone. Otherwise a replaced
  // value of "o.desktop;" is written back, an empty one is written back as empty, and nullopt
  // removes the key.
  for (const SchemeDefault& d : defaults) {
    if (DefaultApplication(text, d.mimeType) != d.setTo) continue;  // changed since: kept
    text = d.replaced ? SetDefaultApplicationsValue(text, d.mimeType, *d.replaced)
                      : RemoveDefaultApplicationsKey(text, d.mimeType);
  }
  return text;
}

// ---- Caches -----------------------------------------------------------------------------------

void RunTool(const std::vector<std::string>& argv) {
  // The outcome is logged and not returned, since a stale cache does not undo a registration.
  std::optional<std::string> output = ReadCommandOutput(argv, true);
  if (!output) {
    Log("[Desktop] %s is not installed; the desktop finds the change when it next looks\n",
        argv[0].c_str());
  } else if (!output->empty()) {
    Log("[Desktop] %s: %s\n", argv[0].c_str(), EscapeForLog(*output).c_str());
  }
}

void RefreshCaches(const std::string& dataFolder) {
  const std::string applications = PathJoin(dataFolder, "applications");
  if (IsFile(PathJoin(applications, "mimeinfo.cache"))) {
    RunTool({"update-desktop-database", "-q", applications});
  }
  const std::string hicolor = PathJoin(dataFolder, "icons", "hicolor");
  if (IsFile(PathJoin(hicolor, "icon-theme.cache"))) {
    // -f rebuilds a cache that looks up to date, and -t accepts a theme folder without an
    // index.theme.
    RunTool({"gtk-update-icon-cache", "-q", "-t", "-f", hicolor});
  } else {
    // Theme readers notice new icons by the theme folder's time.
    (void)utimensat(AT_FDCWD, hicolor.c_str(), nullptr, 0);
  }
  // A bus daemon that does not watch its service folders reads them again.
  (void)ReloadSessionBusConfig();
}

// nullopt stands for a missing, oversized or malformed record alike; UnregisterFromDesktop has to
// ask IsFile to tell them apart.
std::optional<DesktopRecord> ReadDesktopRecordFile(const std::string& path) {
  std::optional<std::string> text = ReadSmallFile(path, kMaxDesktopRecordBytes);
  return text ? ReadDesktopRecord(*text) : std::nullopt;
}

bool WriteRecord(const std::string& path, const DesktopRecord& record) {
  return WriteFileReplacing(path, BuildDesktopRecord(record), 0644);
}

}  // namespace

// ---- Registration -----------------------------------------------------------------------------

bool RegisterOnDesktop(const DesktopInstall& install) {
  Registration plan = Plan(install);
  DesktopRecord& record = plan.record;
  Log("[Desktop] Registering %s as %s in %s\n", install.bundleFolder.c_str(),
      record.desktopId.c_str(), plan.dataFolder.c_str());

  // An earlier registration of this installation: its scheme defaults keep the values they
  // replaced; what it wrote elsewhere (another list, files no longer wanted) goes below.
  const std::optional<DesktopRecord> earlier = ReadDesktopRecordFile(install.record);
  // Earlier defaults that must be undone: their scheme is no longer declared, or they were set in
  // another mimeapps.list.
  std::vector<SchemeDefault> dropped;
  if (earlier) {
    for (const SchemeDefault& old : earlier->schemeDefaults) {
      SchemeDefault* kept = nullptr;
      for (SchemeDefault& d : record.schemeDefaults) {
        if (d.mimeType == old.mimeType) kept = &d;
      }
      if (kept && earlier->mimeAppsList == record.mimeAppsList) {
        // By now the list names this registration's own entry, so reading it again would lose the
        // original. If the first run replaced "o.desktop;", that value is carried from record to
        // record until the removal.
        kept->replaced = old.replaced;
      } else {
        dropped.push_back(old);
      }
    }
  }
  // The values the new defaults replace, read before anything changes.
  if (std::optional<std::string> text =
          ReadSmallFile(ResolvedPath(record.mimeAppsList), kMaxMimeAppsBytes)) {
    for (SchemeDefault& d : record.schemeDefaults) {
      const bool carried = earlier && FindDefault(*earlier, d.mimeType) &&
                           earlier->mimeAppsList == record.mimeAppsList;
      if (carried) continue;
      std::optional<std::string> current = DefaultApplicationsValue(*text, d.mimeType);
      // When the list already names this entry but no earlier record explains it, replaced stays
      // nullopt. The removal then deletes the key and does not set the entry as its own
      // predecessor.
      if (current && DefaultApplication(*text, d.mimeType) != d.setTo) d.replaced = current;
    }
  }

  // Everything that may exist once this run ends, or if it is cut off on the way.
  DesktopRecord intent = record;
  if (earlier) {
    // If the earlier run wrote a 512 pixel icon that is no longer planned, it stays listed here
    // until the cleanup near the end has dealt with it.
    for (const std::string& file : earlier->files) {
      if (!Holds(intent.files, file)) intent.files.push_back(file);
    }
    for (const SchemeDefault& old : dropped) {
      // A record names a single mimeapps.list for its defaults, so only those set in that same
      // list can join.
      if (earlier->mimeAppsList == intent.mimeAppsList && !FindDefault(intent, old.mimeType)) {
        intent.schemeDefaults.push_back(old);
      }
    }
  }
  // No desktop file has been touched yet, so giving up here leaves nothing behind that a removal
  // would not know of.
  if (!MakeFolders(ParentPath(install.record)) || !WriteRecord(install.record, intent)) {
    Log("[Desktop] ***************************** Cannot write the registration record %s; not "
        "registering\n",
        install.record.c_str());
    return false;
  }

  for (const IconFile& icon : plan.iconFiles) {
    // Plan lists icon files only when it has at least one image, so there is something to choose
    // from; the next line relies on getting one.
    const RgbaImage* source = IconSourceFor(plan.icons, icon.size);
    (void)WritePngReplacing(icon.path, SquareIcon(*source, icon.size));
  }
  if (plan.serviceText) {
    (void)WriteFileReplacing(plan.servicePath, *plan.serviceText, 0644);
  } else {
    Log("[Desktop] The wrapper's path holds a line end; no D-Bus service file\n");
  }
  if (!record.schemeDefaults.empty() || !dropped.empty()) {
    // Only an absolute path is edited; a relative one would depend on the process's current
    // folder.
    if (record.mimeAppsList.find('/') != 0) {
      Log("[Desktop] No home folder; the URL scheme defaults are not set\n");
    } else {
      (void)EditMimeApps(record.mimeAppsList, [&](std::string text) {
        // Undoing dropped defaults and setting new ones in one edit writes the list once. With the
        // same list the two sets share no type, so neither step disturbs the other.
        if (earlier && earlier->mimeAppsList == record.mimeAppsList) {
          text = RestoreDefaults(std::move(text), dropped);
        }
        for (const SchemeDefault& d : record.schemeDefaults) {
          // The list's values end in a semicolon while setTo is the bare entry name, which is what
          // DefaultApplication is compared with elsewhere.
          text = SetDefaultApplicationsValue(text, d.mimeType, d.setTo + ";");
        }
        return text;
      });
    }
  }
  // With a changed list the old one gets back its values for schemes that are still declared too,
  // since their new defaults now live in the other file.
  if (earlier && earlier->mimeAppsList != record.mimeAppsList && !earlier->schemeDefaults.empty()) {
    (void)EditMimeApps(earlier->mimeAppsList, [&](std::string text) {
      return RestoreDefaults(std::move(text), earlier->schemeDefaults);
    });
  }
  if (!WriteFileReplacing(plan.entryPath, plan.entryText, 0644)) {
    Log("[Desktop] ***************************** Cannot write the desktop entry %s\n",
        plan.entryPath.c_str());
    // The intent record stays on disk, so a later run or a removal still knows the icons, service
    // file and defaults already written.
    return false;
  }
  // Leftovers go only once the new entry stands. The shorter final record is written after that,
  // so a run cut off during the deletions still has them listed.
  for (const std::string& file : intent.files) {
    if (!Holds(record.files, file)) (void)RemoveFile(file);
  }
  (void)WriteRecord(install.record, record);
  RefreshCaches(plan.dataFolder);
  Log("[Desktop] Registered %s: %zu icon sizes, %zu URL schemes\n", plan.entryPath.c_str(),
      plan.iconFiles.size(), record.schemeDefaults.size());
  return true;
}

bool IsRegisteredOnDesktop(const std::string& recordPath) {
  const std::optional<DesktopRecord> record = ReadDesktopRecordFile(recordPath);
  // A record can be whole and still hold an empty entry, as the writer puts the field out even
  // when it is unset.
  return record && !record->entry.empty() && IsFile(record->entry);
}

bool UnregisterFromDesktop(const std::string& recordPath) {
  const std::optional<DesktopRecord> record = ReadDesktopRecordFile(recordPath);
  if (!record) {
    // No record file means there is nothing to undo, which is success. A file that is there but
    // does not parse is kept and reported as failure.
    if (IsFile(recordPath)) {
      Log("[Desktop] The registration record %s cannot be read; nothing is unregistered\n",
          recordPath.c_str());
      return false;
    }
    return true;
  }
  Log("[Desktop] Unregistering %s\n", record->desktopId.c_str());
  // Each step below is called before "&& whole", so an earlier failure does not short-circuit the
  // remaining removals.
  bool whole = true;
  // The entry first, so the menu no longer offers what is being taken away.
  if (!record->entry.empty()) whole = RemoveFile(record->entry) && whole;
  if (!record->schemeDefaults.empty() && record->mimeAppsList.find('/') == 0) {
    whole = EditMimeApps(record->mimeAppsList,
                         [&](std::string text) {
                           return RestoreDefaults(std::move(text), record->schemeDefaults);
                         }) &&
            whole;
  }
  std::string dataFolder;
  for (const std::string& file : record->files) {
    whole = RemoveFile(file) && whole;
    // "/d/applications/a.b.desktop" gives "/d", the folder whose caches are refreshed once the
    // files are gone.
    if (file == record->entry) dataFolder = ParentPath(ParentPath(file));
  }
  if (!dataFolder.empty()) RefreshCaches(dataFolder);
  // The record goes last and only after full success; otherwise it stays, so that the removal can
  // be tried again.
  if (whole) whole = RemoveFile(recordPath);
  return whole;
}
