// The spawner: an argument list (executable first) for running a Java runtime tool such as
// unpack200 or "java -Xshare:dump" as a child process with posix_spawn and the process
// environment, with no shell and no search along PATH. A spawner belongs to one thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Room for 500 entries with the last always empty, so at most 499 are stored.
inline constexpr std::size_t kSpawnerSlots = 500;

struct Spawner {
  std::vector<std::string> arguments;  // entry 0 is the executable path
};

// Logs "[Spawner] Creating spawner\n".
Spawner CreateSpawner();
// Logs the executable and stores it as the first entry; call it before AppendSpawnerArg.
void SetSpawnerExe(Spawner& spawner, std::string_view path);
// Stores the text, or logs the "couldn't append" warning and drops it when the list is full.
void AppendSpawnerArg(Spawner& spawner, std::string_view text);
// Starts the child (in workingFolder when given and it can be entered, else in this process's
// working folder, which never changes)
// and waits: its exit status (0-255), -1 when posix_spawn failed, 0 when it died by a signal.
int runSpawnerAndWait(const Spawner& spawner, const std::string& workingFolder = {});
// Starts the child without waiting: 0, or -1 when posix_spawn failed.
int RunSpawner(const Spawner& spawner, const std::string& workingFolder = {});
// Releases the list (the spawner is empty afterwards).
void FreeSpawner(Spawner& spawner);
