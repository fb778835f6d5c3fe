// posix_spawn of argument vectors (never a shell) and waiting for the children.
#include "platform/process.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Owns a posix_spawn_file_actions_t for the span of one spawn.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

int SpawnWithOptions(const std::vector<std::string>& argv, pid_t* pid,
                     const SpawnOptions& options) {
  if (argv.empty()) return EINVAL;  // an empty path is tried: the system reports it
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  FileActions actions;
  if (!actions.ok()) return ENOMEM;
  int rc = 0;
  if (options.standardInput >= 0) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), options.standardInput, STDIN_FILENO);
  }
  if (rc != 0) return rc;
  if (options.standardError >= 0 && !options.errorToOutput) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), options.standardError, STDERR_FILENO);
  }
  if (rc != 0) return rc;
  if (options.standardOutput >= 0) {
    // dup2 clears close-on-exec on the child's copy only.
    rc = posix_spawn_file_actions_adddup2(actions.get(), options.standardOutput, STDOUT_FILENO);
    if (rc == 0 && options.errorToOutput) {
      rc = posix_spawn_file_actions_adddup2(actions.get(), options.standardOutput, STDERR_FILENO);
    }
  } else if (options.errorToOutput) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  }
  // The child holds its standard input, output and error only. The system opens every descriptor
  // close-on-exec, but libraries do not all do so (libcurl's sockets and wake-up pair), and a
  // child must not keep a download's connection or an install's file open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc == 0 && !options.workingDir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDir.c_str());
  }
  if (rc != 0) return rc;
  pid_t child = 0;
  rc = options.searchPath
           ? posix_spawnp(&child, argv[0].c_str(), actions.get(), nullptr, args.data(), environ)
           : posix_spawn(&child, argv[0].c_str(), actions.get(), nullptr, args.data(), environ);
  if (rc == 0 && pid) *pid = child;
  return rc;
}

int SpawnProcess(const std::vector<std::string>& argv, pid_t* pid, const std::string& workingDir,
                 bool searchPath) {
  SpawnOptions options;
  options.workingDir = workingDir;
  options.searchPath = searchPath;
  return SpawnWithOptions(argv, pid, options);
}

int WaitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, 0);
    if (done == pid) return status;
    if (done < 0 && errno == EINTR) continue;
    return -1;
  }
}

int RunAndWait(const std::vector<std::string>& argv, bool searchPath) {
  pid_t pid = 0;
  if (SpawnProcess(argv, &pid, {}, searchPath) != 0) return -1;
  int status = WaitProcess(pid);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
