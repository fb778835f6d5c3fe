// Test helpers: whole-file reads and writes, a temporary folder removed with everything in it, the
// capture of what the process writes to standard output (or standard error) through a temporary
// file and dup2, for checking log lines byte for byte, and running a piece of a test in a forked
// child (code that ends the process, one VM per process) with its output and exit status; what
// a spawned child inherits; and the tail and params markers as hex text.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/process.h"

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh folder "<parent>/<tag>-XXXXXX" (default below /tmp), removed with its contents at the
// end. path() is empty when the folder could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp", std::string_view tag = "support-test") {
    std::string pattern = parent + "/" + std::string(tag) + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class CapturedStream {
 public:
  explicit CapturedStream(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    fflush(stream_);
    char name[] = "/tmp/support-capture-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~CapturedStream() { Finish(); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Restores the stream and returns everything written since construction.
  std::string Finish() {
    if (saved_ < 0) return text_;
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    off_t size = lseek(file_, 0, SEEK_END);
    text_.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0) (void)!pread(file_, text_.data(), text_.size(), 0);
    close(file_);
    return text_;
  }

 private:
  FILE* stream_;
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

struct CapturedStdout : CapturedStream {
  CapturedStdout() : CapturedStream(stdout) {}
};
struct CapturedStderr : CapturedStream {
  CapturedStderr() : CapturedStream(stderr) {}
};

struct ChildResult {
  int exitStatus = -1;  // the child's exit status, or -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, or 0
  std::string output;   // standard output and standard error, interleaved as written
  bool exited() const { return exitStatus >= 0; }
};

// Runs body in a forked child whose standard output and error go to one file; the child ends
// with the body's result once every process it started has ended.
inline ChildResult RunInChildWithResult(const std::function<int()>& body) {
  ChildResult result;
  char name[] = "/tmp/support-child-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return result;
  unlink(name);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    const int exitStatus = body();
    std::fflush(nullptr);
    while (wait(nullptr) > 0) {
    }
    _exit(exitStatus);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  result.output.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size > 0) (void)!pread(fd, result.output.data(), result.output.size(), 0);
  close(fd);
  return result;
}

// The same for a body with or without a result: one that returns nothing exits with 0.
template <typename Body>
ChildResult RunInChild(Body&& body) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    return RunInChildWithResult([&body] {
      body();
      return 0;
    });
  } else {
    return RunInChildWithResult([&body] { return static_cast<int>(body()); });
  }
}

// The descriptors a child started now holds, as `ls -l /proc/self/fd` lists them in it: one line
// per descriptor, "<number> -> <target>" (a path, "socket:[...]", "pipe:[...]"). Besides 0 to 2
// (its output is a pipe) only ls's own listing of that folder belongs to the child.
inline std::string DescriptorsOfAChild() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  SpawnOptions options;
  options.standardOutput = fds[1];
  pid_t pid = 0;
  const int rc = SpawnWithOptions({"/bin/ls", "-l", "/proc/self/fd/"}, &pid, options);
  close(fds[1]);
  std::string listing;
  char chunk[4096];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, got);
  close(fds[0]);
  if (rc != 0) return "spawn failed";
  (void)WaitProcess(pid);
  return listing;
}

// The tail and params markers as hex text: the bytes exist only in memory while a test runs,
// never whole in a binary. The bundle format fixes these values.
inline constexpr std::string_view kTailMarkerHex =
    "1d432a505b7a1f642347212417323c50216c0466295c297b0b5b19332f4f0f4d"
    "2758182415394e792b7615593d574900112905652b1070665e2d406075433008"
    "614a747e401b533b5646371e4b2c725930443a3c2f44782b2665717139732523"
    "101451243170104a0d05572a060a53214d2c130036291a74472d1a552c2f4263";
inline constexpr std::string_view kParamsMarkerHex =
    "59bdc952aa35adbb10efde672c47e0b5d4821f8152a102442aebaa7b793b9345"
    "aed2097a3e2f2efaff1df09b197c15b81e6dc610417e5ced51b1191c3ce294d8";

// The bytes of even-length lowercase or uppercase hex text (a test's own constants).
inline std::string BytesFromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return bytes;
}

struct ProcessRun {
  int status = -1;      // the exit status, or -1 when it was killed or did not start
  bool killed = false;  // onOutput asked for it to be killed
  std::string output;   // standard output and standard error, interleaved as written
};

// Runs argv (no shell) in workingDir (empty: this process's) with standard output and error on
// one pipe, to its end; killed after `timeout`. `onOutput`, when given, sees the output collected
// so far after each read, while the process runs; returning false kills the process (SIGKILL),
// and what it wrote before it ended is still read.
inline ProcessRun RunProcessToEnd(const std::vector<std::string>& argv,
                                  const std::string& workingDir = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                  const std::function<bool(const std::string&)>& onOutput = {}) {
  ProcessRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  SpawnOptions options;
  options.workingDir = workingDir;
  options.standardOutput = fds[1];
  options.errorToOutput = true;
  pid_t pid = -1;
  const int spawned = SpawnWithOptions(argv, &pid, options);
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (spawned == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      run.output += "\n<killed: still running after the time limit>";
      break;
    }
    char buffer[4096];
    const ssize_t count = read(fds[0], buffer, sizeof buffer);
    if (count <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(count));
    if (onOutput && !run.killed && !onOutput(run.output)) {
      kill(pid, SIGKILL);
      run.killed = true;
    }
  }
  close(fds[0]);
  if (spawned != 0) return run;
  const int status = WaitProcess(pid);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}
