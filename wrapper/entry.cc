// The wrapper's entry logic (see entry.h). On Linux there is no global menu bar: the menu titles
// are kept as the retitled list, which is what the menu would show.
#include "wrapper/entry.h"

#include <cstdio>
#include <cstdlib>

#include "install/run_extractor.h"
#include "ui/bundle_identity.h"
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
    std::exit(0);
  }
  const bool prepareOnly = IsPrepareOnlyRun(argc, argv);
  std::puts("Extracting wrapper tail...");
  std::fflush(stdout);
  RunExtractor(argv[0], std::vector<std::string>(argv + 1, argv + argc), prepareOnly);
}

const std::vector<std::string>& DefaultAppMenuTitles() {
  static const std::vector<std::string> titles = {
      "About %@", "Preferences...", "Services", "Hide %@", "Hide Others", "Show All", "Quit %@"};
  return titles;
}

std::vector<std::string> RetitledAppMenu(std::string_view bundleName) {
  std::vector<std::string> titles;
  for (const std::string& title : DefaultAppMenuTitles()) {
    titles.push_back(RetitleMenuItem(title, bundleName));
  }
  return titles;
}
