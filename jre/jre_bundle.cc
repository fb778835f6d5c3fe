// Runtime bundle preparation. Each step of the layout change is a system call standing in for
// the tool command whose text it logs; results are ignored as the steps go on regardless.
// Worker thread only.
#include "jre/jre_bundle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/bundle_loader.h"
#include "platform/handles.h"
#include "platform/move.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view kStage = "OSX JRE initialisation";
constexpr std::size_t kBundleSuffixLength = 7;  // ".plugin"
constexpr std::size_t kMaxCommandText = 10000;

// Where the bundle executable may point, in order (the Linux names of the runtime library and of
// the launcher library).
constexpr std::string_view kExecutableTargets[][2] = {{"lib", "server/libjvm.so"},
                                                      {"lib", "libjli.so"}};

std::string Quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

void LogCommand(const std::string& text) {
  Log("[LNS] Running %.*s\n", static_cast<int>(std::min(text.size(), kMaxCommandText - 1)),
      text.c_str());
}

// Every entry of a folder, "." and ".." included, sorted by name as a listing shows them.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) names.emplace_back(entry->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `ln -s target link`: a link path that is a folder (or a link to one) receives the new link
// inside it, under the target's last name.
void MakeSymbolicLink(const std::string& target, const std::string& link) {
  LogCommand("ln -s " + Quoted(target) + " " + Quoted(link));
  std::string where = link;
  struct stat info {};
  if (stat(link.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) PathAppend(where, BaseName(target));
  (void)symlink(target.c_str(), where.c_str());
}

// `mv entries... into` (the text logged), carried out into `actual`: a rename, or a move across
// file systems.
void MoveEntriesInto(const std::string& from, const std::vector<std::string>& names,
                     const std::string& into, const std::string& actual) {
  std::string text = "mv";
  for (const std::string& name : names) text += " " + Quoted(PathJoin(from, name));
  LogCommand(text + " " + Quoted(into));
  for (const std::string& name : names) {
    const std::string source = PathJoin(from, name);
    const std::string target = PathJoin(actual, name);
    if (rename(source.c_str(), target.c_str()) != 0 && errno == EXDEV) {
      (void)MoveItem(source, target, nullptr);
    }
  }
}

}  // namespace

std::string PrepareJREBundle(const std::string& bundlePath,
                             const std::function<void(const std::string& staging)>& beforePlacing) {
  LogStageStart(std::string(kStage).c_str());
  std::string plainFolder =
      bundlePath.substr(0, bundlePath.size() - std::min(bundlePath.size(), kBundleSuffixLength));
  Log("[OSX JRE] Alias JRE path is %s\n", plainFolder.c_str());

  const std::string macosFolder = PathJoin(bundlePath, "Contents", "MacOS");
  LogCommand("ls " + Quoted(macosFolder));
  // The same entry the bundle loader loads, also when the folder holds more than one.
  const std::string executableName = BundleExecutableName(bundlePath);
  Log("[LNS] Got executable name: %s\n", executableName.c_str());

  const std::string executablePath = PathJoin(macosFolder, executableName);
  LogCommand("/usr/bin/readlink " + Quoted(executablePath));
  std::string linkTarget(kMaxPathBytes, '\0');
  const ssize_t length = readlink(executablePath.c_str(), linkTarget.data(), linkTarget.size() - 1);
  linkTarget.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  Log("[LNS] Got target path: %s\n", linkTarget.c_str());

  // The plain folder is what the runtime search finds: it is filled under a passing name and
  // takes its own name last, whole, with the bundle's links already pointing at it.
  const std::string staging = CreateTransientFolderBeside(plainFolder, "jre");
  if (staging.empty()) {
    // Nothing was moved yet: the runtime stays whole in the bundle, and no runtime is found.
    LogStageEnd(std::string(kStage).c_str());
    return plainFolder;
  }

  std::string home = PathJoin(bundlePath, "Contents", "Home", "jre");
  if (FileExists(home)) {
    Log("[LNS] Detected subJRE in JDK bundle\n");
  } else {
    Log("[LNS] Detected JRE bundle\n");
    home = PathJoin(bundlePath, "Contents", "Home");
  }

  std::vector<std::string> visible;
  std::vector<std::string> hidden;
  for (std::string& name : FolderEntries(home)) {
    (name[0] == '.' ? hidden : visible).push_back(std::move(name));
  }
  MoveEntriesInto(home, visible, plainFolder, staging);
  std::string removeText = "rm";
  for (const std::string& name : hidden) removeText += " " + Quoted(PathJoin(home, name));
  LogCommand(removeText);
  for (const std::string& name : hidden) (void)unlink(PathJoin(home, name).c_str());
  LogCommand("rmdir " + Quoted(home));
  (void)rmdir(home.c_str());
  MakeSymbolicLink(plainFolder, home);
  LogCommand("rm " + Quoted(executablePath));
  (void)unlink(executablePath.c_str());

  if (!linkTarget.empty()) {
    // A relative target now resolves through the link made in place of the home.
    MakeSymbolicLink(linkTarget, executablePath);
  } else {
    bool linked = false;
    for (const auto& [folder, library] : kExecutableTargets) {
      const std::string target = PathJoin(plainFolder, folder, library);
      if (FileExists(PathJoin(staging, folder, library))) {
        MakeSymbolicLink(target, executablePath);
        linked = true;
        break;
      }
    }
    if (!linked) Log("[WARNING] Unable to find a link target for the JRE bundle!\n");
  }

  LogCommand("chmod a+x " + Quoted(PathJoin(plainFolder, "lib", "jspawnhelper")));
  const std::string spawnHelper = PathJoin(staging, "lib", "jspawnhelper");
  struct stat info {};
  if (stat(spawnHelper.c_str(), &info) == 0) {
    (void)chmod(spawnHelper.c_str(), (info.st_mode & 07777) | 0111);
  }
  if (beforePlacing) beforePlacing(staging);
  if (rename(staging.c_str(), plainFolder.c_str()) != 0) {
    // A plain folder left by an earlier install that could not be removed: fill it as before.
    Log("[OSX JRE] Could not rename %s to %s [%d]; moving its entries\n", staging.c_str(),
        plainFolder.c_str(), errno);
    (void)MakeFolder(plainFolder);
    std::vector<std::string> names;
    for (std::string& name : FolderEntries(staging)) {
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    MoveEntriesInto(staging, names, plainFolder, plainFolder);
    (void)rmdir(staging.c_str());
  }
  LogStageEnd(std::string(kStage).c_str());
  return plainFolder;
}

std::string LocateBundleJava(const std::string& folder) {
  std::string path = PathJoin(folder, "Contents", "Home", "bin", "java");
  if (chmod(path.c_str(), 0755) != 0) LogImportant("Error setting java to executable!\n");
  return path;
}

std::string BundleUnpack200Path(const std::string& folder) {
  return PathJoin(folder, "Contents", "Home", "bin", "unpack200");
}

std::string LocateBundleUnpack200(const std::string& folder) {
  std::printf("[Locating UP200] %s\n", folder.c_str());
  std::printf("[Locating UP200] %s\n", PathJoin(folder, "Contents", "Home", "bin").c_str());
  std::fflush(stdout);
  std::string path = BundleUnpack200Path(folder);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    // Pack200 went with Java 14: a newer runtime has no tool, and needs none.
    Log("[Locating UP200] No unpack200 in this runtime (none from Java 14 on): %s\n", path.c_str());
    return {};
  }
  // Never writable for others in a per-user install: the tool runs on what it unpacks.
  if (chmod(path.c_str(), InstallFolderMode()) != 0) {
    LogImportant("Error setting unpack200 to executable!\n");
  }
  std::printf("[Locating UP200] Result is %s\n", path.c_str());
  std::fflush(stdout);
  return path;
}

void OverrideCACerts(const std::string& overrideFile, const std::string& plainFolder) {
  if (!FileExists(overrideFile)) {
    Log("[Extractor] Override CACerts does not exist.\n");
    return;
  }
  const std::string target = PathJoin(plainFolder, "lib", "security", "cacerts");
  Log("[Extractor] CACerts path %s exists\n", overrideFile.c_str());
  Log("[Extractor] TargetCACerts path is %s\n", target.c_str());
  if (FileExists(target)) {
    Log("[Extractor] Removing old cacerts file\n");
    const int result = std::remove(target.c_str()) == 0 ? 0 : -1;
    Log("[Extractor] Result = %d\n", result);
  }
  CopyFile(overrideFile, target);
}
