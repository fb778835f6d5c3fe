// Test helpers shared by the launch and runtime tests: where the build put the Java probe
// classes and the private test runtime, temporary folders, and running a piece of a test in a
// child process (one VM per process, and code that ends the process) with its output captured.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace java_fixtures {

inline const std::string kClasses = TEST_JAVA_CLASSES;  // probe/*.class
inline const std::string kRuntime = TEST_JAVA_RUNTIME;  // jlink image: bin/java, lib/server/libjvm.so
inline const std::string kJdkHome = TEST_JDK_HOME;

// The shared temporary folder of the tests (removed with everything in it).
using ::TempDir;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  chmod(path.c_str(), mode);
}

struct ChildResult {
  int exitStatus = -1;  // the child's exit status, or -1 when it did not exit normally
  int signal = 0;
  std::string output;   // standard output and standard error, interleaved as written
};

// Runs body in a forked child whose standard output and error go to one file; the child ends
// with the body's result once every process it started has ended.
inline ChildResult RunInChild(const std::function<int()>& body) {
  TempDir outputDir;
  const std::string outputPath = outputDir / "output";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    const int result = body();
    std::fflush(nullptr);
    while (wait(nullptr) > 0) {
    }
    _exit(result);
  }
  ChildResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.output = ReadText(outputPath);
  return result;
}

// The lines of a text that begin with prefix, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace java_fixtures
