// The launch of the Java side from a version folder's launch file: the launch command, the
// launch properties file, then the in-process run, the child process or the compatibility
// test. Runs on the worker thread; the buffers are private to the call.
#include "launch/launch_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "stream/records.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// Written before the worker launches anything, read by the launch.
std::atomic<bool> forceSpawnFlag{false};

constexpr int kOpenRetries = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr std::size_t kLongValueLogLimit = 100;

// A regular file opened for reading: a folder in its place does not count as opened.
UniqueFile OpenForReading(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  struct stat info {};
  if (file && (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))) file.reset();
  return file;
}

// Fills one of the fixed-capacity arrays of the launch command: entries past the capacity are
// dropped instead of being written past the end, and counted, so that the drop is logged once,
// with the count, when the array is complete (LogDropped) rather than once per entry.
class BoundedAppender {
 public:
  BoundedAppender(std::vector<std::string>& entries, const char* what,
                  std::size_t capacity = kLaunchArrayCapacity)
      : entries_(entries), what_(what), capacity_(capacity) {}

  void Append(std::string entry) {
    if (Full()) {
      ++dropped_;
      return;
    }
    entries_.push_back(std::move(entry));
  }
  bool Full() const { return entries_.size() >= capacity_; }
  // Entries the file reader already left out (it keeps no more than the array holds).
  void CountDropped(std::size_t count) { dropped_ += count; }
  void LogDropped() const {
    if (dropped_ == 0) return;
    Log("[Extractor] Too many %s (at most %d): %zu dropped\n", what_, static_cast<int>(capacity_),
        dropped_);
  }

 private:
  std::vector<std::string>& entries_;
  const char* what_;
  std::size_t capacity_;
  std::size_t dropped_ = 0;
};

const char* TextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : "(null)";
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

}  // namespace

bool ReadLastSuccessfulOptions(const std::string& lsoPath, std::vector<std::string>& jvmOptions,
                               PropertyList& properties) {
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
    return false;
  }
  Log("[Extractor] JRE LSO file exists\n");
  LsoFileRead read = ReadLsoFile(lso.get());
  const int64_t count = read.list.count;
  Log("[Extractor] Found %ld JVM Options\n", static_cast<long>(count));
  (void)AddStaticProperty(properties, "jvm_options_count", std::to_string(count));
  BoundedAppender options(jvmOptions, "JVM options");
  options.CountDropped(read.list.dropped);
  for (std::size_t i = 0; i < read.options.size(); ++i) {
    std::string& value = read.options[i];
    const std::string name = "jvm_options_" + std::to_string(i);
    if (value.size() >= kLongValueLogLimit) {
      Log("[Extractor] Launch Prop: %s = %.99s...\n", name.c_str(), value.c_str());
    } else {
      Log("[Extractor] Launch Prop: %s = %s\n", name.c_str(), value.c_str());
    }
    (void)AddStaticProperty(properties, name, value);
    options.Append(std::move(value));
  }
  options.LogDropped();
  return true;
}

void SetForceSpawn(bool forceSpawn) { forceSpawnFlag.store(forceSpawn); }
bool ForceSpawn() { return forceSpawnFlag.load(); }

std::vector<std::string> BuildSpawnArgs(const std::string& executable,
                                        const std::optional<std::string>& mainClass,
                                        const std::vector<std::string>& jvmOptions,
                                        const std::vector<std::string>& classPath,
                                        const std::vector<std::string>& appArgs) {
  // One entry of the vector's capacity is its terminating null.
  constexpr std::size_t kArgCapacity = kLaunchArrayCapacity - 1;
  std::vector<std::string> argv{executable};
  BoundedAppender append(argv, "arguments", kArgCapacity);
  for (const std::string& option : jvmOptions) append.Append(option);
  std::string joined;
  for (const std::string& entry : classPath) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  if (!joined.empty()) {
    append.Append("-cp");
    append.Append(joined);
  }
  // Without a class the vector ends where the class would stand.
  if (mainClass) {
    append.Append(*mainClass);
    for (const std::string& arg : appArgs) append.Append(arg);
  }
  append.LogDropped();
  for (std::size_t i = 0; i < argv.size(); ++i) {
    Log("[Extractor][Spawn][%d] %s\n", static_cast<int>(i), argv[i].c_str());
  }
  return argv;
}

int LaunchApp(const std::string& masterFolder, const PropertyList& list,
              const std::vector<std::string>& commandLineArgs, std::string_view versionFolderName,
              std::string_view staticUpdateURL, std::optional<std::string_view> dynamicUpdateURL,
              std::string_view jreName, int launchClass, const std::string& wrapperPath,
              const URLRequestSource& latestURLRequest) {
  LogStageStart("Launching");
  const std::string versionName(versionFolderName);
  const std::string jreNameText(jreName);
  Log("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n",
      versionName.c_str(), masterFolder.c_str(), launchClass, jreNameText.c_str());
  std::vector<std::string> jvmOptions;
  std::vector<std::string> appArgs;

  const std::string versionFolder = PathJoin(masterFolder, versionName);
  const std::string launchFilePath = PathJoin(versionFolder, std::string(kLaunchFileName));
  UniqueFile launchFile = OpenForReading(launchFilePath);
  if (!launchFile) {
    LogImportant("Unable to open launch file %s\n", launchFilePath.c_str());
    ExitFailure();
  }
  const LaunchFileRead read = ReadLaunchFile(launchFile.get());
  launchFile.reset();
  const LaunchFile& launch = read.file;
  const int32_t fileVersion = launch.version;
  const std::string& mainClass = launch.mainClass;
  const std::string& appName = launch.appName;
  const auto maxHeap = static_cast<int32_t>(launch.jvmMemMb);
  const auto initialHeap = static_cast<int32_t>(launch.jvmStackMb);

  const std::optional<std::string> jreFolder = PickFolder(masterFolder, jreName);
  std::optional<std::string> executable;
  std::optional<std::string> lsoPath;
  if (launchClass == kLaunchClassApp) {
    if (!jreFolder) {
      LogImportant("No private JRE available!\n");
      ExitFailure();
    }
    Log("[Extractor] Using private JRE %s\n", jreFolder->c_str());
    executable = PathJoin(masterFolder, *jreFolder, "bin", appName);
    if (!FileExists(*executable)) {
      CopyFile(PathJoin(masterFolder, *jreFolder, "bin", "java"), *executable);
      if (chmod(executable->c_str(), 0755) != 0) {
        LogImportant("Error setting app binary executable!\n");
      }
    }
    const std::string& folderName = *jreFolder;
    const std::string bareName = folderName.substr(folderName.find_last_of('/') + 1);
    lsoPath =
        PathJoin(masterFolder, std::string(kLsoFolder), std::string(kLsoFilePrefix) + bareName);
    Log("[Extractor] JRE LSO file is %s\n", lsoPath->c_str());
  } else if (launchClass == kLaunchClassCompatibility) {
    executable = jreNameText;
    Log("[Extractor] Checking for existing system JRE %s\n", jreNameText.c_str());
  }

  BoundedAppender appendJVMOption(jvmOptions, "JVM options");
  if (maxHeap > 0) appendJVMOption.Append("-Xmx" + std::to_string(maxHeap) + "m");
  if (initialHeap > 0) appendJVMOption.Append("-Xms" + std::to_string(initialHeap) + "m");
  const std::size_t heapOptionCount = jvmOptions.size();

  Log("[Extractor] Building classpath\n");
  std::vector<std::string> classPath;
  BoundedAppender appendClassPath(classPath, "class path entries");
  for (const std::string& entry : launch.classpath) {
    appendClassPath.Append(PathJoin(versionFolder, entry));
  }
  appendClassPath.CountDropped(read.classpath.dropped);
  appendClassPath.LogDropped();

  Log("[Extractor] Creating launch properties\n");
  PropertyList properties = list;
  properties.capacity = PropertyListLength(list) + 2 + kPropertyListCapacity;
  (void)AddStaticProperty(properties, "update_url", staticUpdateURL);
  if (staticUpdateURL == "D" && dynamicUpdateURL) {
    (void)AddDynamicProperty(properties, "update_url", *dynamicUpdateURL);
  }
  (void)AddStaticProperty(properties, "app_dir", versionFolder);
  (void)AddStaticProperty(properties, "jre_name", jreNameText);
  (void)AddStaticProperty(properties, "launched_from_dynprops", wrapperPath);
  if (std::optional<std::string> request = latestURLRequest ? latestURLRequest() : std::nullopt) {
    Log("[Extractor] Setting URL request dynamic property to '%s'\n",
        EscapeForLog(*request).c_str());
    (void)AddDynamicProperty(properties, "url_req", *request);
  }

  Log("[Extractor] Checking LSO file\n");
  if (!lsoPath) {
    LogImportant("Not a private JRE (no need to check for LSO file)\n");
  } else {
    ReadLastSuccessfulOptions(*lsoPath, jvmOptions, properties);
  }

  BoundedAppender appendAppArg(appArgs, "arguments");
  appendAppArg.Append(WriteLaunchProperties(versionFolder, properties));
  Log("[Extractor] Reading %ld extra args\n", static_cast<long>(read.extraArgs.count));
  for (const std::string& arg : launch.extraArgs) appendAppArg.Append(arg);
  appendAppArg.CountDropped(read.extraArgs.dropped);

  std::optional<std::string> compatibilityClass;
  if (fileVersion >= 3) {
    compatibilityClass = launch.jreCompatibilityClass;
    Log("[Extractor] Read JRE compatibility class %s\n", compatibilityClass->c_str());
  }
  // The post-install and pre-uninstall classes and "Must Fork" have no effect here.
  if (fileVersion >= 5) {
    const bool addToJVM = jvmOptions.size() == heapOptionCount;  // no LSO option was loaded
    Log("[Extractor] jvmArgCount:%d emptyArgs:%d so addToJVM:%d\n",
        static_cast<int>(jvmOptions.size()), static_cast<int>(heapOptionCount), addToJVM ? 1 : 0);
    Log("[Extractor] Additional JRE option count is %d\n",
        static_cast<int>(read.appJvmOptions.count));
    if (addToJVM) {
      for (const std::string& option : launch.appJvmOptions) {
        Log("[Extractor] Added option %s\n", option.c_str());
        appendJVMOption.Append(option);
      }
      appendJVMOption.CountDropped(read.appJvmOptions.dropped);
    } else {
      // Only the options the file holds: a count larger than the file would only add empty ones.
      const std::size_t held =
          std::min(read.appJvmOptions.readBeforeEnd, launch.appJvmOptions.size());
      for (std::size_t i = 0; i < held; ++i) {
        Log("[Extractor] Skipping option %s\n", launch.appJvmOptions[i].c_str());
      }
    }
  }

  const std::optional<std::string> launchedClass =
      launchClass == kLaunchClassApp ? std::optional<std::string>(mainClass) : compatibilityClass;

  appendJVMOption.LogDropped();

  Log("[Extractor] Appending %d command line args\n", static_cast<int>(commandLineArgs.size()));
  for (const std::string& arg : commandLineArgs) appendAppArg.Append(arg);
  appendAppArg.LogDropped();

  Log("[Extractor] [Launch] Executable: %s\n", TextOrNull(executable));
  Log("[Extractor] [Launch] Class: %s\n", TextOrNull(launchedClass));
  for (std::size_t i = 0; i < jvmOptions.size(); ++i) {
    Log("[Extractor] [Launch] JVM Argument %d: %s\n", static_cast<int>(i), jvmOptions[i].c_str());
  }
  for (std::size_t i = 0; i < classPath.size(); ++i) {
    Log("[Extractor] [Launch] ClassPath %d: %s\n", static_cast<int>(i), classPath[i].c_str());
  }
  for (std::size_t i = 0; i < appArgs.size(); ++i) {
    Log("[Extractor] [Launch] App Argument %d: %s\n", static_cast<int>(i), appArgs[i].c_str());
  }
  Log("[Extractor] This is a newer extractor... launchclass is %d\n", launchClass);

  if (launchClass == kLaunchClassCompatibility) {
    std::vector<std::string> argv =
        BuildSpawnArgs(*executable, launchedClass, jvmOptions, classPath, appArgs);
    CloseLogFile();
    pid_t child = 0;
    if (int error = SpawnProcess(argv, &child); error != 0) {
      LogImportant("Launch Error %d.\n", error);
      return -1;
    }
    const int status = WaitProcess(child);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (launchClass != kLaunchClassApp) return -1;

  const std::string jreFolderPath = PathJoin(masterFolder, *jreFolder);
  Log("[Extractor] JRE folder is %s\n", jreFolderPath.c_str());
  const std::string bundlePath = jreFolderPath + ".plugin";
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
      BuildSpawnArgs(*executable, launchedClass, jvmOptions, classPath, appArgs);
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
