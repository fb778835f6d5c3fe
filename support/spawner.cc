// The spawner: its argument list and its runs over the spawn primitive of platform/process.h,
// with the log lines of the wrapper's tool runs.
#include "support/spawner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/process.h"
#include "support/log.h"

Spawner CreateSpawner() {
  Log("[Spawner] Creating spawner\n");
  return Spawner{};
}

void SetSpawnerExe(Spawner& spawner, std::string_view path) {
  std::string text(path);
  Log("[Spawner] Setting spawner exe to %s\n", text.c_str());
  std::fflush(stdout);
  AppendSpawnerArg(spawner, text);
}

void AppendSpawnerArg(Spawner& spawner, std::string_view text) {
  std::string value(text);
  if (spawner.arguments.size() >= kSpawnerSlots - 1) {
    Log("[Spawner] WARNING: couldn't append argument %s\n", value.c_str());
    return;
  }
  Log("[Spawner] Appended argument %s\n", value.c_str());
  spawner.arguments.push_back(std::move(value));
}

namespace {

// Whether a change into the folder would succeed: a folder this process may search.
bool CanEnter(const std::string& folder) {
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         access(folder.c_str(), X_OK) == 0;
}

// 0 and the child's id, or -1 after the "Launch Error" line. A working folder that cannot be
// entered is not an error: the child runs in this process's working folder, as after a failed
// change of folder. An empty executable path is handed to posix_spawn like any other.
int Start(const Spawner& spawner, const std::string& workingFolder, pid_t* pid) {
  const std::string folder = workingFolder.empty() || CanEnter(workingFolder) ? workingFolder : "";
  int error = spawner.arguments.empty() ? EINVAL : SpawnProcess(spawner.arguments, pid, folder);
  if (error != 0) {
    Log("Launch Error %d.\n", error);
    return -1;
  }
  return 0;
}

}  // namespace

int runSpawnerAndWait(const Spawner& spawner, const std::string& workingFolder) {
  pid_t pid = 0;
  if (Start(spawner, workingFolder, &pid) != 0) return -1;
  Log("Spawn call returned %d.\n", 0);
  int status = WaitProcess(pid);
  Log("Spawn call done %d %d.\n", static_cast<int>(pid), status);
  if (status != -1 && WIFEXITED(status)) return WEXITSTATUS(status);
  Log("[Spawner] runSpawnerAndWait returned %d\n", 0);
  return 0;
}

int RunSpawner(const Spawner& spawner, const std::string& workingFolder) {
  pid_t pid = 0;
  return Start(spawner, workingFolder, &pid);
}

void FreeSpawner(Spawner& spawner) { spawner.arguments.clear(); }
