// Bundle loading by dlopen of the one entry of Contents/MacOS. Called on the launching thread
// only; the loaded library stays loaded for the life of the process.
#include "platform/bundle_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>

#include "platform/handles.h"

std::optional<CodeBundle> CreateCodeBundle(const std::string& folder) {
  struct stat info {};
  if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  return CodeBundle{folder};
}

bool LoadBundleExecutable(const CodeBundle& bundle, std::string* error) {
  std::string macos = bundle.folder;
  if (macos.empty() || macos.back() != '/') macos += '/';
  macos += "Contents/MacOS";
  UniqueDir dir(opendir(macos.c_str()));
  if (!dir) {
    if (error) *error = "no executable folder " + macos;
    return false;
  }
  std::string executable;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] != '.') {
      executable = macos + "/" + entry->d_name;
      break;
    }
  }
  if (executable.empty()) {
    if (error) *error = "no executable in " + macos;
    return false;
  }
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
