// posix_spawn of argument vectors (never a shell) and waiting for the children.
#include "platform/process.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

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

// Owns a posix_spawnattr_t for the span of one spawn.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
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
  if (rc == 0 && options.passDescriptor >= 0) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), options.passDescriptor, kPassedDescriptor);
  }
  // The child holds its standard input, output and error only (and a passed descriptor). The
  // system opens every descriptor close-on-exec, but libraries do not all do so (libcurl's
  // sockets and wake-up pair), and a child must not keep a download's connection or an
  // install's file open.
  const int firstClosed = options.passDescriptor >= 0 ? kPassedDescriptor + 1 : STDERR_FILENO + 1;
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), firstClosed);
  if (rc == 0 && !options.workingDir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDir.c_str());
  }
  if (rc != 0) return rc;
  SpawnAttributes attributes;
  if (!attributes.ok()) return ENOMEM;
  if (options.newSession) rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
  if (rc != 0) return rc;
  // The environment: the caller's, with the additions in place of variables of their names.
  std::vector<std::string> added = options.environment;
  std::vector<char*> envp;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view entry(*item);
    const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& add) {
      const std::size_t eq = add.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(add).substr(0, eq);
    });
    if (!replaced) envp.push_back(*item);
  }
  for (std::string& add : added) envp.push_back(add.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  rc = options.searchPath ? posix_spawnp(&child, argv[0].c_str(), actions.get(), attributes.get(),
                                         args.data(), envp.data())
                          : posix_spawn(&child, argv[0].c_str(), actions.get(), attributes.get(),
                                        args.data(), envp.data());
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
