// The launcher's JRE name and runtime folder.
#include "launcher/launcher_runtime.h"

#include <cstdio>

#include "stream/records.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// The override file's one field, as the wrapper reads it.
constexpr std::size_t kOverrideFieldMax = 500;

}  // namespace

std::string LauncherJreName(const std::string& masterFolder) {
  const std::string path = PathJoin(masterFolder, "BXApps", "JreNameOverride");
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    Log("No JRE name override!\n");
    return kDefaultLauncherJreName;
  }
  // The whole field, as the wrapper takes it: a shorter name would name another folder than
  // the one the wrapper installed the runtime in.
  std::string name = ReadFileStringField(file, kOverrideFieldMax);
  std::fclose(file);
  if (name == "-") {
    Log("Ignoring JRE name -, using Mac64JRE\n");
    return kDefaultLauncherJreName;
  }
  Log("JRE name overridden to %s\n", name.c_str());
  return name;
}

std::optional<std::string> LocateLauncherRuntime(const std::string& masterFolder,
                                                 const std::string& jreName) {
  const std::optional<std::string> folder = PickFolder(masterFolder, jreName);
  if (!folder) {
    Log("[Launcher] ************************* No Java runtime %s found in %s\n", jreName.c_str(),
        masterFolder.c_str());
    return std::nullopt;
  }
  Log("[Launcher] Located existing JRE runtime = %s\n", folder->c_str());
  const std::string path = PathJoin(masterFolder, *folder);
  Log("[Launcher] JRE path is %s\n", path.c_str());
  return path;
}
