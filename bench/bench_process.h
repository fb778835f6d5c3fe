// Child processes of the benchmarks: argument vectors (never a shell) started with their
// standard input and output connected to descriptors of the bench, e.g. the ends of pipes.
#pragma once
#include <sys/types.h>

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
