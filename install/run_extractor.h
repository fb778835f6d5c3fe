// The wrapper's installation flow, run on the worker thread: properties, install decision, then
// RUN (launch what is installed) or EXTRACT (install from the tail, then launch). It never
// returns: the process ends with status 0 after a launch or a prepare-only run, 1 after a
// failure, 99 when the launch properties file cannot be written.
#pragma once
#include <string>
#include <vector>

// appArgs: the command line without the executable path (a prepare-only marker stays in it).
[[noreturn]] void RunExtractor(const std::string& executablePath,
                               const std::vector<std::string>& appArgs, bool prepareOnly);
