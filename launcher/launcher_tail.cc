// Reading and logging the launcher's tail.
#include "launcher/launcher_tail.h"

#include <cstdio>

#include "platform/handles.h"
#include "stream/records.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// The "e" opens the file close-on-exec, so a program started later does not inherit it. A failed
// open gives an empty handle, which the callers test for.
UniqueFile OpenForReading(const std::string& path) {
  return UniqueFile(std::fopen(path.c_str(), "rbe"));
}

// The tail file of the bundle that holds the executable: <its folder>/../Resources/Tail.
UniqueFile OpenResourcesTail(const std::string& executablePath) {
  const std::string absolute = AbsolutePath(executablePath);
  Log("[Extractor] The absolute wrapper path is %s\n", absolute.c_str());
  Log("[Extractor] The executable name is %s\n", executablePath.c_str());
  const std::string folder = ParentPath(absolute);
  Log("[Launcher] The executable dir is %s\n", folder.c_str());
  // The ".." stays in the path for the file system to resolve, so the log shows
  // .../Contents/MacOS/../Resources/Tail.
  const std::string path = PathJoin(folder, "..", "Resources", "Tail");
  Log("[Launcher] No tail found. Trying %s\n", path.c_str());
  UniqueFile file = OpenForReading(path);
  if (!file) {
    Log("[Launcher] ************************* Failed to extract wrapper tail - couldn't open "
        "file %s\n",
        path.c_str());
  }
  return file;
}

}  // namespace

std::optional<TailFields> ReadLauncherTail(const std::string& executablePath,
                                           std::span<const uint8_t> tailMarker) {
  UniqueFile file = OpenForReading(executablePath);
  if (!file) {
    Log("Failed to extract wrapper tail - couldn't open file %s\n", executablePath.c_str());
    return std::nullopt;
  }
  // No seek stands between this search and the reading of the fields: they are read from where
  // FindMarker leaves the file, which has to be just behind the marker.
  if (FindMarker(file.get(), tailMarker, "Tail") >= 0) {
    Log("[Launcher] Found tail marker\n");
  } else {
    // From here on `file` is the Tail file, still at its first byte. It is not searched for a
    // marker, so its fields must begin there.
    file = OpenResourcesTail(executablePath);
    if (!file) return std::nullopt;
  }
  TailFields tail = ReadLauncherTailFields(file.get());
  // The layout table sets the order and labels of the lines; `field.value` is a pointer to the
  // TailFields member to print.
  for (const TailField& field : TailLayout()) {
    if (field.inLauncherTail) LogLauncherProperty(field.label, tail.*field.value);
  }
  return tail;
}

void LogLauncherProperty(std::string_view label, const std::optional<std::string>& value) {
  // A string_view need not end in a zero byte, so the label is printed by its length, which "%.*s"
  // takes as an int.
  const int labelLength = static_cast<int>(label.size());
  if (!value) {
    Log("[Launcher] %.*s = NULL", labelLength, label.data());
  } else if (value->size() < 100) {
    Log("[Launcher] %.*s = %s\n", labelLength, label.data(), value->c_str());
  } else {
    Log("[Launcher] %.*s = %.99s...\n", labelLength, label.data(), value->c_str());
  }
}
