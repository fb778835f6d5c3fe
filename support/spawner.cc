// The spawner: its argument list and its runs over the spawn primitive of platform/process.h,
// with the log lines of the wrapper's tool runs.
#include "support/spawner.h"

#include <sys/wait.h>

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

// 0 and the child's id, or -1 after the "Launch Error" line.
int Start(const Spawner& spawner, const std::string& workingFolder, pid_t* pid) {
  int error = spawner.arguments.empty() ? EINVAL
                                        : SpawnProcess(spawner.arguments, pid, workingFolder);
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
