// The wrapper's entry logic: the saved command line, the prepare-only rule, the worker thread
// body and the titles of the application menu. The process-wide argument values are written by
// the main thread before the worker starts and only read afterwards, so they need no lock.
#pragma once
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kPrepareOnlyArgument = "BXPREPARE_FOR_LAUNCH_ONLY";

void SaveArguments(int argc, char** argv);
int SavedArgumentCount();
char** SavedArguments();

// True when the last argument is the prepare-only marker (with the executable path alone, the
// executable path is the one compared).
[[nodiscard]] bool IsPrepareOnlyRun(int argc, char** argv);

// The worker thread: the worker test option hook, then the installation flow; never returns.
[[noreturn]] void WorkerMain();

// The first menu's default item titles; "%@" stands for the bundle name.
const std::vector<std::string>& DefaultAppMenuTitles();
// Each title retitled with the bundle name (a title without the placeholder keeps its text).
std::vector<std::string> RetitledAppMenu(std::string_view bundleName);
