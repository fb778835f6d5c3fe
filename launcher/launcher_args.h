// The launcher's Java-style command line: JVM options, "-cp"/"-classpath", the main class and
// the application arguments. Pure logic; no shared state.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Room for JVM options and for application arguments; a command line with more is refused.
inline constexpr std::size_t kMaxLauncherOptions = 1000;
inline constexpr std::size_t kMaxLauncherAppArgs = 1000;

struct LauncherArgs {
  std::optional<std::string> mainClass;
  std::vector<std::string> jvmOptions;
  std::vector<std::string> classPath;  // the last "-cp"/"-classpath" value split at ":"
  std::vector<std::string> appArgs;
  std::string error;  // why the command line is refused; empty when it is usable
};

// Scans argv[1..argc-1]: "-cp" or "-classpath" anywhere takes the next argument as the class
// path (a later one replaces an earlier one); before the main class other arguments beginning
// with "-" are JVM options; the first argument not beginning with "-" is the main class and
// every later argument an application argument. Refused (error set): "-cp" or "-classpath" with
// nothing behind it, more than kMaxLauncherOptions JVM options or kMaxLauncherAppArgs
// application arguments.
LauncherArgs ParseLauncherArgs(int argc, const char* const* argv);
