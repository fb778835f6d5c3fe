// The launch of the Java side from a version folder's launch file: what the plan needs is read,
// the plan logged, then the java copy, the launch properties file, and the in-process run, the
// child process or the compatibility test. Runs on the worker thread; the buffers are private
// to the call.
#include "launch/launch_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "launch/jni_launch.h"
#include "launch/launch_file.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// Written before the worker launches anything, read by the launch.
std::atomic<bool> forceSpawnFlag{false};

constexpr int kOpenRetries = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(500);

// A regular file opened for reading: a folder in its place does not count as opened.
UniqueFile OpenForReading(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  struct stat info {};
  if (file && (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))) file.reset();
  return file;
}

// A new launch properties file, readable by this user only: it holds the update URLs and the
// latest URL request. An existing name (or a link planted there) is not opened.
UniqueFile CreatePrivateFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  UniqueFile file(fdopen(fd, "wb"));
  if (!file) close(fd);
  return file;
}

// Writes the list's elements (NUL-separated, no NUL after the last) to a new launch properties
// file in the version folder and returns its path; ends the process with status 99 when no
// file can be created.
std::string WriteLaunchProperties(const std::string& versionFolder, const PropertyList& list) {
  Log("[Extractor] Writing launch properties file\n");
  const std::size_t length = PropertyListLength(list);
  std::string path = MakeLaunchPropertiesPath(versionFolder);
  Log("[Extractor] Writing launch properties to %s (length: %d)\n", path.c_str(),
      static_cast<int>(length));
  UniqueFile file = CreatePrivateFile(path);
  for (int attempt = 0; attempt < kOpenRetries && !file; ++attempt) {
    path = MakeLaunchPropertiesPath(versionFolder);
    Log("[Retry] Writing launch properties to %s\n", path.c_str());
    file = CreatePrivateFile(path);
    if (!file) std::this_thread::sleep_for(kRetryPause);
  }
  if (!file) {
    LogImportant("Unable to write Launch Properties file! Cannot run!\n");
    ExitWithStatus(kLaunchPropertiesExitStatus);
  }
  Log("[Extractor] Writing to file\n");
  const bool written = std::fwrite(list.bytes.data(), 1, length, file.get()) == length &&
                       std::fflush(file.get()) == 0;
  // A short file would hand the Java side half its properties: that is a file not written.
  if (!CloseFile(file) || !written) {
    std::remove(path.c_str());
    LogImportant("Unable to write Launch Properties file! Cannot run!\n");
    ExitWithStatus(kLaunchPropertiesExitStatus);
  }
  Log("[Extractor] Finished writing launch properties file\n");
  return path;
}

// Opens and reads the LSO file (the last successful options of a private runtime), retrying a
// file that exists but does not open; none when it could not be read.
std::optional<LsoFileRead> ReadLsoFileAt(const std::string& lsoPath) {
  Log("[Extractor] Reading %s\n", lsoPath.c_str());
  UniqueFile lso = OpenForReading(lsoPath);
  const bool exists = FileExists(lsoPath) != 0;  // tested whether or not it opened (logs a line)
  if (!lso && exists) {
    for (int attempt = 0; attempt < kOpenRetries && !lso; ++attempt) {
      Log("[Extractor] LSO file does exist. Retrying (%d)...", attempt);
      lso = OpenForReading(lsoPath);
      if (!lso) std::this_thread::sleep_for(kRetryPause);
    }
  }
  if (!lso) {
    LogImportant("JRE LSO file does not exist\n");
    return std::nullopt;
  }
  Log("[Extractor] JRE LSO file exists\n");
  return ReadLsoFile(lso.get());
}

}  // namespace

void SetForceSpawn(bool forceSpawn) { forceSpawnFlag.store(forceSpawn); }
bool ForceSpawn() { return forceSpawnFlag.load(); }

std::vector<std::string> BuildSpawnArgs(const std::string& executable,
                                        const std::optional<std::string>& mainClass,
                                        const std::vector<std::string>& jvmOptions,
                                        const std::vector<std::string>& classPath,
                                        const std::vector<std::string>& appArgs) {
  SpawnCommand command = MakeSpawnCommand(executable, mainClass, jvmOptions, classPath, appArgs);
  if (command.droppedLine) Log("%s", command.droppedLine->c_str());
  for (std::size_t i = 0; i < command.argv.size(); ++i) {
    Log("[Extractor][Spawn][%d] %s\n", static_cast<int>(i), command.argv[i].c_str());
  }
  return std::move(command.argv);
}

namespace {

// What the plan is made from: the launch file, then (for launch class 0) the runtime folder, its
// application executable and its LSO file. Without a launch file there is nothing more to read.
void GatherFromMasterFolder(LaunchInputs& in) {
  const std::string launchFilePath =
      PathJoin(in.masterFolder, in.versionFolderName, std::string(kLaunchFileName));
  UniqueFile launchFile = OpenForReading(launchFilePath);
  if (!launchFile) return;
  in.launchFile = ReadLaunchFile(launchFile.get());
  launchFile.reset();
  in.jreFolder = PickFolder(in.masterFolder, in.jreName);
  if (in.launchClass != kLaunchClassApp || !in.jreFolder) return;
  in.applicationExecutableExists =
      FileExists(ApplicationExecutablePath(in.masterFolder, *in.jreFolder,
                                           in.launchFile->file.appName)) != 0;
  in.lso = ReadLsoFileAt(LsoFilePath(in.masterFolder, *in.jreFolder));
}

void LogPlan(const LaunchPlan& plan) {
  for (const LaunchLogLine& line : plan.logLines) {
    if (line.important) {
      LogImportant("%s", line.text.c_str());
    } else {
      Log("%s", line.text.c_str());
    }
  }
}

// Runs the compatibility child and returns its exit status, -1 when it could not start or was
// signalled.
int RunCompatibilityTest(const LaunchPlan& plan) {
  std::vector<std::string> argv = BuildSpawnArgs(*plan.executable, plan.launchedClass,
                                                 plan.jvmOptions, plan.classPath, plan.appArgs);
  CloseLogFile();
  pid_t child = 0;
  if (int error = SpawnProcess(argv, &child); error != 0) {
    LogImportant("Launch Error %d.\n", error);
    return -1;
  }
  const int status = WaitProcess(child);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the class in-process with the private runtime, or as a child in its place.
int RunApplication(const LaunchPlan& plan) {
  const std::string& mainClass = *plan.launchedClass;
  const std::vector<std::string>& jvmOptions = plan.jvmOptions;
  const std::vector<std::string>& classPath = plan.classPath;
  const std::vector<std::string>& appArgs = plan.appArgs;
  Log("[Extractor] JRE folder is %s\n", plan.runtimeFolder.c_str());
  const std::string bundlePath = plan.runtimeFolder + ".plugin";
  BundleLoader(bundlePath);
  const std::string jreHome = PathJoin(bundlePath, "Contents", "Home");
  Log("[Extractor] Adjusted JRE folder is %s\n", jreHome.c_str());
  bool insteadOfJNI = false;
  if (!ForceSpawn()) {
    Log("[Extractor] Force spawn is %d so attempting to launch via JNI\n", 0);
    LogStageStart("JNI Launch");
    const JNIOutcome outcome = JNILaunch(mainClass, jreHome, jvmOptions, classPath, appArgs);
    Log("[Extractor] Return code for JNI launch was %d\n", JavaExitStatus(outcome));
    LogStageEnd("JNI Launch");
    if (outcome == JNIOutcome::kMainThrew) {
      // The program ran and failed: running it again as a child would run it twice.
      Log("[Extractor] The Java program ended by an uncaught exception\n");
    }
    if (outcome != JNIOutcome::kNotStarted) return JavaExitStatus(outcome);
    Log("[Extractor] JNI launch failed. Attempting legacy spawn instead\n");
    insteadOfJNI = true;
  }
  Log("[Extractor] Attempting spawn launch\n");
  LogStageStart("Spawn launch");
  std::vector<std::string> argv =
      BuildSpawnArgs(*plan.executable, plan.launchedClass, jvmOptions, classPath, appArgs);
  CloseLogFile();
  pid_t child = 0;
  if (const int error = SpawnProcess(argv, &child); error != 0) {
    LogImportant("Launch Error %d.\n", error);
    return 1;
  }
  if (!insteadOfJNI) return 0;
  // The child stands in for the in-process run, which would have lasted as long as the program
  // and ended with its status. Started on the runtime that just failed in-process, it may fail
  // the same way (no VM library, no class), and that must not pass for a launch.
  Log("[Extractor] Waiting for the Java program, which runs as a child in place of the "
      "in-process launch\n");
  const int status = WaitProcess(child);
  const int result = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  Log("[Extractor] The Java program ended with status %d\n", result);
  return result;
}

}  // namespace

int LaunchApp(const std::string& masterFolder, const PropertyList& list,
              const std::vector<std::string>& commandLineArgs, std::string_view versionFolderName,
              std::string_view staticUpdateURL, std::optional<std::string_view> dynamicUpdateURL,
              std::string_view jreName, int launchClass, const std::string& wrapperPath,
              const URLRequestSource& latestURLRequest) {
  LogStageStart("Launching");
  LaunchInputs in;
  in.masterFolder = masterFolder;
  in.versionFolderName = std::string(versionFolderName);
  in.launchClass = launchClass;
  in.jreName = std::string(jreName);
  Log("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n",
      in.versionFolderName.c_str(), masterFolder.c_str(), launchClass, in.jreName.c_str());
  GatherFromMasterFolder(in);
  in.commandLineArgs = commandLineArgs;
  in.staticUpdateURL = std::string(staticUpdateURL);
  if (dynamicUpdateURL) in.dynamicUpdateURL = std::string(*dynamicUpdateURL);
  in.wrapperPath = wrapperPath;
  if (latestURLRequest) in.urlRequest = latestURLRequest();
  in.properties = list;

  LaunchPlan plan = MakeLaunchPlan(in);
  LogPlan(plan);
  if (plan.failure != LaunchFailure::kNone) ExitFailure();

  if (plan.copyJavaFrom) {
    CopyFile(*plan.copyJavaFrom, *plan.executable);
    if (chmod(plan.executable->c_str(), 0755) != 0) {
      LogImportant("Error setting app binary executable!\n");
    }
  }
  plan.appArgs[kLaunchPropertiesArgument] =
      WriteLaunchProperties(plan.versionFolder, plan.properties);
  for (const std::string& line : LaunchCommandLines(plan)) Log("%s", line.c_str());
  if (launchClass == kLaunchClassCompatibility) return RunCompatibilityTest(plan);
  if (launchClass != kLaunchClassApp) return -1;
  return RunApplication(plan);
}
