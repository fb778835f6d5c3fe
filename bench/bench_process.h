// Child processes of the benchmarks: argument vectors (never a shell) started with their
// standard input and output connected to descriptors of the bench, e.g. the ends of pipes; whole
// processes timed from spawn to exit; their peak memory; the figures the benches report.
#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

// Starts argv[0] (looked up on PATH when it holds no "/") with standard input and output on the
// given descriptors (-1: inherited). The child's id, or -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string>& argv, int in = -1, int out = -1) {
  SpawnOptions options;
  options.searchPath = true;
  options.standardInput = in;
  options.standardOutput = out;
  pid_t pid = -1;
  return SpawnWithOptions(argv, &pid, options) == 0 ? pid : -1;
}

// Wall time in seconds of one process from spawn to exit, its output discarded; -1 when it could
// not start or did not end with status 0.
inline double TimeProcess(const std::vector<std::string>& argv) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return -1;
  SpawnOptions options;
  options.standardOutput = devNull;
  options.errorToOutput = true;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int error = SpawnWithOptions(argv, &pid, options);
  close(devNull);
  if (error != 0) return -1;
  const int status = WaitProcess(pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / values.size();
}

struct ChildRun {
  int status = -1;      // exit status, -1 when it did not exit normally
  long peakRssKiB = 0;  // from wait4's rusage
};

inline ChildRun Reap(pid_t pid) {
  ChildRun run;
  if (pid < 0) return run;
  int raw = 0;
  struct rusage usage {};
  if (wait4(pid, &raw, 0, &usage) == pid && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  run.peakRssKiB = usage.ru_maxrss;
  return run;
}

inline int DevNull() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

// Peak RSS of a command, measured by a fresh, small process of the bench executable that spawns
// it (the bench's main hands kRssFlag to RssOfMain): Linux counts the spawning process's own peak
// into a vfork-spawned child's ru_maxrss, and a bench process is large after preparing. The
// command's output goes to /dev/null. -1 when it failed; `scratch` is a file for the figure.
inline constexpr const char* kRssFlag = "--rss-of";
inline long PeakRssKiB(const std::vector<std::string>& argv, const std::string& scratch) {
  std::vector<std::string> helper = {"/proc/self/exe", kRssFlag, scratch};
  helper.insert(helper.end(), argv.begin(), argv.end());
  if (Reap(Spawn(helper, -1, -1)).status != 0) return -1;
  long kib = -1;
  std::ifstream(scratch) >> kib;
  return kib;
}

// Body of the measuring process: argv[2] is the scratch file, the command follows.
inline int RssOfMain(int argc, char** argv) {
  const int quiet = DevNull();
  ChildRun run = Reap(Spawn(std::vector<std::string>(argv + 3, argv + argc), -1, quiet));
  close(quiet);
  std::ofstream(argv[2]) << run.peakRssKiB << "\n";
  return run.status == 0 ? 0 : 1;
}
