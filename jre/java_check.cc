// Java version check: `java -version` run with its standard error joined to its standard output
// (the report is written to standard error), no shell. Worker thread only.
#include "jre/java_check.h"

#include <cctype>
#include <cstdlib>

#include "support/file_ops.h"
#include "support/log.h"

// Only the text from the first double quote on matters, so "java version" and "openjdk version"
// reports read alike. A failed search returns "0", which is below any positive requirement.
std::string ParseJavaVersionReport(const std::string& output) {
  if (output.empty()) {
    Log("[JavaCheck] Version command result for JRE is empty, problem running version check?\n");
    return "0";
  }
  Log("[JavaCheck] Version command result for JRE is %s\n", output.c_str());
  const std::size_t quote = output.find('"');
  if (quote == std::string::npos) {
    Log("[JavaCheck] Version command result for JRE, first quote is null\n");
    return "0";
  }
  // A quote at the very end of the output gives an empty view, hence the empty test before
  // version[0] is read.
  const std::string_view version = std::string_view(output).substr(quote + 1);
  // Java 9 and later number their versions from the feature release ("17.0.15", "21"): the
  // first number counts. The old scheme ("1.8.0_292") keeps the number between the dots.
  if (!version.empty() && std::isdigit(static_cast<unsigned char>(version[0])) &&
      !version.starts_with("1.")) {
    std::size_t digits = 0;
    // Stops at the first dot or at the closing quote: "17.0.15" gives 17 and "21" gives 21.
    while (digits < version.size() && std::isdigit(static_cast<unsigned char>(version[digits]))) {
      ++digits;
    }
    std::string feature(version.substr(0, digits));
    Log("[JavaCheck] Version command result for JRE, feature ver is %s\n", feature.c_str());
    return feature;
  }
  const std::size_t firstDot = output.find('.', quote);
  if (firstDot == std::string::npos) {
    Log("[JavaCheck] Version command result for JRE, first dot is null\n");
    return "0";
  }
  Log("[JavaCheck] Version command result for JRE, first ver is %s\n",
      output.c_str() + firstDot + 1);
  const std::size_t secondDot = output.find('.', firstDot + 1);
  if (secondDot == std::string::npos) {
    Log("[JavaCheck] Version command result for JRE, second dot is null\n");
    return "0";
  }
  // In `java version "1.8.0_292"` the dots are at 15 and 17, so one character from 16 is taken:
  // "8".
  std::string detected = output.substr(firstDot + 1, secondDot - firstDot - 1);
  Log("[JavaCheck] Version command result for JRE, second ver is %s\n", detected.c_str());
  return detected;
}

std::string JavaCheck(const std::string& javaPath) {
  // This text is only logged; the run below gets the path as its own argument, so no quoting is
  // needed there.
  const std::string command = "\"" + javaPath + "\" -version 2>&1";
  Log("[JavaCheck] Running %.999s\n", command.c_str());
  std::optional<std::string> output =
      ReadCommandOutput({javaPath, "-version"}, /*includeErrorOutput=*/true);
  // A command that gave no result is parsed as an empty report, so it too ends as "0".
  return ParseJavaVersionReport(output.value_or(std::string()));
}

// Starts the runtime on every call, even when no version is required.
bool CheckJREVersion(const std::string& javaPath, std::optional<std::string_view> requiredVersion) {
  return MeetsRequiredVersion(JavaCheck(javaPath), requiredVersion);
}

bool MeetsRequiredVersion(const std::string& detected,
                          std::optional<std::string_view> requiredVersion) {
  // Absent is not the same as empty: an empty requirement goes on to the comparison.
  if (!requiredVersion) {
    Log("[Extractor] Versions for JREs could not be detected (%d,%d)\n", 0, 1);
    return false;
  }
  const std::string required(*requiredVersion);
  Log("[Extractor] Checking JRE version requirements: %s vs required %s\n", detected.c_str(),
      required.c_str());
  // Compared as numbers, since as text "8" would rank above "11". Reading stops at the first
  // non-digit, so a requirement of "1.8" counts as 1.
  return std::atoi(detected.c_str()) >= std::atoi(required.c_str());
}
