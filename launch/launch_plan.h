// The launch plan: what a launch of the Java side runs (executable, class, JVM options, class
// path, application arguments), the launch properties it hands over and the file it copies, decided
// from what was read before (the launch file, the LSO file, the runtime folder picked) and what
// the caller passes in, with the decision's log lines in their order. Pure: no file system, no
// process, no global state, so every case is tested without a JVM; LaunchApp (launch_app.h)
// gathers the inputs, logs the plan's lines and acts on it. Any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/launch_file.h"
#include "launch/property_list.h"

inline constexpr int kLaunchClassApp = 0;            // the GU with the private runtime
inline constexpr int kLaunchClassCompatibility = 1;  // the compatibility class with a system java
// Capacity of the JVM option, application argument and argument vector arrays.
inline constexpr std::size_t kLaunchArrayCapacity = 1000;
// The application argument that is the launch properties file's path, which only the step that
// writes the file knows: the plan leaves it empty.
inline constexpr std::size_t kLaunchPropertiesArgument = 0;

// What a launch starts from. The file-system facts (the launch file, the runtime folder, whether
// the application executable is there, the LSO file) are what LaunchApp read before planning.
struct LaunchInputs {
  std::string masterFolder;
  std::string versionFolderName;
  int launchClass = kLaunchClassApp;
  std::string jreName;  // the runtime's name; for the compatibility class the java under test
  std::optional<LaunchFileRead> launchFile;  // none: it could not be opened
  std::optional<std::string> jreFolder;      // the runtime folder picked for jreName (a name)
  bool applicationExecutableExists = false;  // ApplicationExecutablePath is there
  std::optional<LsoFileRead> lso;            // the runtime's LSO file, when it was opened
  std::vector<std::string> commandLineArgs;
  std::string staticUpdateURL;
  std::optional<std::string> dynamicUpdateURL;
  std::string wrapperPath;
  std::optional<std::string> urlRequest;  // the latest URL request, if one arrived
  PropertyList properties;                // the caller's list; the plan adds to a copy
};

enum class LaunchFailure {
  kNone,
  kNoLaunchFile,      // the launch file could not be opened
  kNoPrivateRuntime,  // launch class 0 and no runtime folder for the runtime's name
};

struct LaunchLogLine {
  std::string text;        // as logged, with its line end where it has one
  bool important = false;  // logged with LogImportant
};

struct LaunchPlan {
  // Set: the launch ends the process with status 1 once the lines are logged.
  LaunchFailure failure = LaunchFailure::kNone;
  int launchClass = kLaunchClassApp;
  std::string versionFolder;                 // where the launch properties file goes
  std::optional<std::string> executable;     // none for a class other than 0 and 1
  std::optional<std::string> launchedClass;  // none: java is started without a class
  // Launch class 0: the runtime folder's path, and the runtime's java when it must be copied to
  // the executable (the application's name) first.
  std::string runtimeFolder;
  std::optional<std::string> copyJavaFrom;
  std::vector<std::string> jvmOptions;
  std::vector<std::string> classPath;
  std::vector<std::string> appArgs;  // [kLaunchPropertiesArgument] is left for the file's path
  PropertyList properties;           // the launch properties file's content
  std::vector<LaunchLogLine> logLines;
};

[[nodiscard]] LaunchPlan MakeLaunchPlan(const LaunchInputs& inputs);

// The lines that show the launch command, logged once the launch properties file's path stands
// in its argument, right before the launch.
[[nodiscard]] std::vector<std::string> LaunchCommandLines(const LaunchPlan& plan);

// The runtime folder's bin/<appName>: the application executable of launch class 0.
[[nodiscard]] std::string ApplicationExecutablePath(std::string_view masterFolder,
                                                    std::string_view jreFolder,
                                                    std::string_view appName);

// A child's argument vector: the executable, the JVM options, "-cp" and the joined class path
// (when not empty), the class and the application arguments; without a class the vector ends
// where the class would stand. At most kLaunchArrayCapacity - 1 entries (one slot of the array
// is its terminating null); `droppedLine` says how many did not fit.
struct SpawnCommand {
  std::vector<std::string> argv;
  std::optional<std::string> droppedLine;
};
[[nodiscard]] SpawnCommand MakeSpawnCommand(const std::string& executable,
                                            const std::optional<std::string>& mainClass,
                                            const std::vector<std::string>& jvmOptions,
                                            const std::vector<std::string>& classPath,
                                            const std::vector<std::string>& appArgs);
