// The file-manager move: the system mv started from an argument vector, its complaint on
// standard error read back as the reason of a failure.
#include "platform/move.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/handles.h"
#include "platform/process.h"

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
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnOptions options;
  options.standardError = writeEnd.get();
  pid_t pid = 0;
  int rc = SpawnWithOptions({kMoveTool, "-T", "--", from, to}, &pid, options);
  writeEnd.reset();
  if (rc != 0) {
    *complaint = std::string("cannot start mv: ") + strerror(rc);
    return -1;
  }
  char chunk[512];
  for (;;) {
    ssize_t got = read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (complaint->size() < kReasonBytes) complaint->append(chunk, static_cast<std::size_t>(got));
  }
  return WaitProcess(pid);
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
  while (!complaint.empty() && (complaint.back() == '\n' || complaint.back() == ' '))
    complaint.pop_back();
  if (complaint.empty()) {
    complaint = status != -1 && WIFEXITED(status)
                    ? "mv ended with status " + std::to_string(WEXITSTATUS(status))
                    : std::string("mv did not finish");
  }
  SetError(error, complaint);
  return false;
}
