// Child processes without a shell: posix_spawn of an argument vector with the process
// environment, and waiting for it. The one spawn primitive: the spawner, the tool runs and the
// system move all start their children here.
// Safe from any thread; descriptors made here are close-on-exec, so concurrent spawns in other
// threads never inherit them.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// Every child holds only its standard input, output and error: all other descriptors are closed
// in it, whether or not they were opened close-on-exec.
// Starts argv[0] (a path; with searchPath a bare name is looked up on PATH) with the arguments
// in argv, in workingDir when it is not empty (the caller's working folder is not changed).
// Returns 0 and the child's id, or the posix_spawn error number.
[[nodiscard]] int SpawnProcess(const std::vector<std::string>& argv, pid_t* pid,
                               const std::string& workingDir = {}, bool searchPath = false);
// Waits for the child; returns the raw wait status, or -1 if waiting failed.
int WaitProcess(pid_t pid);
// Spawn and wait: the exit status (0-255), -1 if it could not start or was killed by a signal.
int RunAndWait(const std::vector<std::string>& argv, bool searchPath = false);

// The full form of SpawnProcess: also connects the child's standard input, output and error to
// descriptors of the caller (e.g. the ends of pipes), or joins its standard error to its output.
struct SpawnOptions {
  std::string workingDir;      // empty: the caller's working folder
  bool searchPath = false;     // look a bare argv[0] up on PATH
  int standardInput = -1;      // -1: inherited
  int standardOutput = -1;     // -1: inherited
  int standardError = -1;      // -1: inherited (or joined, below)
  bool errorToOutput = false;  // standard error joins standard output (overrides standardError)
  // A descriptor of the caller that the child holds as descriptor 3 (kPassedDescriptor), the
  // one exception to "standard input, output and error only"; -1: none.
  int passDescriptor = -1;
  // The child leads a new session (setsid): no controlling terminal, so the terminal's hang-up
  // and job control signals never reach it.
  bool newSession = false;
  // "NAME=value" entries added to the process environment for the child (replacing a variable
  // of the same name).
  std::vector<std::string> environment;
};
inline constexpr int kPassedDescriptor = 3;
[[nodiscard]] int SpawnWithOptions(const std::vector<std::string>& argv, pid_t* pid,
                                   const SpawnOptions& options);
