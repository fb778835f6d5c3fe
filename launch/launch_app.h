// The launch of the Java side: gathers what the launch plan (launch_plan.h) is made from (the
// launch file "BrindlexLaunch" of a version folder, the runtime folder, the LSO file), logs the
// plan's lines, then acts on it: copies the runtime's java to the application's name, writes the
// launch properties file, and starts the class in-process through JNI (falling back to a child
// process) or, in the compatibility mode, runs the compatibility class with a given `java` and
// returns its exit status. Worker thread only; the force-spawn flag is set before any launch and
// only read afterwards.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/launch_plan.h"
#include "launch/property_list.h"

inline constexpr int kCompatibleExitStatus = 72;
inline constexpr int kLaunchPropertiesExitStatus = 99;

// The latest URL request the application was opened with (none: nothing to pass on), asked
// once per launch, while what the launch plan is made from is gathered. The wrapper's comes from
// its URL events.
using URLRequestSource = std::function<std::optional<std::string>()>;

// "force_spawn": skip the in-process launch. Clear by default.
void SetForceSpawn(bool forceSpawn);
bool ForceSpawn();

// Launch class 0: the status the run ends with. In-process: 0 when main returned, 1 when it
// ended by an uncaught exception. A forced child: 0 once it started. A child in place of an
// in-process launch that could not start: waited for, its exit status (1 when signalled). 1 when
// no child could be started. Launch class 1: the compatibility child's exit status, -1 when it
// could not start or was signalled. Any other class: -1. Ends the process with status 1 (no
// launch file, no private runtime) or 99 (launch properties file cannot be written).
int LaunchApp(const std::string& masterFolder, const PropertyList& list,
              const std::vector<std::string>& appArgs, std::string_view versionFolderName,
              std::string_view staticUpdateURL, std::optional<std::string_view> dynamicUpdateURL,
              std::string_view jreName, int launchClass, const std::string& wrapperPath,
              const URLRequestSource& latestURLRequest);

// MakeSpawnCommand, with a line for the entries that did not fit and one for each entry.
std::vector<std::string> BuildSpawnArgs(const std::string& executable,
                                        const std::optional<std::string>& mainClass,
                                        const std::vector<std::string>& jvmOptions,
                                        const std::vector<std::string>& classPath,
                                        const std::vector<std::string>& appArgs);
