// The launch plan from the launch file's fields: the runtime and executable by launch class, the
// heap options, the class path, the launch properties, the LSO options or the application's JVM
// options, the arguments; and each array filled no further than its capacity.
#include "launch/launch_plan.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "support/text.h"

namespace {

// Builds one LaunchPlan in a single pass in which the order of steps matters. Heap options go in
// first, then LSO options; the application's own options follow when no LSO option was loaded,
// which is told by comparing the option array's size with its size after the heap options. Planner
// and the appenders write through references into the same plan, so refusals and drop counts land
// among the log lines. MakeSpawnCommand then flattens such parts into one argument vector.
constexpr std::size_t kLongValueLogLimit = 100;

// Fills one of the fixed-capacity arrays of the launch command: entries past the capacity are
// dropped instead of being written past the end, and counted, so that the drop is logged once,
// with the count, when the array is complete (DroppedLine) rather than once per entry.
class BoundedAppender {
 public:
  // Holds a reference, so the vector must outlive the appender. What the vector already holds
  // counts against the capacity, which lets two appenders fill one array in turn.
  BoundedAppender(std::vector<std::string>& entries, const char* what,
                  std::size_t capacity = kLaunchArrayCapacity)
      : entries_(entries), what_(what), capacity_(capacity) {}

  void Append(std::string entry) {
    if (entries_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    entries_.push_back(std::move(entry));
  }
  // Entries the file reader already left out (it keeps no more than the array holds).
  void CountDropped(std::size_t count) { dropped_ += count; }
  std::optional<std::string> DroppedLine() const {
    if (dropped_ == 0) return std::nullopt;
    return FormatText("[Extractor] Too many %s (at most %d): %zu dropped\n", what_,
                      static_cast<int>(capacity_), dropped_);
  }

 private:
  std::vector<std::string>& entries_;
  const char* what_;
  std::size_t capacity_;
  std::size_t dropped_ = 0;
};

// The plan's log lines and the launch properties, whose refused additions are lines too.
class Planner {
 public:
  explicit Planner(LaunchPlan& plan) : plan_(plan) {}

  void Line(std::string text) { plan_.logLines.push_back({std::move(text), false}); }
  void ImportantLine(std::string text) { plan_.logLines.push_back({std::move(text), true}); }
  void Dropped(const BoundedAppender& appender) {
    if (std::optional<std::string> line = appender.DroppedLine()) Line(std::move(*line));
  }
  // The result is ignored because a refusal comes back as text in refused_: the plan goes on
  // without that property and the line lands right after the attempt.
  void AddStatic(std::string_view name, std::string_view value) {
    (void)AddStaticProperty(plan_.properties, name, value, &refused_);
    TakeRefusals();
  }
  void AddDynamic(std::string_view name, std::string_view value) {
    (void)AddDynamicProperty(plan_.properties, name, value, &refused_);
    TakeRefusals();
  }

 private:
  void TakeRefusals() {
    for (std::string& line : refused_) Line(std::move(line));
    refused_.clear();
  }

  LaunchPlan& plan_;
  std::vector<std::string> refused_;
};

const char* TextOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : "(null)";
}

}  // namespace

std::string ApplicationExecutablePath(std::string_view masterFolder, std::string_view jreFolder,
                                      std::string_view appName) {
  return PathJoin(masterFolder, jreFolder, "bin", appName);
}

LaunchPlan MakeLaunchPlan(const LaunchInputs& in) {
  LaunchPlan plan;
  Planner out(plan);
  plan.launchClass = in.launchClass;
  plan.versionFolder = PathJoin(in.masterFolder, in.versionFolderName);
  if (!in.launchFile) {
    plan.failure = LaunchFailure::kNoLaunchFile;
    out.ImportantLine(FormatText("Unable to open launch file %s\n",
                                 PathJoin(plan.versionFolder, kLaunchFileName).c_str()));
    return plan;
  }
  const LaunchFileRead& read = *in.launchFile;
  const LaunchFile& launch = read.file;
  // The version and the heap sizes count as 32-bit values.
  const auto fileVersion = static_cast<int32_t>(launch.version);
  const auto maxHeap = static_cast<int32_t>(launch.jvmMemMb);
  const auto initialHeap = static_cast<int32_t>(launch.jvmStackMb);

  // Turns true for launch class 0 alone and later gates the LSO block, so LSO options passed in
  // for another class are ignored.
  bool privateRuntime = false;
  if (in.launchClass == kLaunchClassApp) {
    if (!in.jreFolder) {
      plan.failure = LaunchFailure::kNoPrivateRuntime;
      out.ImportantLine("No private JRE available!\n");
      return plan;
    }
    out.Line(FormatText("[Extractor] Using private JRE %s\n", in.jreFolder->c_str()));
    plan.executable = ApplicationExecutablePath(in.masterFolder, *in.jreFolder, launch.appName);
    plan.runtimeFolder = PathJoin(in.masterFolder, *in.jreFolder);
    // An executable already there is the application's own and stays as it is.
    if (!in.applicationExecutableExists) {
      plan.copyJavaFrom = PathJoin(plan.runtimeFolder, "bin", "java");
    }
    out.Line(FormatText("[Extractor] JRE LSO file is %s\n",
                        LsoFilePath(in.masterFolder, *in.jreFolder).c_str()));
    privateRuntime = true;
  } else if (in.launchClass == kLaunchClassCompatibility) {
    plan.executable = in.jreName;
    out.Line(FormatText("[Extractor] Checking for existing system JRE %s\n", in.jreName.c_str()));
  }

  BoundedAppender jvmOptions(plan.jvmOptions, "JVM options");
  // Zero and negative sizes give no option. The conversion above keeps the low 32 bits, so a
  // stored 4294967808 counts as 512 and gives -Xmx512m.
  if (maxHeap > 0) jvmOptions.Append("-Xmx" + std::to_string(maxHeap) + "m");
  if (initialHeap > 0) jvmOptions.Append("-Xms" + std::to_string(initialHeap) + "m");
  // Must be taken after the heap options and before the LSO options, as the later comparison with
  // the array's size rests on it.
  const std::size_t heapOptionCount = plan.jvmOptions.size();

  out.Line("[Extractor] Building classpath\n");
  BoundedAppender classPath(plan.classPath, "class path entries");
  for (const std::string& entry : launch.classpath) {
    classPath.Append(PathJoin(plan.versionFolder, entry));
  }
  // The reader kept at most 1,000 entries, so its own losses are added here: 1,005 entries in the
  // file give 1,000 in the plan and a line saying 5 dropped.
  classPath.CountDropped(read.classpath.dropped);
  out.Dropped(classPath);

  out.Line("[Extractor] Creating launch properties\n");
  plan.properties = in.properties;
  // Counted from the caller's used length, so a long list from the caller does not shrink the room
  // for the launch's own additions. Must stand before the first addition.
  plan.properties.capacity = PropertyListLength(in.properties) + 2 + kPropertyListCapacity;
  out.AddStatic("update_url", in.staticUpdateURL);
  // Both properties carry the name update_url, the static one first. The static text has to be
  // exactly D; another text leaves the dynamic URL out even when one was given.
  if (in.staticUpdateURL == "D" && in.dynamicUpdateURL) {
    out.AddDynamic("update_url", *in.dynamicUpdateURL);
  }
  out.AddStatic("app_dir", plan.versionFolder);
  out.AddStatic("jre_name", in.jreName);
  out.AddStatic("launched_from_dynprops", in.wrapperPath);
  // Tests presence, not content, so an empty request still adds url_req. Escaping is for the log
  // line; the property gets the request as it arrived.
  if (in.urlRequest) {
    out.Line(FormatText("[Extractor] Setting URL request dynamic property to '%s'\n",
                        EscapeForLog(*in.urlRequest).c_str()));
    out.AddDynamic("url_req", *in.urlRequest);
  }

  out.Line("[Extractor] Checking LSO file\n");
  if (!privateRuntime) {
    out.ImportantLine("Not a private JRE (no need to check for LSO file)\n");
  } else if (in.lso) {
    const LsoFileRead& lso = *in.lso;
    out.Line(FormatText("[Extractor] Found %ld JVM Options\n", static_cast<long>(lso.list.count)));
    out.AddStatic("jvm_options_count", std::to_string(lso.list.count));
    BoundedAppender lsoOptions(plan.jvmOptions, "JVM options");
    // With 1,002 options in the file the reader keeps 1,000 and reports 2 dropped; behind two heap
    // options 998 of them fit and 2 more are dropped, so the line says 4.
    lsoOptions.CountDropped(lso.list.dropped);
    for (std::size_t i = 0; i < lso.options.size(); ++i) {
      const std::string& value = lso.options[i];
      const std::string name = "jvm_options_" + std::to_string(i);
      // At 100 bytes or more the log shows the first 99 and an ellipsis; the property and the JVM
      // option are given the whole value.
      if (value.size() >= kLongValueLogLimit) {
        out.Line(
            FormatText("[Extractor] Launch Prop: %s = %.99s...\n", name.c_str(), value.c_str()));
      } else {
        out.Line(FormatText("[Extractor] Launch Prop: %s = %s\n", name.c_str(), value.c_str()));
      }
      // Numbered by place in the file and added even when the option array is full, so the
      // property numbers do not follow the array's indexes.
      out.AddStatic(name, value);
      lsoOptions.Append(value);
    }
    out.Dropped(lsoOptions);
  }

  BoundedAppender appArgs(plan.appArgs, "arguments");
  // Put in first so that the slot has index 0 and cannot be crowded out by later arguments.
  appArgs.Append(std::string());  // kLaunchPropertiesArgument, filled once the file is written
  out.Line(
      FormatText("[Extractor] Reading %ld extra args\n", static_cast<long>(read.extraArgs.count)));
  for (const std::string& arg : launch.extraArgs) appArgs.Append(arg);
  appArgs.CountDropped(read.extraArgs.dropped);

  // Stays unset below version 3, which makes a launch class other than 0 start without a class;
  // from version 3 an empty field gives an empty text instead.
  std::optional<std::string> compatibilityClass;
  if (fileVersion >= 3) {
    compatibilityClass = launch.jreCompatibilityClass;
    out.Line(
        FormatText("[Extractor] Read JRE compatibility class %s\n", compatibilityClass->c_str()));
  }
  // The post-install and pre-uninstall classes and "Must Fork" have no effect here.
  if (fileVersion >= 5) {
    // An LSO file with zero options leaves the two sizes equal, so the application's options are
    // then used as if there were no LSO file.
    const bool addToJVM = plan.jvmOptions.size() == heapOptionCount;  // no LSO option was loaded
    out.Line(FormatText("[Extractor] jvmArgCount:%d emptyArgs:%d so addToJVM:%d\n",
                        static_cast<int>(plan.jvmOptions.size()), static_cast<int>(heapOptionCount),
                        addToJVM ? 1 : 0));
    out.Line(FormatText("[Extractor] Additional JRE option count is %d\n",
                        static_cast<int>(read.appJvmOptions.count)));
    if (addToJVM) {
      for (const std::string& option : launch.appJvmOptions) {
        out.Line(FormatText("[Extractor] Added option %s\n", option.c_str()));
        jvmOptions.Append(option);
      }
      jvmOptions.CountDropped(read.appJvmOptions.dropped);
    } else {
      // Only the options the file holds: a count larger than the file would only add empty ones.
      const std::size_t held =
          std::min(read.appJvmOptions.readBeforeEnd, launch.appJvmOptions.size());
      // Entries read can outnumber entries kept, so the smaller number bounds the loop and keeps
      // the index inside the vector.
      for (std::size_t i = 0; i < held; ++i) {
        out.Line(FormatText("[Extractor] Skipping option %s\n", launch.appJvmOptions[i].c_str()));
      }
    }
  }
  plan.launchedClass = in.launchClass == kLaunchClassApp
                           ? std::optional<std::string>(launch.mainClass)
                           : compatibilityClass;
  // Comes after both ways of filling the array. When LSO options were loaded, their own appender
  // has reported its drops and this one has none to add.
  out.Dropped(jvmOptions);

  out.Line(FormatText("[Extractor] Appending %d command line args\n",
                      static_cast<int>(in.commandLineArgs.size())));
  // Last in, so first to go when the array is full: 1,003 extra arguments behind the reserved slot
  // already drop 4, and ten command-line ones then raise the count to 14.
  for (const std::string& arg : in.commandLineArgs) appArgs.Append(arg);
  out.Dropped(appArgs);
  return plan;
}

std::vector<std::string> LaunchCommandLines(const LaunchPlan& plan) {
  std::vector<std::string> lines{
      FormatText("[Extractor] [Launch] Executable: %s\n", TextOrNull(plan.executable)),
      FormatText("[Extractor] [Launch] Class: %s\n", TextOrNull(plan.launchedClass))};
  for (std::size_t i = 0; i < plan.jvmOptions.size(); ++i) {
    lines.push_back(FormatText("[Extractor] [Launch] JVM Argument %d: %s\n", static_cast<int>(i),
                               plan.jvmOptions[i].c_str()));
  }
  for (std::size_t i = 0; i < plan.classPath.size(); ++i) {
    lines.push_back(FormatText("[Extractor] [Launch] ClassPath %d: %s\n", static_cast<int>(i),
                               plan.classPath[i].c_str()));
  }
  for (std::size_t i = 0; i < plan.appArgs.size(); ++i) {
    lines.push_back(FormatText("[Extractor] [Launch] App Argument %d: %s\n", static_cast<int>(i),
                               plan.appArgs[i].c_str()));
  }
  lines.push_back(
      FormatText("[Extractor] This is a newer extractor... launchclass is %d\n", plan.launchClass));
  return lines;
}

SpawnCommand MakeSpawnCommand(const std::string& executable,
                              const std::optional<std::string>& mainClass,
                              const std::vector<std::string>& jvmOptions,
                              const std::vector<std::string>& classPath,
                              const std::vector<std::string>& appArgs) {
  // One entry of the vector's capacity is its terminating null.
  constexpr std::size_t kArgCapacity = kLaunchArrayCapacity - 1;
  SpawnCommand command;
  command.argv.push_back(executable);
  BoundedAppender append(command.argv, "arguments", kArgCapacity);
  for (const std::string& option : jvmOptions) append.Append(option);
  std::string joined;
  for (const std::string& entry : classPath) {
    // The entries become one argument joined with the Unix separator, so a and b give a:b and the
    // class path takes two places however many entries it has.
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
  command.droppedLine = append.DroppedLine();
  return command;
}
