// The launch file and the LSO file: readers and writers.
#include "launch/launch_file.h"

#include "stream/records.h"
#include "support/text.h"

namespace {

// One limit for text fields on both sides: the readers pass it as it is, the writers pass it
// through FileFieldMax first.
constexpr std::size_t kFieldMax = kDefaultFieldMax;

// Past the end of a file (or after a read error) every further field reads as empty.
bool NothingLeft(std::FILE* file) { return std::feof(file) || std::ferror(file); }

// Reads a count and that many text fields. A count of 0 or less reads none; once the list is
// full, the reading stops at the end of the file (the fields there would all be empty).
LaunchFileList ReadList(std::FILE* file, std::vector<std::string>& entries) {
  // The count is kept as the file gives it, so it can differ from the number of entries stored.
  LaunchFileList list;
  list.count = ReadFileLongField(file);
  for (int64_t i = 0; i < list.count; ++i) {
    const bool full = entries.size() >= kLaunchListCapacity;
    if (NothingLeft(file)) {
      // Below capacity the loop goes on past the end: a count of 5 with two fields left still
      // gives five entries, the last ones empty. Only a full list stops here, which keeps a huge
      // count from looping on.
      if (full) break;
    } else {
      ++list.readBeforeEnd;
    }
    std::string value = ReadFileStringField(file, kFieldMax);
    if (full) {
      // The field was still read, although its text is thrown away, because the next field of the
      // file starts only after it. With two more fields than the capacity, dropped ends at 2.
      ++list.dropped;
    } else {
      entries.push_back(std::move(value));
    }
  }
  return list;
}

// Writes the layout ReadList expects: the count first, then that many text fields.
void AppendList(Records& out, const std::vector<std::string>& items) {
  AppendLongField(out, static_cast<int64_t>(items.size()));
  for (const std::string& item : items) AppendStringField(out, item, FileFieldMax(kFieldMax));
}

// The builders append without checking each step, so a failure shows only here, and then no bytes
// are handed out. On success the bytes are moved out, which leaves the records spent.
std::optional<std::vector<uint8_t>> Finish(Records& out, const char* what, std::string* error) {
  if (!out.ok()) {
    if (error != nullptr) *error = std::string(what) + ": " + out.error;
    return std::nullopt;
  }
  return std::move(out.bytes);
}

}  // namespace

// Fields have no names in the file, only positions, so the order of these reads must match
// BuildLaunchFile exactly. The caller keeps the open file; it is not closed here.
LaunchFileRead ReadLaunchFile(std::FILE* file) {
  LaunchFileRead read;
  LaunchFile& f = read.file;
  f.version = static_cast<int>(ReadFileLongField(file));
  f.mainClass = ReadFileStringField(file, kFieldMax);
  f.classOnUpdate = ReadFileStringField(file, kFieldMax);
  f.appName = ReadFileStringField(file, kFieldMax);
  f.osIcns = ReadFileStringField(file, kFieldMax);
  f.urlRequired = ReadFileFlagField(file);
  f.jvmMemMb = ReadFileLongField(file);
  f.jvmStackMb = ReadFileLongField(file);
  read.classpath = ReadList(file, f.classpath);
  read.extraArgs = ReadList(file, f.extraArgs);
  // Fields newer than the file's version are not read and keep their defaults. A version 4 file,
  // for example, ends after the two install classes.
  if (f.version >= 3) f.jreCompatibilityClass = ReadFileStringField(file, kFieldMax);
  if (f.version >= 4) {
    f.postInstallClass = ReadFileStringField(file, kFieldMax);
    f.preUninstallClass = ReadFileStringField(file, kFieldMax);
  }
  if (f.version >= 5) read.appJvmOptions = ReadList(file, f.appJvmOptions);
  if (f.version >= 6) f.mustFork = ReadFileFlagField(file);
  return read;
}

// Values the chosen version has no place for are left out without an error: appJvmOptions set on a
// version 4 launch are not written.
std::optional<std::vector<uint8_t>> BuildLaunchFile(const LaunchFile& launch, std::string* error) {
  if (launch.version < kMinLaunchFileVersion || launch.version > kMaxLaunchFileVersion) {
    if (error != nullptr) {
      *error = "the launch file version must be " + std::to_string(kMinLaunchFileVersion) + " to " +
               std::to_string(kMaxLaunchFileVersion);
    }
    return std::nullopt;
  }
  const std::size_t text = FileFieldMax(kFieldMax);
  Records out;
  AppendLongField(out, launch.version);
  AppendStringField(out, launch.mainClass, text);
  AppendStringField(out, launch.classOnUpdate, text);
  AppendStringField(out, launch.appName, text);
  AppendStringField(out, launch.osIcns, text);
  AppendFlagField(out, launch.urlRequired);
  AppendLongField(out, launch.jvmMemMb);
  AppendLongField(out, launch.jvmStackMb);
  AppendList(out, launch.classpath);
  AppendList(out, launch.extraArgs);
  if (launch.version >= 3) AppendStringField(out, launch.jreCompatibilityClass, text);
  if (launch.version >= 4) {
    AppendStringField(out, launch.postInstallClass, text);
    AppendStringField(out, launch.preUninstallClass, text);
  }
  if (launch.version >= 5) AppendList(out, launch.appJvmOptions);
  if (launch.version >= 6) AppendFlagField(out, launch.mustFork);
  return Finish(out, "launch file", error);
}

// This file is a single list with no version in front.
LsoFileRead ReadLsoFile(std::FILE* file) {
  LsoFileRead read;
  read.list = ReadList(file, read.options);
  return read;
}

std::optional<std::vector<uint8_t>> BuildLsoFile(std::span<const std::string> jvmOptions,
                                                 std::string* error) {
  Records out;
  AppendList(out, std::vector<std::string>(jvmOptions.begin(), jvmOptions.end()));
  return Finish(out, "options file", error);
}

std::string LsoFilePath(std::string_view masterFolder, std::string_view jreFolder) {
  // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
  // "/x/SomeJRE" becomes "SomeJRE".
  const std::string_view bareName = jreFolder.substr(jreFolder.find_last_of('/') + 1);
  return PathJoin(masterFolder, kLsoFolder, std::string(kLsoFilePrefix).append(bareName));
}
