// The launch plan as a table, no JVM and no files: launch files of every version read back
// through the real reader, both launch classes, LSO options against the application's own, heap
// options, the update URLs and the URL request in the launch properties, full arrays, the
// failures, and the log lines in their order.
#include "launch/launch_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "stream/format_test_support.h"
#include "support/test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks planning decisions by comparing a plan's fields and log texts with expected ones. The
// helpers turn a sample launch file or option list into bytes and back, so the plan sees the
// counts and losses a real reader reports; Inputs then adds working defaults, and a test changes
// just the parts it is about. Tables drive the command, the properties and the failures, while the
// tests for log order, full arrays and refused properties follow one or two launches in detail.
// Planning returns its log lines as data, which is how their text and order can be compared here.
constexpr const char* kMaster = "/data/Brindlex-App";
constexpr const char* kGu = "Brindlex-Brindlex-5-complete";
constexpr const char* kJre = "Brindlex-Mac64JRE-7-complete";
constexpr const char* kSystemJava = "/usr/lib/jvm/17/bin/java";
// Built at start-up from the constants above. The case table further down uses such strings, and
// initialization within one file runs in order of definition, so these must stay above it.
const std::string kVersionFolder = std::string(kMaster) + "/" + kGu;
const std::string kRuntime = std::string(kMaster) + "/" + kJre;

// Sets the compatibility class and the JVM options at every version. The builder writes just the
// version's own fields, so at version 2 the compatibility class is lost on the way through the
// bytes and the plan cannot see it.
LaunchFile SampleLaunchFile(int version) {
  LaunchFile f;
  f.version = version;
  f.mainClass = "app.Main";
  f.appName = "MyApp";
  f.jvmMemMb = 256;
  f.jvmStackMb = 64;
  f.classpath = {"lib/a.jar", "lib/b.jar"};
  f.extraArgs = {"extra"};
  f.jreCompatibilityClass = "app.Compat";
  f.appJvmOptions = {"-Da=1", "-Db=2"};
  return f;
}

// The file as the launch reads it: built and read back, so that the lists' counts are the file's.
LaunchFileRead ReadBack(const LaunchFile& launch) {
  const auto bytes = BuildLaunchFile(launch);
  // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros need a function returning void.
  // After a failed build the empty vector below is read instead, so the helper still returns and
  // the test shows the failure.
  EXPECT_TRUE(bytes);
  MemoryFile file(bytes.value_or(std::vector<uint8_t>{}));
  return ReadLaunchFile(file.get());
}

// Goes through the builder and the reader too, so a list longer than 1,000 comes back cut, with
// its full count and its losses stated, as the plan would meet it.
LsoFileRead LsoOf(const std::vector<std::string>& options) {
  const auto bytes = BuildLsoFile(options);
  EXPECT_TRUE(bytes);
  MemoryFile file(bytes.value_or(std::vector<uint8_t>{}));
  return ReadLsoFile(file.get());
}

// A launch that succeeds as it stands: no LSO file, no dynamic URL, no URL request and no
// application executable in place. Tests start here and change fields.
LaunchInputs Inputs(const LaunchFile& launch, int launchClass = kLaunchClassApp) {
  LaunchInputs in;
  in.masterFolder = kMaster;
  in.versionFolderName = kGu;
  in.launchClass = launchClass;
  in.jreName = launchClass == kLaunchClassCompatibility ? kSystemJava : "Mac64JRE";
  in.launchFile = ReadBack(launch);
  // Set for the compatibility class as well, so its rows also show that a runtime folder at hand
  // is not used.
  in.jreFolder = kJre;
  in.commandLineArgs = {"cli"};
  in.staticUpdateURL = "http://u/";
  in.wrapperPath = "/apps/App.app/Contents/MacOS/wrapper";
  // One property of the caller's, so a plan that dropped or reordered the caller's list would
  // differ from the expected bytes.
  EXPECT_TRUE(AddStaticProperty(in.properties, "app_name", "App"));
  return in;
}

std::vector<std::string> Texts(const LaunchPlan& plan) {
  std::vector<std::string> texts;
  for (const LaunchLogLine& line : plan.logLines) texts.push_back(line.text);
  return texts;
}

// The first of `wanted` that is not found in `lines` after the one before it, or "" when all are.
std::string FirstMissingInOrder(const std::vector<std::string>& lines,
                                const std::vector<std::string>& wanted) {
  // The search never goes back: for the lines a, b, c the wanted a, c gives an empty text, while
  // c, a gives a. Lines in between are allowed.
  auto at = lines.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return line;
    ++at;
  }
  return "";
}

std::size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::string ListBytes(const PropertyList& list) {
  return list.bytes.substr(0, PropertyListLength(list));
}

// One launch and what it must give. The inputs' defaults equal SampleLaunchFile's values, so a row
// names what differs; the expected fields default to nothing, so a row that forgets one fails
// where the plan has a value. Designated initializers must follow the order of these members.
struct CommandCase {
  const char* what = "";
  int version = 6;
  int launchClass = kLaunchClassApp;
  int64_t jvmMemMb = 256;
  int64_t jvmStackMb = 64;
  // None means no LSO file was opened; an empty list means a file with zero options. The plan logs
  // the two differently.
  std::optional<std::vector<std::string>> lso{};
  bool executableExists = false;
  // Expected:
  std::optional<std::string> executable{};
  std::optional<std::string> launchedClass{};
  std::vector<std::string> jvmOptions{};
  bool copiesJava = false;
  std::vector<std::string> lines{};   // in this order, among the plan's lines
  std::vector<std::string> absent{};  // parts no line holds
};

const std::string kAppExecutable = kRuntime + "/bin/MyApp";
const char* kNotPrivate = "Not a private JRE (no need to check for LSO file)\n";
const char* kCompatLine = "[Extractor] Read JRE compatibility class app.Compat\n";

// The first rows walk through versions 1 to 6, the later ones hold one decision each: an
// executable in place, heap edges, an unknown class. In the row with 2^32 + 512 the low 32 bits
// are 512 and give -Xmx512m, while 2^32 has low bits of 0 and gives no -Xms. In the row with no
// heap sizes and an empty LSO list, the array size and the heap count are both 0, so the
// application's options still go in.
const CommandCase kCommandCases[] = {
    {.what = "version 1, the application: heap options only, java copied to its name",
     .version = 1,
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Xmx256m", "-Xms64m"},
     .copiesJava = true,
     .lines = {"[Extractor] Using private JRE " + std::string(kJre) + "\n",
               "[Extractor] JRE LSO file is " + std::string(kMaster) +
                   "/BXApps/JRE-LastSuccessfulOptions-" + kJre + "\n"},
     .absent = {"compatibility class", "addToJVM", kNotPrivate}},
    {.what = "version 2, the compatibility test: no compatibility class, java without a class",
     .version = 2,
     .launchClass = kLaunchClassCompatibility,
     .executable = kSystemJava,
     .launchedClass = std::nullopt,
     .jvmOptions = {"-Xmx256m", "-Xms64m"},
     .lines = {"[Extractor] Checking for existing system JRE " + std::string(kSystemJava) + "\n",
               "[Extractor] Checking LSO file\n", kNotPrivate},
     .absent = {"compatibility class", "Using private JRE"}},
    {.what = "version 3, the compatibility test runs the compatibility class",
     .version = 3,
     .launchClass = kLaunchClassCompatibility,
     .executable = kSystemJava,
     .launchedClass = "app.Compat",
     .jvmOptions = {"-Xmx256m", "-Xms64m"},
     .lines = {kCompatLine},
     .absent = {"addToJVM"}},
    {.what = "version 4, the application still runs its main class",
     .version = 4,
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Xmx256m", "-Xms64m"},
     .copiesJava = true,
     .lines = {kCompatLine},
     .absent = {"addToJVM"}},
    {.what = "version 5 without an LSO file: the application's options follow the heap options",
     .version = 5,
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Xmx256m", "-Xms64m", "-Da=1", "-Db=2"},
     .copiesJava = true,
     .lines = {"[Extractor] jvmArgCount:2 emptyArgs:2 so addToJVM:1\n",
               "[Extractor] Additional JRE option count is 2\n", "[Extractor] Added option -Da=1\n",
               "[Extractor] Added option -Db=2\n"}},
    {.what = "version 5 with LSO options: they replace the application's options",
     .version = 5,
     .lso = std::vector<std::string>{"-Dl=1", "-Dl=2"},
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Xmx256m", "-Xms64m", "-Dl=1", "-Dl=2"},
     .copiesJava = true,
     .lines = {"[Extractor] Found 2 JVM Options\n",
               "[Extractor] Launch Prop: jvm_options_0 = -Dl=1\n",
               "[Extractor] Launch Prop: jvm_options_1 = -Dl=2\n",
               "[Extractor] jvmArgCount:4 emptyArgs:2 so addToJVM:0\n",
               "[Extractor] Skipping option -Da=1\n", "[Extractor] Skipping option -Db=2\n"},
     .absent = {"Added option"}},
    {.what = "version 5 with an LSO file of no options: the application's options count",
     .version = 5,
     .jvmMemMb = 0,
     .jvmStackMb = 0,
     .lso = std::vector<std::string>{},
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Da=1", "-Db=2"},
     .copiesJava = true,
     .lines = {"[Extractor] Found 0 JVM Options\n",
               "[Extractor] jvmArgCount:0 emptyArgs:0 so addToJVM:1\n"}},
    {.what = "version 6, the compatibility test: the application's options, no LSO file",
     .version = 6,
     .launchClass = kLaunchClassCompatibility,
     .jvmStackMb = 0,
     .lso = std::vector<std::string>{"-Dl=1"},  // never the compatibility test's
     .executable = kSystemJava,
     .launchedClass = "app.Compat",
     .jvmOptions = {"-Xmx256m", "-Da=1", "-Db=2"},
     .lines = {kNotPrivate, "[Extractor] jvmArgCount:1 emptyArgs:1 so addToJVM:1\n"},
     .absent = {"Found", "Launch Prop"}},
    {.what = "version 6, an application executable already there is not copied over",
     .version = 6,
     .jvmMemMb = 0,
     .executableExists = true,
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Xms64m", "-Da=1", "-Db=2"},
     .copiesJava = false},
    {.what = "heap sizes count as 32-bit values: 2^32 + 512 is 512, 2^32 is none",
     .version = 6,
     .jvmMemMb = (int64_t{1} << 32) + 512,
     .jvmStackMb = int64_t{1} << 32,
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Xmx512m", "-Da=1", "-Db=2"},
     .copiesJava = true},
    {.what = "negative heap sizes give no heap options",
     .version = 6,
     .jvmMemMb = -5,
     .jvmStackMb = -1,
     .executable = kAppExecutable,
     .launchedClass = "app.Main",
     .jvmOptions = {"-Da=1", "-Db=2"},
     .copiesJava = true},
    {.what = "another launch class: nothing to run, the compatibility class named",
     .version = 6,
     .launchClass = 2,
     .executable = std::nullopt,
     .launchedClass = "app.Compat",
     .jvmOptions = {"-Xmx256m", "-Xms64m", "-Da=1", "-Db=2"},
     .lines = {kNotPrivate},
     .absent = {"Using private JRE", "Checking for existing system JRE"}},
};

TEST(LaunchPlan, CommandByLaunchFileVersionAndLaunchClass) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.what);
    LaunchFile launch = SampleLaunchFile(c.version);
    // Changed before Inputs builds the file, so the sizes travel through the file's fields as
    // 64-bit values and the narrowing happens in the plan.
    launch.jvmMemMb = c.jvmMemMb;
    launch.jvmStackMb = c.jvmStackMb;
    LaunchInputs in = Inputs(launch, c.launchClass);
    // The row for the compatibility class at version 6 passes options here and expects them
    // ignored, as that class has no private runtime.
    if (c.lso) in.lso = LsoOf(*c.lso);
    in.applicationExecutableExists = c.executableExists;
    const LaunchPlan plan = MakeLaunchPlan(in);
    ASSERT_EQ(plan.failure, LaunchFailure::kNone);
    EXPECT_EQ(plan.executable, c.executable);
    EXPECT_EQ(plan.launchedClass, c.launchedClass);
    EXPECT_EQ(plan.jvmOptions, c.jvmOptions);
    EXPECT_THAT(plan.classPath,
                ElementsAre(kVersionFolder + "/lib/a.jar", kVersionFolder + "/lib/b.jar"));
    // The launch properties file's slot leads, then the extra and the command-line arguments.
    EXPECT_THAT(plan.appArgs, ElementsAre("", "extra", "cli"));
    EXPECT_EQ(plan.versionFolder, kVersionFolder);
    EXPECT_EQ(plan.copyJavaFrom,
              c.copiesJava ? std::optional<std::string>(kRuntime + "/bin/java") : std::nullopt);
    const std::vector<std::string> lines = Texts(plan);
    // The complete list is printed on a mismatch, because the returned text names just the first
    // line missing.
    EXPECT_EQ(FirstMissingInOrder(lines, c.lines), "") << ::testing::PrintToString(lines);
    for (const std::string& part : c.absent) EXPECT_EQ(CountWith(lines, part), 0u) << part;
    // Of these lines only the one that says there is no private runtime is important.
    for (const LaunchLogLine& line : plan.logLines) {
      // The equality works both ways: it fails when the private-runtime line is not marked, and
      // when a different line is.
      EXPECT_EQ(line.important, line.text == kNotPrivate) << line.text;
    }
  }
}

// The lines of a whole launch and of its command, each in its place.
TEST(LaunchPlan, LogLinesInTheirOrder) {
  LaunchFile launch = SampleLaunchFile(6);
  // With -Xms gone one heap option is left, which is where emptyArgs:1 comes from; two LSO options
  // then make jvmArgCount 3.
  launch.jvmStackMb = 0;
  LaunchInputs in = Inputs(launch);
  // 127 bytes, past the limit of 100: the property line shows 99 of them, the prefix of 7 and 92
  // of the x, and an ellipsis. The JVM argument line later shows the whole option.
  const std::string longOption = "-Dlong=" + std::string(120, 'x');
  in.lso = LsoOf({"-Dl=1", longOption});
  // Holds a real line break, while the expected line below has a backslash and an n.
  in.urlRequest = "app://open\n[Forged] line";
  LaunchPlan plan = MakeLaunchPlan(in);
  const std::string lso =
      std::string(kMaster) + "/BXApps/JRE-LastSuccessfulOptions-Brindlex-Mac64JRE-7-complete";
  // The request escaped: its line end cannot start a line of its own.
  const std::string requestLine =
      "[Extractor] Setting URL request dynamic property to 'app://open\\n[Forged] line'\n";
  EXPECT_THAT(Texts(plan),
              ElementsAreArray(std::vector<std::string>{
                  "[Extractor] Using private JRE Brindlex-Mac64JRE-7-complete\n",
                  "[Extractor] JRE LSO file is " + lso + "\n",
                  "[Extractor] Building classpath\n",
                  "[Extractor] Creating launch properties\n",
                  requestLine,
                  "[Extractor] Checking LSO file\n",
                  "[Extractor] Found 2 JVM Options\n",
                  "[Extractor] Launch Prop: jvm_options_0 = -Dl=1\n",
                  "[Extractor] Launch Prop: jvm_options_1 = " + longOption.substr(0, 99) + "...\n",
                  "[Extractor] Reading 1 extra args\n",
                  kCompatLine,
                  "[Extractor] jvmArgCount:3 emptyArgs:1 so addToJVM:0\n",
                  "[Extractor] Additional JRE option count is 2\n",
                  "[Extractor] Skipping option -Da=1\n",
                  "[Extractor] Skipping option -Db=2\n",
                  "[Extractor] Appending 1 command line args\n",
              }));
  // Does what the launch does once the properties file's path is known; the command lines must be
  // made after this or argument 0 would show empty.
  plan.appArgs[kLaunchPropertiesArgument] = kVersionFolder + "/BXLaunchProperties-1-2";
  EXPECT_THAT(
      LaunchCommandLines(plan),
      ElementsAreArray(std::vector<std::string>{
          "[Extractor] [Launch] Executable: " + kAppExecutable + "\n",
          "[Extractor] [Launch] Class: app.Main\n",
          "[Extractor] [Launch] JVM Argument 0: -Xmx256m\n",
          "[Extractor] [Launch] JVM Argument 1: -Dl=1\n",
          "[Extractor] [Launch] JVM Argument 2: " + longOption + "\n",
          "[Extractor] [Launch] ClassPath 0: " + kVersionFolder + "/lib/a.jar\n",
          "[Extractor] [Launch] ClassPath 1: " + kVersionFolder + "/lib/b.jar\n",
          "[Extractor] [Launch] App Argument 0: " + kVersionFolder + "/BXLaunchProperties-1-2\n",
          "[Extractor] [Launch] App Argument 1: extra\n",
          "[Extractor] [Launch] App Argument 2: cli\n",
          "[Extractor] This is a newer extractor... launchclass is 0\n",
      }));
  // The compatibility test's command names no executable or class it does not have.
  LaunchInputs other = Inputs(SampleLaunchFile(2), 2);
  // Version 2 has no compatibility class and launch class 2 picks no executable, so both optionals
  // are unset. The matcher ignores the order and the lines it does not name.
  EXPECT_THAT(LaunchCommandLines(MakeLaunchPlan(other)),
              ::testing::IsSupersetOf({"[Extractor] [Launch] Executable: (null)\n",
                                       "[Extractor] [Launch] Class: (null)\n"}));
}

// What the launch adds to the caller's list, in its order: the dynamic update URL only behind a
// static "D" and only when there is one, the URL request when one arrived, the LSO options.
TEST(LaunchPlan, LaunchPropertiesAddedToTheCallersList) {
  // The expected list is not written out but derived from the inputs; dynamicURLAdded alone states
  // an outcome by hand.
  struct Case {
    const char* what;
    std::string staticURL;
    std::optional<std::string> dynamicURL;
    std::optional<std::string> urlRequest;
    std::optional<std::vector<std::string>> lso;
    bool dynamicURLAdded;
  } cases[] = {
      {"D and a dynamic URL", "D", "http://dynamic/", std::nullopt, std::nullopt, true},
      {"D alone", "D", std::nullopt, std::nullopt, std::nullopt, false},
      {"a static URL and a dynamic one", "http://u/", "http://dynamic/", std::nullopt, std::nullopt,
       false},
      {"a URL request, an empty one", "http://u/", std::nullopt, "", std::nullopt, false},
      {"a URL request and LSO options", "D", "http://d/", "app://open?x=1",
       std::vector<std::string>{"-Dl=1", ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchInputs in = Inputs(SampleLaunchFile(6));
    in.staticUpdateURL = c.staticURL;
    in.dynamicUpdateURL = c.dynamicURL;
    in.urlRequest = c.urlRequest;
    if (c.lso) in.lso = LsoOf(*c.lso);
    const PropertyList callers = in.properties;
    const LaunchPlan plan = MakeLaunchPlan(in);

    // Makes the same additions in the order the plan must use. Comparing bytes then checks names,
    // values and order at once.
    PropertyList expected = callers;
    ASSERT_TRUE(AddStaticProperty(expected, "update_url", c.staticURL));
    if (c.dynamicURLAdded) {
      ASSERT_TRUE(AddDynamicProperty(expected, "update_url", *c.dynamicURL));
    }
    ASSERT_TRUE(AddStaticProperty(expected, "app_dir", kVersionFolder));
    ASSERT_TRUE(AddStaticProperty(expected, "jre_name", "Mac64JRE"));
    ASSERT_TRUE(AddStaticProperty(expected, "launched_from_dynprops",
                                  "/apps/App.app/Contents/MacOS/wrapper"));
    // An empty request counts as one that arrived, so the row with an empty text expects the
    // property too.
    if (c.urlRequest) {
      ASSERT_TRUE(AddDynamicProperty(expected, "url_req", *c.urlRequest));
    }
    if (c.lso) {
      ASSERT_TRUE(AddStaticProperty(expected, "jvm_options_count", std::to_string(c.lso->size())));
      // An empty option keeps its number: the last row expects jvm_options_1 with an empty value
      // and a count of 2.
      for (std::size_t i = 0; i < c.lso->size(); ++i) {
        ASSERT_TRUE(AddStaticProperty(expected, "jvm_options_" + std::to_string(i), (*c.lso)[i]));
      }
    }
    EXPECT_EQ(ListBytes(plan.properties), ListBytes(expected));
    // The copy has room for 200,000 more bytes than the caller's list.
    EXPECT_EQ(plan.properties.capacity, PropertyListLength(callers) + 2 + kPropertyListCapacity);
    EXPECT_EQ(CountWith(Texts(plan), "Setting URL request"), c.urlRequest ? 1u : 0u);
  }
}

// Every array holds at most 1,000 entries; what does not fit (also what the file reader already
// left out) is dropped and logged once, with its count, after the array is complete.
TEST(LaunchPlan, FullArraysDropWhatDoesNotFitWithOneLineEach) {
  auto many = [](const char* prefix, int count) {
    std::vector<std::string> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) entries.push_back(prefix + std::to_string(i));
    return entries;
  };
  LaunchFile launch = SampleLaunchFile(6);
  launch.classpath = many("c", 1005);
  // The reader keeps 1,000 and drops 3. The reserved slot leaves room for 999, so one more goes,
  // and the ten command-line arguments follow: 3 + 1 + 10 = 14.
  launch.extraArgs = many("e", 1003);
  // The reader drops 4; two heap options leave room for 998 of the 1,000 kept, so 2 more go and
  // the line says 6.
  launch.appJvmOptions = many("-Do", 1004);
  LaunchInputs in = Inputs(launch);
  in.commandLineArgs = many("a", 10);

  const LaunchPlan plan = MakeLaunchPlan(in);
  EXPECT_EQ(plan.classPath.size(), kLaunchArrayCapacity);
  EXPECT_EQ(plan.jvmOptions.size(), kLaunchArrayCapacity);
  EXPECT_EQ(plan.jvmOptions[2], "-Do0");
  ASSERT_EQ(plan.appArgs.size(), kLaunchArrayCapacity);
  EXPECT_EQ(plan.appArgs[0], "");
  EXPECT_EQ(plan.appArgs.back(), "e998");
  const std::vector<std::string> lines = Texts(plan);
  EXPECT_EQ(CountWith(lines, "Too many"), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      FirstMissingInOrder(
          lines, {"[Extractor] Too many class path entries (at most 1000): 5 dropped\n",
                  "[Extractor] Too many JVM options (at most 1000): 6 dropped\n",
                  "[Extractor] Appending 10 command line args\n",
                  // 1,003 extra arguments behind the file's slot: 4, then every command-line one.
                  "[Extractor] Too many arguments (at most 1000): 14 dropped\n"}),
      "");

  // LSO options past the array: the same single line, and the application's options skipped.
  launch = SampleLaunchFile(5);
  in = Inputs(launch);
  // The reader keeps 1,000 of these, of which numbers 0 to 997 fit behind the two heap options; 2
  // + 2 makes the 4 in the line.
  in.lso = LsoOf(many("-Dl", 1002));
  const LaunchPlan lso = MakeLaunchPlan(in);
  EXPECT_EQ(lso.jvmOptions.size(), kLaunchArrayCapacity);
  EXPECT_EQ(lso.jvmOptions.back(), "-Dl997");
  const std::vector<std::string> lsoLines = Texts(lso);
  EXPECT_EQ(CountWith(lsoLines, "Too many"), 1u);
  // The drop is reported once the LSO options are through, hence before the line with the option
  // counts.
  EXPECT_EQ(
      FirstMissingInOrder(lsoLines, {"[Extractor] Found 1002 JVM Options\n",
                                     "[Extractor] Too many JVM options (at most 1000): 4 dropped\n",
                                     "[Extractor] jvmArgCount:1000 emptyArgs:2 so addToJVM:0\n"}),
      "");

  // The child's vector keeps one slot for its null.
  const SpawnCommand command = MakeSpawnCommand("java", std::string("app.Main"), plan.jvmOptions,
                                                plan.classPath, plan.appArgs);
  // Offered are the executable, 1,000 options, -cp, the joined class path, the class and 1,000
  // arguments, 2,004 in total; 999 stay and 1,005 are dropped. The executable and the first 998
  // options already fill the vector.
  EXPECT_EQ(command.argv.size(), kLaunchArrayCapacity - 1);
  EXPECT_EQ(command.droppedLine, "[Extractor] Too many arguments (at most 999): 1005 dropped\n");
}

// A launch properties list that outgrows its room refuses what does not fit; the refusal is one
// of the plan's lines, and nothing is logged while planning.
TEST(LaunchPlan, RefusedPropertiesAreLinesOfThePlan) {
  LaunchInputs in = Inputs(SampleLaunchFile(5));
  // 400 options of 1,002 bytes come to more than 400,000 bytes, against room for about 200,000, so
  // the list must fill up partway.
  in.lso = LsoOf(std::vector<std::string>(400, "-D" + std::string(1000, 'v')));
  CapturedStdout out;
  const LaunchPlan plan = MakeLaunchPlan(in);
  EXPECT_THAT(out.Finish(), IsEmpty());
  EXPECT_LE(plan.properties.bytes.size(), plan.properties.capacity);
  const std::vector<std::string> lines = Texts(plan);
  // The number of refusals depends on how entries are stored, so the test asks for at least one.
  EXPECT_GT(CountWith(lines, "[PropertyList] ***** List full"), 0u);
  // Two heap options and 400 from the LSO file: a refused property does not take its option with
  // it.
  EXPECT_EQ(plan.jvmOptions.size(), 402u);  // the options themselves are all kept
}

TEST(LaunchPlan, FailuresPlanNothingButTheirLine) {
  struct Case {
    const char* what;
    bool launchFile;
    bool jreFolder;
    int launchClass;
    LaunchFailure failure;
    std::string line;
  } cases[] = {
      {"no launch file", false, true, kLaunchClassApp, LaunchFailure::kNoLaunchFile,
       "Unable to open launch file " + kVersionFolder + "/BrindlexLaunch\n"},
      {"no launch file, compatibility test", false, false, kLaunchClassCompatibility,
       LaunchFailure::kNoLaunchFile,
       "Unable to open launch file " + kVersionFolder + "/BrindlexLaunch\n"},
      {"no private runtime", true, false, kLaunchClassApp, LaunchFailure::kNoPrivateRuntime,
       "No private JRE available!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Complete inputs first, then parts taken away, so the failure comes from what the row leaves
    // out.
    LaunchInputs in = Inputs(SampleLaunchFile(6), c.launchClass);
    if (!c.launchFile) in.launchFile.reset();
    if (!c.jreFolder) in.jreFolder.reset();
    const LaunchPlan plan = MakeLaunchPlan(in);
    EXPECT_EQ(plan.failure, c.failure);
    ASSERT_EQ(plan.logLines.size(), 1u);
    EXPECT_EQ(plan.logLines[0].text, c.line);
    EXPECT_TRUE(plan.logLines[0].important);
    // A failed plan must not ask for a copy, as the launch ends there.
    EXPECT_FALSE(plan.copyJavaFrom);
  }
  // The compatibility test needs no private runtime.
  LaunchInputs in = Inputs(SampleLaunchFile(6), kLaunchClassCompatibility);
  // Without the folder launch class 0 would fail; this class runs the java it was given.
  in.jreFolder.reset();
  EXPECT_EQ(MakeLaunchPlan(in).failure, LaunchFailure::kNone);
}

}  // namespace
