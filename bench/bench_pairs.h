// Two ways of doing the same work timed side by side in one benchmark: each iteration runs both,
// the one that goes first alternating, so that load drifting over the run falls on both alike.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_process.h"

// A timed run: its seconds, or a negative value when it failed.
using TimedRun = std::function<double()>;

// The wall time of `work` (a call that returns whether it succeeded), as a TimedRun.
template <class Work>
TimedRun Timed(Work work) {
  return [work] {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

struct PairTimes {
  std::vector<double> first, second;
};

// Runs `first` and `second` once per iteration of `state`, alternately leading. False (and the
// benchmark skipped with an error) as soon as one fails.
inline bool TimeAlternately(benchmark::State& state, const TimedRun& first, const TimedRun& second,
                            PairTimes& times) {
  bool firstLeads = true;
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool runFirst = (turn == 0) == firstLeads;
      const double seconds = runFirst ? first() : second();
      if (seconds < 0) {
        state.SkipWithError("a process failed");
        return false;
      }
      (runFirst ? times.first : times.second).push_back(seconds);
    }
    firstLeads = !firstLeads;
  }
  return true;
}

// The whole processes of two argument vectors, alternately, with the counters
// <firstName>_mean_ms, <firstName>_median_ms (and the same for the second) and the ratios of the
// first's mean and median to the second's.
inline void CompareProcesses(benchmark::State& state, const std::string& firstName,
                             const std::vector<std::string>& first, const std::string& secondName,
                             const std::vector<std::string>& second) {
  PairTimes times;
  if (!TimeAlternately(
          state, [&] { return TimeProcess(first); }, [&] { return TimeProcess(second); }, times)) {
    return;
  }
  state.counters[firstName + "_mean_ms"] = Mean(times.first) * 1e3;
  state.counters[secondName + "_mean_ms"] = Mean(times.second) * 1e3;
  state.counters[firstName + "_median_ms"] = Median(times.first) * 1e3;
  state.counters[secondName + "_median_ms"] = Median(times.second) * 1e3;
  state.counters["ratio_mean"] = Mean(times.first) / Mean(times.second);
  state.counters["ratio_median"] = Median(times.first) / Median(times.second);
}
