// JNILaunch and LoadJVMLibrary against the real test runtime; each VM runs in a child process.
#include "launch/jni_launch.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/log.h"
#include "tests/java/java_fixtures.h"

namespace {

using java_fixtures::kClasses;
using java_fixtures::kRuntime;
using java_fixtures::LinesWith;
using java_fixtures::RunInChild;
using java_fixtures::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Maps a library handle back to the file it came from: dladdr names the shared object that holds
// JNI_CreateJavaVM. The name is canonicalised because the runtimes in these tests are reached
// through symbolic links, and the loader may report whichever name the file was first loaded by.
// Empty when the handle offers no such symbol.
std::string LoadedLibraryPath(void* handle) {
  Dl_info info{};
  void* symbol = dlsym(handle, "JNI_CreateJavaVM");
  if (symbol == nullptr || dladdr(symbol, &info) == 0) return {};
  return fs::canonical(info.dli_fname).string();
}

// Each folder shape reaches a different pair from the prefix and library tables. The last one,
// jdk8, is the longest search: the launcher pass fails on all 3 x 2 = 6 candidates, then the VM
// pass succeeds on its sixth, the third prefix with the second library name.
TEST(LoadJVMLibraryTest, FindsTheVMLibraryInEachRuntimeShape) {
  TempDir dir;
  // A bundle, and a JDK bundle whose runtime (and only library) is under Contents/Home/jre.
  fs::create_directories(dir / "bundle/Contents");
  fs::create_directory_symlink(kRuntime, dir / "bundle/Contents/Home");
  fs::create_directories(dir / "jdk/Contents/Home");
  fs::create_directory_symlink(kRuntime, dir / "jdk/Contents/Home/jre");
  // Resolved like the result of LoadedLibraryPath, so both sides compare as real paths even if the
  // runtime home is itself a link.
  const std::string expected = fs::canonical(kRuntime + "/lib/server/libjvm.so").string();
  // Java 8 keeps the library under lib/amd64: a runtime home and a JDK bundle of that layout,
  // holding nothing else.
  for (const std::string& place :
       {dir / "java8/lib/amd64/server", dir / "jdk8/Contents/Home/jre/lib/amd64/server"}) {
    fs::create_directories(place);
    fs::create_symlink(expected, place + "/libjvm.so");
  }
  for (const std::string& home :
       {kRuntime, dir / "bundle", dir / "jdk", dir / "java8", dir / "jdk8"}) {
    void* handle = LoadJVMLibrary(home);
    // Ends the test here, because dlsym takes a null handle as the default search scope and not as
    // an absent library.
    ASSERT_NE(handle, nullptr) << home;
    EXPECT_EQ(LoadedLibraryPath(handle), expected) << home;
  }
}

// Two ways to end with nullptr: in the first folder a launcher library is present but rejected by
// the symbol check and the VM pass finds no file; in the second no candidate exists at all.
TEST(LoadJVMLibraryTest, SkipsALauncherLibraryWithoutTheCreateFunction) {
  TempDir dir;
  // libjli.so loads but does not export JNI_CreateJavaVM on Linux: never returned.
  fs::create_directories(dir / "jli/lib");
  fs::copy_file(kRuntime + "/lib/libjli.so", dir / "jli/lib/libjli.so");
  EXPECT_EQ(LoadJVMLibrary(dir / "jli"), nullptr);
  EXPECT_EQ(LoadJVMLibrary(dir.path()), nullptr);
}

// The empty result for no entries is what makes JNILaunch leave the option out. The separator goes
// in front of entries from the second on, so a single entry has no stray colon, which Java would
// read as an extra, empty entry.
TEST(MakeClassPathOptionTest, JoinsEntriesWithColons) {
  EXPECT_EQ(MakeClassPathOption({}), "");
  EXPECT_EQ(MakeClassPathOption({"a.jar"}), "-Djava.class.path=a.jar");
  EXPECT_EQ(MakeClassPathOption({"a.jar", "b.jar"}), "-Djava.class.path=a.jar:b.jar");
}

struct LaunchCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and made of
  // letters and digits.
  const char* name;
  std::string mainClass;
  std::vector<std::string> options;
  std::vector<std::string> classPath;
  std::vector<std::string> args;
  JNIOutcome expected;
  std::vector<std::string> expectedLines;  // in this order among the output's lines
};

// Holds no state of its own: a row is complete in its parameter.
class JNILaunchCases : public ::testing::TestWithParam<LaunchCase> {};

// A last line without a newline is kept, and a closing newline adds no empty line.
std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether each expected line occurs in order, as the whole line or as its end (log lines carry
// a time stamp in front).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Index of the expected line still to be found. It moves on by at most one per output line, so
  // one output line cannot satisfy two expected ones, and lines in between are ignored.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    // The length test must come before the subtraction, which is unsigned and would wrap for a
    // shorter line. With a 10-character line and 6 expected characters, the comparison starts at
    // position 4.
    if (next < expected.size() && line.size() >= expected[next].size() &&
        line.compare(line.size() - expected[next].size(), std::string::npos, expected[next]) == 0) {
      ++next;
    }
  }
  return next == expected.size();
}

TEST_P(JNILaunchCases, RunsAndReports) {
  const LaunchCase& c = GetParam();
  // Only an exit status comes back from the child, so the outcome travels as its number, 0 to 2.
  auto result = RunInChild([&] {
    return static_cast<int>(JNILaunch(c.mainClass, kRuntime, c.options, c.classPath, c.args));
  });
  EXPECT_EQ(result.exitStatus, static_cast<int>(c.expected)) << result.output;
  EXPECT_TRUE(InOrder(OutputLines(result.output), c.expectedLines)) << result.output;
}

// The exact text MakeClassPathOption gives for this one entry. The rows use it as the expected
// option 0, and one row passes it in as an ordinary option to show that an empty class path adds
// no second one.
const std::string kCp = "-Djava.class.path=" + kClasses;

// The limit rows sit right on the edge. 100 options plus the one made from the class path are 101,
// one over the limit, and a name of 1000 characters leaves no room for the terminating NUL within
// 1000 bytes. ClassWithoutMain needs no class path because java.lang.Object comes with the
// runtime. In the exception row the trace follows "Run complete." because JNILaunch logs that line
// before it describes the exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, JNILaunchCases,
    ::testing::Values(
        LaunchCase{
            "DottedClassOptionsInOrder",
            "probe.PrintArgs",
            {"-Dprobe.a=1", "-Xss2m"},
            {kClasses},
            {"first arg", "zweites ü"},
            JNIOutcome::kMainReturned,
            {"[JNILaunch] JNI Option 0=" + kCp, "[JNILaunch] JNI Option 1=-Dprobe.a=1",
             "[JNILaunch] JNI Option 2=-Xss2m", "[JNILauncher] Searching for clazz probe/PrintArgs",
             "args=2", "arg[0]=first arg", "arg[1]=zweites ü", "classpath=" + kClasses,
             "jvmarg[0]=-Dprobe.a=1", "jvmarg[1]=-Xss2m", "main=done",
             "[JNILauncher] Run complete.", "[JNILauncher] Done!"}},
        LaunchCase{"SlashClassNoArgumentsGetsEmptyArray",
                   "probe/PrintArgs",
                   {},
                   {kClasses},
                   {},
                   JNIOutcome::kMainReturned,
                   {"[JNILauncher] Searching for clazz probe/PrintArgs", "args=0", "main=done"}},
        LaunchCase{"TwoEntriesMakeOneClassPathOption",
                   "probe.PrintArgs",
                   {},
                   {kClasses, "/nowhere/b.jar"},
                   {},
                   JNIOutcome::kMainReturned,
                   {"[JNILaunch] JNI Option 0=" + kCp + ":/nowhere/b.jar",
                    "classpath=" + kClasses + ":/nowhere/b.jar"}},
        LaunchCase{"NoEntriesNoClassPathOption",
                   "probe.PrintArgs",
                   {kCp, "-Dprobe.b=2"},
                   {},
                   {},
                   JNIOutcome::kMainReturned,
                   {"[JNILaunch] JNI Option 0=" + kCp, "[JNILaunch] JNI Option 1=-Dprobe.b=2",
                    "classpath=" + kClasses, "jvmarg[0]=-Dprobe.b=2", "main=done"}},
        // Printed, and the program has failed, as java says with status 1.
        LaunchCase{"ExceptionOutOfMainIsPrintedAndAFailure",
                   "probe.Thrower",
                   {},
                   {kClasses},
                   {},
                   JNIOutcome::kMainThrew,
                   {"thrower=start", "[JNILauncher] Run complete.",
                    "java.lang.IllegalStateException: thrown out of main",
                    "[JNILauncher] Destroying runtime.", "[JNILauncher] Done!"}},
        LaunchCase{
            "DestroyWaitsForNonDaemonThreads",
            "probe.Lingering",
            {},
            {kClasses},
            {},
            JNIOutcome::kMainReturned,
            {"lingering=main returns", "[JNILauncher] Run complete.",
             "[JNILauncher] Destroying runtime.", "lingering=thread done", "[JNILauncher] Done!"}},
        LaunchCase{"MissingClass",
                   "probe.Missing",
                   {},
                   {kClasses},
                   {},
                   JNIOutcome::kNotStarted,
                   {"[JNILauncher] Searching for clazz failed!"}},
        LaunchCase{"ClassWithoutMain",
                   "java.lang.Object",
                   {},
                   {},
                   {},
                   JNIOutcome::kNotStarted,
                   {"[JNILauncher] Searching for main method failed!"}},
        LaunchCase{"TooManyOptions",
                   "probe.PrintArgs",
                   std::vector<std::string>(100, "-Dx=1"),
                   {kClasses},
                   {},
                   JNIOutcome::kNotStarted,
                   {"[JNILaunch] [ERROR] Too many JVM options (101, at most 100)"}},
        LaunchCase{"ClassNameTooLong",
                   std::string(1000, 'a'),
                   {},
                   {kClasses},
                   {},
                   JNIOutcome::kNotStarted,
                   {"[JNILaunch] [ERROR] Class name too long (1000 bytes)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The in-process launch hands main the same characters as a java child process given the same
// arguments: a character outside the basic plane arrives whole, and the rest of its argument too.
TEST(JNILaunchTest, ArgumentsArriveAsTheChildProcessGetsThem) {
  // The literal is split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::vector<std::string> args = {
      "a\xf0\x9f\x98\x80"
      "b",
      "zweites \xc3\xbc", "\xe2\x82\xac end"};
  auto inProcess = RunInChild(
      [&] { return JavaExitStatus(JNILaunch("probe.PrintArgs", kRuntime, {}, {kClasses}, args)); });
  ASSERT_EQ(inProcess.exitStatus, 0) << inProcess.output;
  // The java command decodes its arguments by the locale's character set, so the locale is fixed
  // to UTF-8; the in-process launch converts from UTF-8 itself.
  std::vector<std::string> command = {"/usr/bin/env", "LC_ALL=C.UTF-8", kRuntime + "/bin/java",
                                      "-cp",          kClasses,         "probe.PrintArgs"};
  command.insert(command.end(), args.begin(), args.end());
  auto child = RunInChild([&] { return RunAndWait(command); });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  const std::vector<std::string> received = LinesWith(inProcess.output, "argcodepoints[");
  // The first argument reaches NewString as four UTF-16 units, 61 d83d de00 62, and main sees
  // three code points. The literal values are checked as well as the child's output, since
  // equality alone would also hold if both sides were wrong alike.
  EXPECT_EQ(received, (std::vector<std::string>{"argcodepoints[0]=61 1f600 62",
                                                "argcodepoints[1]=7a 77 65 69 74 65 73 20 fc",
                                                "argcodepoints[2]=20ac 20 65 6e 64"}));
  EXPECT_EQ(received, LinesWith(child.output, "argcodepoints["));
}

// Several failures share kNotStarted, so the message is what shows that the launch stopped at the
// library.
TEST(JNILaunchTest, RuntimeWithoutLibraryGivesOne) {
  TempDir empty;
  auto result = RunInChild(
      [&] { return static_cast<int>(JNILaunch("probe.PrintArgs", empty.path(), {}, {}, {})); });
  EXPECT_EQ(result.exitStatus, static_cast<int>(JNIOutcome::kNotStarted));
  EXPECT_THAT(result.output, HasSubstr("[JNILaunch] [ERROR] Unable to load JRE library!\n"));
}

// The VM library still loads the second time, but HotSpot creates no further VM in a process, even
// after DestroyJavaVM. The message shows that the second launch got as far as that call.
TEST(JNILaunchTest, SecondVMInAProcessCannotBeCreated) {
  auto result = RunInChild([&] {
    const JNIOutcome first = JNILaunch("probe.PrintArgs", kRuntime, {}, {kClasses}, {});
    const JNIOutcome second = JNILaunch("probe.PrintArgs", kRuntime, {}, {kClasses}, {});
    // Both outcomes are folded into the one status the child can return.
    return first == JNIOutcome::kMainReturned && second == JNIOutcome::kNotStarted ? 0 : 1;
  });
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[JNILauncher] Create Java VM Failed!\n"));
}

TEST(JNILaunchTest, LogFileIsClosedBeforeMainRuns) {
  TempDir master;
  auto result = RunInChild([&] {
    // Opened inside the child, since the open log belongs to the process that JNILaunch later
    // closes it in.
    OpenLogFile(master.path());
    return JavaExitStatus(JNILaunch("probe.PrintArgs", kRuntime, {}, {kClasses}, {}));
  });
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(master / "logs")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(logs[0]);
  // The last line logged before the close must be present; without this check, an empty log would
  // satisfy the next one.
  EXPECT_THAT(log, HasSubstr("[JNILauncher] About to execute static void method.\n"));
  EXPECT_THAT(log, Not(HasSubstr("Run complete")));
  EXPECT_THAT(result.output, HasSubstr("[JNILauncher] Run complete.\n"));
}

// BundleLoader returns nothing, so its log lines are the only evidence. The three folders stand
// for a bundle with an executable, one with only an empty Contents, and one that does not exist.
TEST(BundleLoaderTest, LoadsTheBundleExecutableOrSaysWhy) {
  TempDir dir;
  fs::create_directories(dir / "ok.plugin/Contents/MacOS");
  fs::create_symlink(kRuntime + "/lib/server/libjvm.so",
                     dir / "ok.plugin/Contents/MacOS/libjvm.so");
  fs::create_directories(dir / "empty.plugin/Contents");
  auto result = RunInChild([&] {
    BundleLoader(dir / "ok.plugin");
    BundleLoader(dir / "empty.plugin");
    BundleLoader(dir / "missing.plugin");
    return 0;
  });
  const std::string& out = result.output;
  // The slash binds tighter than the plus, so the newline is joined to the path first and the
  // message is then put in front.
  EXPECT_THAT(out,
              HasSubstr("[BundleLoader] Creating jre path URL for path " + dir / "ok.plugin\n"));
  const auto ok = out.find("[BundleLoader] Bundle Loaded OK\n");
  const auto notLoaded = out.find("[BundleLoader] Could not load JRE bundle!");
  const auto null = out.find("[BundleLoader] Bundle is null?");
  ASSERT_NE(ok, std::string::npos) << out;
  ASSERT_NE(notLoaded, std::string::npos) << out;
  ASSERT_NE(null, std::string::npos) << out;
  // All three calls share one output, so the order of the messages ties each to its bundle.
  EXPECT_LT(ok, notLoaded);
  EXPECT_LT(notLoaded, null);
}

}  // namespace
