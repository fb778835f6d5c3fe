// The wrapper's entry logic: the saved command line, the prepare-only rule and the worker thread
// body (the application menu is ui/app_menu.h). The process-wide argument values are written by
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
