// Child processes of the benchmarks: argument vectors (never a shell) started with their
// standard input and output connected to descriptors of the bench, e.g. the ends of pipes; whole
// processes timed from spawn to exit; the figures the start-up benches report.
#pragma once
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
