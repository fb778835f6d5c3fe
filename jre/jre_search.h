// The search for a usable Java runtime already on the machine: the `java` of the command
// search, then the system's default runtime; the candidate must hold `java` (and `unpack200`
// when it is older than Java 14, the first release without one), be new enough and pass the
// application's compatibility class, and is then copied into a temporary folder of the master
// folder in the bundle shape (Contents/Home) that the bundle preparation expects. Runs on the
// worker thread; keeps no state between calls.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/launch_app.h"
#include "launch/property_list.h"

// The second candidate: Debian's link to the system's default runtime (a runtime home).
inline constexpr std::string_view kSystemDefaultRuntime = "/usr/lib/jvm/default-java";
// The fixed candidate of an automated test run.
inline constexpr std::string_view kAutoTestJava = "/opt/JRE_BXAutoTest/Contents/Home/bin/java";

// On success jreVersion becomes "00000000000" and tempFolder the copy's folder; both stay as
// they were when nothing usable is found. Ends the process with status 1 when the
// compatibility test cannot run because no "Brindlex" version folder exists. secondLocation is
// there for tests only; production callers leave it at its default.
void JRESearch(std::string& jreVersion, bool autotest,
               std::optional<std::string_view> requiredJavaVersion, const std::string& masterFolder,
               std::string& tempFolder, const PropertyList& list,
               const std::vector<std::string>& appArgs, std::string_view staticUpdateURL,
               std::optional<std::string_view> dynamicUpdateURL, const std::string& wrapperPath,
               const URLRequestSource& latestURLRequest,
               std::string_view secondLocation = kSystemDefaultRuntime);

// The runtime home of a command-search result: symbolic links followed (a relative target
// resolved against the link's folder), then the path cut at its last "bin" and one final "/".
std::string RuntimeHomeFromCommandPath(std::string candidate);
