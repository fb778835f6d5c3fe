// Bundle loading by dlopen of the bundle's executable in Contents/MacOS. Called on the launching
// thread only; the loaded library stays loaded for the life of the process.
#include "platform/bundle_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "platform/handles.h"

std::optional<CodeBundle> CreateCodeBundle(const std::string& folder) {
  struct stat info {};
  if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return CodeBundle{folder};
}

namespace {

std::string MacOSFolder(const std::string& bundleFolder) {
  std::string macos = bundleFolder;
  if (macos.empty() || macos.back() != '/') macos += '/';
  return macos + "Contents/MacOS";
}

}  // namespace

std::string BundleExecutableName(const std::string& bundleFolder) {
  UniqueDir dir(opendir(MacOSFolder(bundleFolder).c_str()));
  std::string first;
  if (!dir) return first;
  while (dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name[0] != '.' && (first.empty() || name < first)) first = name;
  }
  return first;
}

bool LoadBundleExecutable(const CodeBundle& bundle, std::string* error) {
  const std::string macos = MacOSFolder(bundle.folder);
  if (access(macos.c_str(), F_OK) != 0) {
    if (error) *error = "no executable folder " + macos;
    return false;
  }
  const std::string name = BundleExecutableName(bundle.folder);
  if (name.empty()) {
    if (error) *error = "no executable in " + macos;
    return false;
  }
  const std::string executable = macos + "/" + name;
  // RTLD_GLOBAL, as a loaded bundle's symbols are visible to what is loaded later.
  if (dlopen(executable.c_str(), RTLD_LAZY | RTLD_GLOBAL) == nullptr) {
    if (error) {
      const char* reason = dlerror();
      *error = reason ? reason : "cannot load " + executable;
    }
    return false;
  }
  return true;
}
