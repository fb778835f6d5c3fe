// The file-manager move: the system mv started from an argument vector, its complaint on
// standard error read back as the reason of a failure.
#include "platform/move.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char** environ;

namespace {

constexpr char kMoveTool[] = "/bin/mv";
constexpr std::size_t kReasonBytes = 4096;

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Runs mv -T -- from to; returns its wait status (-1 when it could not run) and its standard
// error in *complaint.
int RunMove(const std::string& from, const std::string& to, std::string* complaint) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  std::vector<std::string> argv{kMoveTool, "-T", "--", from, to};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kMoveTool, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *complaint = std::string("cannot start mv: ") + strerror(rc);
    return -1;
  }
  char chunk[512];
  for (;;) {
    ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (complaint->size() < kReasonBytes) complaint->append(chunk, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bool MoveItem(const std::string& from, const std::string& to, std::string* error) {
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0) {
    SetError(error, "The item \"" + from + "\" couldn't be moved: " + strerror(errno) + ".");
    return false;
  }
  if (lstat(to.c_str(), &info) == 0) {
    SetError(error, "\"" + from + "\" couldn't be moved because an item named \"" + to +
                        "\" already exists.");
    return false;
  }
  std::string complaint;
  int status = RunMove(from, to, &complaint);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  while (!complaint.empty() && (complaint.back() == '\n' || complaint.back() == ' ')) complaint.pop_back();
  if (complaint.empty()) {
    complaint = status != -1 && WIFEXITED(status)
                    ? "mv ended with status " + std::to_string(WEXITSTATUS(status))
                    : std::string("mv did not finish");
  }
  SetError(error, complaint);
  return false;
}
