// The built launcher as a process: each test installs a master folder under a temporary
// XDG_DATA_HOME (a copy of the test runtime prepared in the bundle shape, optionally the JRE name
// override file), puts a launcher with its tail into a bundle and checks from the Java side what
// arrived, and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "jre/jre_bundle.h"
#include "support/test_util.h"
#include "tools/bundle_writer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// These three values come from macros that the build defines, so the tests run against the
// launcher, probe classes and runtime of the same build.
const std::string kLauncher = LAUNCHER_PATH;
const std::string kClasses = TEST_JAVA_CLASSES;
const std::string kRuntime = TEST_JAVA_RUNTIME;

// The Java program's report lines ("args=", "arg[i]=", "classpath=", "jvmarg[i]=", ...).
std::vector<std::string> JavaLines(const std::string& output) {
  // Keeps the report lines in output order and drops the log lines mixed in with them. No prefix
  // begins another ("args=" and "arg[" part at the fourth character), so a line is added at most
  // once.
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    for (const char* prefix : {"args=", "arg[", "classpath=", "jvmarg[", "main=", "compat="}) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
  }
  return lines;
}

// Fixture for one launch. A test installs a runtime under master, places the launcher with one of
// the two tail helpers, then calls Launch and reads the collected output. SetUp creates only the
// MacOS folder; the helpers create the other folders they need.
class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied before setenv below, which may invalidate the pointer that getenv
    // returned.
    if (saved) savedDataHome = saved;
    // Tells an unset variable from an empty one: with XDG_DATA_HOME set to "", TearDown sets it to
    // "" again, while an unset variable is removed.
    hadDataHome = saved != nullptr;
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    fs::create_directories(macos);
  }
  void TearDown() override {
    if (hadDataHome) {
      setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

  // <master>/Brindlex-<jreName>-<version>-complete(.plugin) as the wrapper leaves it: the
  // runtime's files (hard links to the test runtime) moved out of the bundle's Contents/Home,
  // which then links to them, and Contents/MacOS holding a link to the VM library.
  std::string InstallRuntime(const std::string& jreName, const std::string& version) {
    const std::string bundle = master + "/Brindlex-" + jreName + "-" + version + "-complete.plugin";
    // Must precede the copy: it also creates Contents, and fs::copy creates only the last folder
    // of its target path.
    fs::create_directories(bundle + "/Contents/MacOS");
    // Hard links keep the copy cheap but need kRuntime and the temporary folder on one filesystem.
    // They share their contents with the test runtime, so writing into a file here would change it
    // for every test.
    fs::copy(kRuntime, bundle + "/Contents/Home",
             fs::copy_options::recursive | fs::copy_options::create_hard_links);
    // The target is relative to Contents/MacOS, so the link still resolves once Contents/Home has
    // become a link itself.
    fs::create_symlink("../Home/lib/server/libjvm.so", bundle + "/Contents/MacOS/libjvm.so");
    // In a child, so that its log stays out of the test's output unless something fails.
    const ChildResult prepared = RunInChild([&] { PrepareJREBundle(bundle); });
    // Cuts the 7 characters of ".plugin": "Brindlex-Mac64JRE-17-complete.plugin" becomes
    // "Brindlex-Mac64JRE-17-complete", the folder the launcher is expected to report as its JRE
    // path.
    std::string plain = bundle.substr(0, bundle.size() - 7);
    // EXPECT rather than ASSERT, because ASSERT can return only from a void function and this one
    // returns the path.
    EXPECT_EQ(prepared.exitStatus, 0) << prepared.output;
    EXPECT_TRUE(fs::is_symlink(bundle + "/Contents/Home")) << prepared.output;
    EXPECT_TRUE(fs::exists(plain + "/lib/server/libjvm.so")) << prepared.output;
    return plain;
  }
  void WriteOverride(const std::string& text) {
    fs::create_directories(master + "/BXApps");
    WriteFile(master + "/BXApps/JreNameOverride", text);
  }
  bundlekit::TailFields Tail() const {
    bundlekit::TailFields fields;
    fields.appName = appName;
    fields.appVersion = "4";
    fields.guVersion = "2";
    fields.installType = "perm_user";
    fields.updateUrl = "D";
    return fields;
  }
  // The launcher with its tail behind the marker.
  void InstallLauncherWithTail() {
    std::string error;
    ASSERT_TRUE(bundlekit::WriteTail(Tail(), {}, true, kLauncher, launcher, &error)) << error;
  }
  // The launcher as built, and its tail as Resources/Tail.
  void InstallLauncherAndResourcesTail() {
    fs::copy_file(kLauncher, launcher);
    // Only this helper creates Resources, so in the other tests there is no second place where a
    // tail could be found.
    fs::create_directories(resources);
    std::string error;
    ASSERT_TRUE(bundlekit::WriteTail(Tail(), {}, true, "", resources + "/Tail", &error)) << error;
  }
  // Takes the arguments by value, so that putting the program path in front leaves the caller's
  // list, such as a test parameter, unchanged.
  ProcessRun Launch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), launcher);
    return RunProcessToEnd(arguments);
  }

  // Members are initialised in declaration order and the paths below are built from root, so it
  // stays first. It is also destroyed last among them.
  TempDir root{"/tmp", "launcher-process"};
  const std::string dataHome = root / "data";
  const std::string appName = "Probe";
  // Repeats the value of appName; change both together, since the tests expect this folder in the
  // launcher's log.
  const std::string master = dataHome + "/Brindlex-Probe";
  const std::string macos = root / "Probe.app/Contents/MacOS";
  const std::string resources = root / "Probe.app/Contents/Resources";
  const std::string launcher = macos + "/Probe";
  std::string savedDataHome;
  bool hadDataHome = false;
};

TEST_F(LauncherProcess, RunsTheClassWithOptionsClassPathAndArgumentsInOrder) {
  const std::string plain = InstallRuntime("Mac64JRE", "17");
  InstallLauncherWithTail();
  // Of the six arguments behind the class name, -cp and its value are taken out wherever they
  // stand, which leaves args=4. Options go to the VM only when they precede the class: -Dlast=3
  // arrives as arg[3].
  const ProcessRun run = Launch({"-Xmx512m", "-Dfirst=1", "-Dsecond=2", "probe.PrintArgs", "a",
                                 "-v", "-cp", kClasses + ":y", "b", "-Dlast=3"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(
      JavaLines(run.output),
      ::testing::ElementsAre("args=4", "arg[0]=a", "arg[1]=-v", "arg[2]=b", "arg[3]=-Dlast=3",
                             "classpath=" + kClasses + ":y", "jvmarg[0]=-Xmx512m",
                             "jvmarg[1]=-Dfirst=1", "jvmarg[2]=-Dsecond=2", "main=done"));
  EXPECT_THAT(run.output, HasSubstr("[Launcher] Found tail marker\n"));
  EXPECT_THAT(run.output, HasSubstr("[Launcher] App Name = Probe\n"));
  EXPECT_THAT(run.output, HasSubstr("[Launcher] Master folder is " + master + "\n"));
  EXPECT_THAT(run.output, HasSubstr("No JRE name override!\n"));
  EXPECT_THAT(run.output, HasSubstr("[Launcher] JRE name is is Mac64JRE\n"));
  EXPECT_THAT(run.output, HasSubstr("[Launcher] JRE path is " + plain + "\n"));
  EXPECT_THAT(run.output, HasSubstr("[BundleLoader] Bundle Loaded OK\n"));
  EXPECT_THAT(run.output, HasSubstr("[JNILauncher] Done!\n"));
}

TEST_F(LauncherProcess, ResourcesTailAndOverriddenJreNameAndTheProgramsExitStatus) {
  // The default name's runtime is a decoy that cannot launch: only the override finds one.
  fs::create_directories(master + "/Brindlex-Mac64JRE-99-complete");
  // Versions 3 and 11 show that the comparison is numeric: as text "3" would sort above "11", but
  // the 11 folder is expected.
  InstallRuntime("CustomJRE", "3");
  const std::string plain = InstallRuntime("CustomJRE", "11");
  WriteOverride("CustomJRE");
  InstallLauncherAndResourcesTail();
  const ProcessRun run = Launch({"-cp", kClasses, "probe.Compat", "x y", ""});
  // 72 is the program's own status, distinct from the 1 that the launcher's failures give.
  EXPECT_EQ(run.status, 72) << run.output;
  EXPECT_THAT(JavaLines(run.output),
              ::testing::IsSupersetOf({"args=2", "arg[0]=x y", "arg[1]=", "compat=accepting"}));
  EXPECT_THAT(run.output,
              HasSubstr("[Launcher] No tail found. Trying " + macos + "/../Resources/Tail\n"));
  EXPECT_THAT(run.output, HasSubstr("JRE name overridden to CustomJRE\n"));
  EXPECT_THAT(run.output, HasSubstr("[Launcher] JRE path is " + plain + "\n"));
}

// One failing launch. An empty overrideText writes no override file, and withTail false installs
// the bare launcher.
struct FailureCase {
  const char* what;
  std::vector<std::string> arguments;
  std::optional<std::string> overrideText;
  bool withTail;
  std::string expectedLine;
  bool launchStarts;  // the launch thread ran (after the main loop started)
};

// Found by googletest through the argument's namespace, so it must stay beside FailureCase;
// otherwise a failure would show the object's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class LauncherFailures : public LauncherProcess,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LauncherFailures, EndWithStatus1AndAClearLine) {
  const FailureCase& c = GetParam();
  // Installed in every case, so that a launch fails for the reason its case names and not for lack
  // of the default runtime.
  InstallRuntime("Mac64JRE", "17");
  if (c.overrideText) WriteOverride(*c.overrideText);
  if (c.withTail) {
    InstallLauncherWithTail();
  } else {
    fs::copy_file(kLauncher, launcher);
  }
  const ProcessRun run = Launch(c.arguments);
  EXPECT_EQ(run.status, 1) << run.output;
  const std::size_t line = run.output.find(c.expectedLine);
  ASSERT_NE(line, std::string::npos) << run.output;
  // Positions in the collected output stand for time: the main loop's line must come before the
  // error, or be absent when the launcher gives up earlier.
  const std::size_t loop = run.output.find("[Launcher] Main loop running\n");
  if (c.launchStarts) {
    ASSERT_NE(loop, std::string::npos) << run.output;
    EXPECT_LT(loop, line);
  } else {
    EXPECT_EQ(loop, std::string::npos) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("[JNILaunch]")));
  }
}

std::vector<std::string> ManyOptions() {
  // 1001 is the smallest count over the limit of 1000. The class name follows, so a missing class
  // cannot be the cause of the failure.
  std::vector<std::string> arguments(1001, "-Dk=v");
  arguments.push_back("probe.PrintArgs");
  return arguments;
}

// Expected lines that would go on with a temporary path stop just before it, since that path
// differs between runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherFailures,
    ::testing::Values(
        FailureCase{"no main class",
                    {"-Xmx64m", "-cp", kClasses},
                    std::nullopt,
                    true,
                    "[ERROR] No class specified. Exiting...\n",
                    true},
        FailureCase{"unknown class",
                    {"-cp", kClasses, "probe.Missing"},
                    std::nullopt,
                    true,
                    "[JNILauncher] Searching for clazz failed!\n",
                    true},
        // As java: the exception is printed, and the program has failed.
        FailureCase{"main throws",
                    {"-cp", kClasses, "probe.Thrower"},
                    std::nullopt,
                    true,
                    "java.lang.IllegalStateException: thrown out of main",
                    true},
        FailureCase{"class path option last",
                    {"probe.PrintArgs", "-cp"},
                    std::nullopt,
                    true,
                    "[Launcher] ************************* -cp needs a class path behind it\n",
                    false},
        FailureCase{"too many options", ManyOptions(), std::nullopt, true,
                    "[Launcher] ************************* More than 1000 JVM options\n", false},
        FailureCase{"no runtime for the name",
                    {"-cp", kClasses, "probe.PrintArgs"},
                    "Missing",
                    true,
                    "[Launcher] ************************* No Java runtime Missing found in ",
                    false},
        FailureCase{"no tail",
                    {"-cp", kClasses, "probe.PrintArgs"},
                    std::nullopt,
                    false,
                    "Failed to extract wrapper tail - couldn't open file ",
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so "no main
      // class" becomes "no_main_class". A new case needs a distinct text without other
      // punctuation.
      std::string name = info.param.what;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
