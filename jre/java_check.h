// Java version check: runs a runtime's `java -version` and reads the feature version out of its
// report ("1.8.0_292" is 8, "17.0.15" is 17, "21" is 21), and compares it with a requirement.
// Called on the worker thread only; keeps no state.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// The detected version as text; "0" when the command cannot run or its report cannot be read.
std::string JavaCheck(const std::string& javaPath);
// The version number of a `java -version` report (the steps and log lines of JavaCheck after
// the command has run); "0" when it holds none.
std::string ParseJavaVersionReport(const std::string& report);
// True when the detected version is at least the required one (both read with atoi rules).
// No required version at all fails after its log line.
[[nodiscard]] bool CheckJREVersion(const std::string& javaPath,
                                   std::optional<std::string_view> requiredVersion);
// The comparison of CheckJREVersion for a version already detected with JavaCheck.
[[nodiscard]] bool MeetsRequiredVersion(const std::string& detected,
                                        std::optional<std::string_view> requiredVersion);
