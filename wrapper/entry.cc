// The wrapper's entry logic (see entry.h).
#include "wrapper/entry.h"

#include <cstdio>
#include <cstdlib>

#include "install/run_extractor.h"
#include "support/log.h"
#include "ui/failure_window.h"
#include "wrapper/test_options.h"

namespace {
int savedArgumentCount = 0;
char** savedArguments = nullptr;
}  // namespace

void SaveArguments(int argc, char** argv) {
  savedArgumentCount = argc;
  savedArguments = argv;
}
int SavedArgumentCount() { return savedArgumentCount; }
char** SavedArguments() { return savedArguments; }

bool IsPrepareOnlyRun(int argc, char** argv) {
  return argc >= 1 && argv[argc - 1] && kPrepareOnlyArgument == argv[argc - 1];
}

void WorkerMain() {
  const int argc = savedArgumentCount;
  char** argv = savedArguments;
  if (RunWorkerTestOption(argc, argv)) {
    // A test option ends the process itself; should it return, the worker has nothing to do.
    ExitWithStatus(0);
  }
  const bool prepareOnly = IsPrepareOnlyRun(argc, argv);
  // Until the flow knows whether the run is silent, only a prepare-only run is known to be.
  SetFailureWindowAllowed(!prepareOnly);
  std::puts("Extracting wrapper tail...");
  std::fflush(stdout);
  // A process may be started with no arguments at all (not even its own path).
  if (argc < 1 || !argv[0]) {
    RunExtractor(std::string(), {}, prepareOnly);
  }
  RunExtractor(argv[0], std::vector<std::string>(argv + 1, argv + argc), prepareOnly);
}
