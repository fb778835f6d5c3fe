// Test helpers shared by the launch and runtime tests: where the build put the Java probe
// classes and the private test runtime, temporary folders, and running a piece of a test in a
// child process (one VM per process, and code that ends the process) with its output captured.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace java_fixtures {

inline const std::string kClasses = TEST_JAVA_CLASSES;  // probe/*.class
inline const std::string kRuntime =
    TEST_JAVA_RUNTIME;  // jlink image: bin/java, lib/server/libjvm.so
inline const std::string kJdkHome = TEST_JDK_HOME;

// The shared temporary folder of the tests (removed with everything in it).
using ::TempDir;

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  chmod(path.c_str(), mode);
}

// A piece of a test in a forked child, its output and exit status collected.
using ::ChildResult;
using ::RunInChild;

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
