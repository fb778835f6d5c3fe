// LaunchApp and BuildSpawnArgs on a real private runtime laid out as the installation leaves it
// (<name> with the runtime's files, <name>.plugin/Contents/Home linking to it). Launches and
// process ends run in child processes; the Java probe reports what it received.
#include "launch/launch_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "launch/property_list.h"
#include "tests/java/java_fixtures.h"
#include "tools/bundle_writer.h"

namespace {

using java_fixtures::Hex;
using java_fixtures::kClasses;
using java_fixtures::kRuntime;
using java_fixtures::LinesWith;
using java_fixtures::RunInChild;
using java_fixtures::TempDir;
using java_fixtures::WriteText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kJreName = "Mac64JRE";
constexpr const char* kJreFolder = "Brindlex-Mac64JRE-7-complete";
constexpr const char* kGuFolder = "Brindlex-Brindlex-5-complete";

class LaunchAppTest : public ::testing::Test {
 protected:
  // One installed runtime for the whole suite; each test's master folder links to it.
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    const std::string plain = *shared_ / kJreFolder;
    fs::copy(kRuntime, plain, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string bundle = plain + ".plugin";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directory_symlink(plain, bundle + "/Contents/Home");
    fs::create_symlink(plain + "/lib/server/libjvm.so", bundle + "/Contents/MacOS/libjvm.so");
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    fs::create_directories(master_ / kGuFolder);
    fs::create_directory_symlink(kClasses, master_ / kGuFolder + "/classes");
    InstallRuntime(true);
  }

  void InstallRuntime(bool withBundle) {
    fs::create_directory_symlink(*shared_ / kJreFolder, master_ / kJreFolder);
    if (withBundle) {
      fs::create_directory_symlink(*shared_ / kJreFolder + ".plugin",
                                   master_ / kJreFolder + ".plugin");
    }
  }

  void WriteLaunchFile(const bundlekit::LaunchFile& launch) {
    auto bytes = bundlekit::BuildLaunchFile(launch);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bundlekit::WriteFileAtomically(versionFolder() + "/BrindlexLaunch", *bytes));
  }

  void WriteLso(const std::vector<std::string>& options) {
    auto bytes = bundlekit::BuildLsoFile(options);
    ASSERT_TRUE(bytes);
    fs::create_directories(master_ / "BXApps");
    ASSERT_TRUE(bundlekit::WriteFileAtomically(lsoPath(), *bytes));
  }

  static bundlekit::LaunchFile ProbeLaunch(int version) {
    bundlekit::LaunchFile launch;
    launch.version = version;
    launch.mainClass = "probe.PrintArgs";
    launch.appName = "MyApp";
    launch.jvmMemMb = 256;
    launch.classpath = {"classes"};
    launch.extraArgs = {"extra one"};
    launch.jreCompatibilityClass = "probe.Compat";
    launch.appJvmOptions = {"-Dapp.opt=1", "-Dapp.opt2=2"};
    return launch;
  }

  int Launch(int launchClass, const std::vector<std::string>& args = {"cli arg"},
             std::string_view staticURL = "http://static/",
             std::optional<std::string_view> dynamicURL = std::nullopt,
             const std::string& jreName = kJreName, const URLRequestSource& urlRequest = {}) {
    return LaunchApp(master_.path(), list_, args, kGuFolder, staticURL, dynamicURL, jreName,
                     launchClass, "/apps/Wrapper.app/Contents/MacOS/wrapper", urlRequest);
  }

  std::string versionFolder() const { return master_ / kGuFolder; }
  std::string lsoPath() const {
    return master_ / "BXApps" + "/JRE-LastSuccessfulOptions-" + kJreFolder;
  }
  std::string runtimeJava() const { return master_ / kJreFolder + "/bin/java"; }

  // The launch properties the launch should write: the caller's list and what it adds.
  std::string ExpectedProperties(const std::vector<std::pair<std::string, std::string>>& added,
                                 const std::string& jreName = kJreName) const {
    PropertyList expected = list_;
    EXPECT_TRUE(AddStaticProperty(expected, "update_url", "http://static/"));
    EXPECT_TRUE(AddStaticProperty(expected, "app_dir", versionFolder()));
    EXPECT_TRUE(AddStaticProperty(expected, "jre_name", jreName));
    EXPECT_TRUE(AddStaticProperty(expected, "launched_from_dynprops",
                                  "/apps/Wrapper.app/Contents/MacOS/wrapper"));
    for (const auto& [name, value] : added) EXPECT_TRUE(AddStaticProperty(expected, name, value));
    return expected.bytes.substr(0, PropertyListLength(expected));
  }

  static TempDir* shared_;
  TempDir master_;
  PropertyList list_;
};

TempDir* LaunchAppTest::shared_ = nullptr;

std::string Value(const std::string& output, const std::string& key) {
  auto lines = LinesWith(output, key + "=");
  return lines.empty() ? std::string("<missing>") : lines[0].substr(key.size() + 1);
}

TEST_F(LaunchAppTest, InProcessLaunchGivesTheJavaSideItsCommand) {
  ASSERT_TRUE(AddStaticProperty(list_, "a", "1"));
  ASSERT_TRUE(AddDynamicProperty(list_, "b", "2"));
  auto launch = ProbeLaunch(6);
  launch.jvmStackMb = 64;
  WriteLaunchFile(launch);
  auto result = RunInChild([&] { return Launch(kLaunchClassApp); });
  const std::string& out = result.output;
  ASSERT_EQ(result.exitStatus, 0) << out;

  EXPECT_THAT(out, HasSubstr("[Extractor] Force spawn is 0 so attempting to launch via JNI\n"));
  EXPECT_THAT(out, HasSubstr("[BundleLoader] Bundle Loaded OK\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Return code for JNI launch was 0\n"));
  EXPECT_THAT(out, Not(HasSubstr("Attempting spawn launch")));
  // The first argument is the launch properties file, then the extra and command-line ones.
  EXPECT_EQ(Value(out, "args"), "3");
  EXPECT_THAT(Value(out, "arg[0]"), StartsWith(versionFolder() + "/BXLaunchProperties-"));
  EXPECT_EQ(Value(out, "arg[1]"), "extra one");
  EXPECT_EQ(Value(out, "arg[2]"), "cli arg");
  EXPECT_EQ(Value(out, "classpath"), versionFolder() + "/classes");
  // Heap options first; no LSO options, so the application's JVM options follow.
  EXPECT_THAT(LinesWith(out, "jvmarg["),
              ElementsAre("jvmarg[0]=-Xmx256m", "jvmarg[1]=-Xms64m", "jvmarg[2]=-Dapp.opt=1",
                          "jvmarg[3]=-Dapp.opt2=2"));
  EXPECT_EQ(Value(out, "props"), Hex(ExpectedProperties({})));
  EXPECT_THAT(out, HasSubstr("[Extractor] jvmArgCount:2 emptyArgs:2 so addToJVM:1\n"));

  struct stat info {};
  const std::string app = master_ / kJreFolder + "/bin/MyApp";
  ASSERT_EQ(stat(app.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::file_size(app), fs::file_size(runtimeJava()));
}

TEST_F(LaunchAppTest, PropertiesAreWrittenByteForByte) {
  // Two pairs: 21 bytes, NUL-separated, none after the last (here the whole list is checked
  // through the Java side's reading of the file).
  ASSERT_TRUE(AddStaticProperty(list_, "a", "1"));
  ASSERT_TRUE(AddDynamicProperty(list_, "b", "2"));
  EXPECT_EQ(list_.bytes.substr(0, PropertyListLength(list_)),
            std::string("bxstat_a\0001\000bxdyna_b\0002", 21));
  WriteLaunchFile(ProbeLaunch(5));
  auto result = RunInChild([&] {
    return Launch(kLaunchClassApp, {}, "D", "http://dynamic/", kJreName,
                  [] { return std::optional<std::string>("myapp://open?doc=1"); });
  });
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  PropertyList expected = list_;
  ASSERT_TRUE(AddStaticProperty(expected, "update_url", "D"));
  ASSERT_TRUE(AddDynamicProperty(expected, "update_url", "http://dynamic/"));
  ASSERT_TRUE(AddStaticProperty(expected, "app_dir", versionFolder()));
  ASSERT_TRUE(AddStaticProperty(expected, "jre_name", kJreName));
  ASSERT_TRUE(AddStaticProperty(expected, "launched_from_dynprops",
                                "/apps/Wrapper.app/Contents/MacOS/wrapper"));
  ASSERT_TRUE(AddDynamicProperty(expected, "url_req", "myapp://open?doc=1"));
  EXPECT_EQ(Value(result.output, "props"),
            Hex(expected.bytes.substr(0, PropertyListLength(expected))));
  EXPECT_THAT(
      result.output,
      HasSubstr("[Extractor] Setting URL request dynamic property to 'myapp://open?doc=1'\n"));
  EXPECT_EQ(Value(result.output, "args"), "2");  // the file and the extra argument
  // It holds the update URLs and the URL request: this user's alone.
  struct stat info {};
  ASSERT_EQ(stat(Value(result.output, "arg[0]").c_str(), &info), 0) << result.output;
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The dynamic update URL goes to the Java side only behind a static "D", and only when there is
// one: the static URL always stays.
TEST_F(LaunchAppTest, DynamicUpdateURLOnlyBehindAStaticD) {
  WriteLaunchFile(ProbeLaunch(5));
  struct Case {
    std::string staticURL;
    std::optional<std::string> dynamicURL;
    bool dynamicPropertyWritten;
  } cases[] = {
      {"D", "http://dynamic/", true},
      {"D", std::nullopt, false},
      {"http://static/", "http://dynamic/", false},
  };
  for (const Case& c : cases) {
    auto result = RunInChild([&] {
      return Launch(kLaunchClassApp, {}, c.staticURL,
                    c.dynamicURL ? std::optional<std::string_view>(*c.dynamicURL) : std::nullopt);
    });
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    PropertyList expected = list_;
    ASSERT_TRUE(AddStaticProperty(expected, "update_url", c.staticURL));
    if (c.dynamicPropertyWritten) {
      ASSERT_TRUE(AddDynamicProperty(expected, "update_url", *c.dynamicURL));
    }
    ASSERT_TRUE(AddStaticProperty(expected, "app_dir", versionFolder()));
    ASSERT_TRUE(AddStaticProperty(expected, "jre_name", kJreName));
    ASSERT_TRUE(AddStaticProperty(expected, "launched_from_dynprops",
                                  "/apps/Wrapper.app/Contents/MacOS/wrapper"));
    EXPECT_EQ(Value(result.output, "props"),
              Hex(expected.bytes.substr(0, PropertyListLength(expected))))
        << c.staticURL << " " << c.dynamicURL.value_or("(none)");
  }
}

// The application's executable in the runtime is made once (a copy of java); one that is
// already there is the application's own and stays as it is.
TEST_F(LaunchAppTest, ExistingApplicationExecutableIsLeftUntouched) {
  auto launch = ProbeLaunch(6);
  launch.appName = "KeptApp";
  WriteLaunchFile(launch);
  const std::string app = master_ / kJreFolder + "/bin/KeptApp";  // in the suite's runtime
  const std::string own = "#!/bin/sh\necho the application's own launcher\n";
  java_fixtures::WriteText(app, own, 0700);
  auto result = RunInChild([&] { return Launch(kLaunchClassApp); });
  struct stat info {};
  const bool present = stat(app.c_str(), &info) == 0;
  const std::string after = present ? ReadFile(app) : "";
  fs::remove(app);
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  ASSERT_TRUE(present);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(after, own);
}

TEST_F(LaunchAppTest, LsoOptionsReplaceTheApplicationOptionsAndForceSpawnSkipsJNI) {
  const std::string longOption = "-Dlso.c=" + std::string(120, 'x');
  WriteLso({"-Dlso.a=1", "-Dlso.b=2", longOption});
  WriteLaunchFile(ProbeLaunch(5));
  auto result = RunInChild([&] {
    SetForceSpawn(true);
    return Launch(kLaunchClassApp);
  });
  const std::string& out = result.output;
  ASSERT_EQ(result.exitStatus, 0) << out;
  EXPECT_THAT(out, HasSubstr("[BundleLoader] Bundle Loaded OK\n"));
  EXPECT_THAT(out, Not(HasSubstr("[JNILaunch]")));
  EXPECT_THAT(out, HasSubstr("[Extractor] Attempting spawn launch\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor][Spawn][0] " + master_ / kJreFolder + "/bin/MyApp\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Found 3 JVM Options\n"));
  EXPECT_THAT(
      out,
      HasSubstr("[Extractor] Launch Prop: jvm_options_2 = " + longOption.substr(0, 99) + "...\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] jvmArgCount:4 emptyArgs:1 so addToJVM:0\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Skipping option -Dapp.opt=1\n"));
  EXPECT_THAT(LinesWith(out, "jvmarg["),
              ElementsAre("jvmarg[0]=-Xmx256m", "jvmarg[1]=-Dlso.a=1", "jvmarg[2]=-Dlso.b=2",
                          "jvmarg[3]=" + longOption));
  EXPECT_EQ(Value(out, "props"), Hex(ExpectedProperties({{"jvm_options_count", "3"},
                                                         {"jvm_options_0", "-Dlso.a=1"},
                                                         {"jvm_options_1", "-Dlso.b=2"},
                                                         {"jvm_options_2", longOption}})));
  EXPECT_EQ(Value(out, "main"), "done");
}

TEST_F(LaunchAppTest, FailedJNILaunchFallsBackToAChildProcess) {
  // No bundle form: the in-process launch finds no runtime library under Contents/Home.
  fs::remove(master_ / kJreFolder + ".plugin");
  WriteLaunchFile(ProbeLaunch(6));
  auto result = RunInChild([&] { return Launch(kLaunchClassApp); });
  const std::string& out = result.output;
  ASSERT_EQ(result.exitStatus, 0) << out;
  EXPECT_THAT(out, HasSubstr("[BundleLoader] Bundle is null?"));
  EXPECT_THAT(out, HasSubstr("[JNILaunch] [ERROR] Unable to load JRE library!\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] JNI launch failed. Attempting legacy spawn instead\n"));
  EXPECT_EQ(Value(out, "arg[1]"), "extra one");
  EXPECT_EQ(Value(out, "main"), "done");
}

// What a launch of the GU returns is the status the wrapper ends with: 1 whenever nothing was
// launched, and the program's own result where it ran in this process or as its stand-in child.
TEST_F(LaunchAppTest, ALaunchReturnsOneWhenNothingRanAndTheProgramsStatusOtherwise) {
  struct Case {
    const char* what;
    std::string mainClass;
    std::string appName;
    bool bundle;  // the runtime's bundle form is there (else the in-process launch fails)
    bool forceSpawn;
    int expected;
    const char* line;  // in the output
  };
  const Case cases[] = {
      {"main throws in-process", "probe.Thrower", "MyApp", true, false, 1,
       "[Extractor] The Java program ended by an uncaught exception\n"},
      {"no VM library, the child does not find the class either", "probe.Missing", "MyApp", false,
       false, 1, "[Extractor] The Java program ended with status 1\n"},
      {"no VM library, the child runs", "probe.PrintArgs", "MyApp", false, false, 0,
       "[Extractor] The Java program ended with status 0\n"},
      {"the forced child cannot be started", "probe.PrintArgs", "NotRunnable", true, true, 1,
       "Launch Error 13.\n"},
  };
  // An application executable that exists but may not be run (the launch never replaces one).
  WriteText(*shared_ / kJreFolder + "/bin/NotRunnable", "not a program", 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(master_ / kJreFolder + ".plugin");
    if (c.bundle) {
      fs::create_directory_symlink(*shared_ / kJreFolder + ".plugin",
                                   master_ / kJreFolder + ".plugin");
    }
    bundlekit::LaunchFile launch = ProbeLaunch(6);
    launch.mainClass = c.mainClass;
    launch.appName = c.appName;
    WriteLaunchFile(launch);
    auto result = RunInChild([&] {
      SetForceSpawn(c.forceSpawn);
      return Launch(kLaunchClassApp);
    });
    EXPECT_EQ(result.exitStatus, c.expected) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.line));
    // A program that ran in-process is never started a second time.
    if (c.bundle && !c.forceSpawn) {
      EXPECT_THAT(result.output, Not(HasSubstr("Attempting spawn launch")));
      EXPECT_EQ(LinesWith(result.output, "thrower=start").size(), 1u) << result.output;
    }
  }
}

TEST_F(LaunchAppTest, LsoFileThatCannotBeOpenedIsRetriedThenSkipped) {
  // A folder in the LSO file's place exists but never opens as a file: five retries, each
  // followed by a pause of half a second.
  fs::create_directories(lsoPath());
  WriteLaunchFile(ProbeLaunch(5));
  const auto start = std::chrono::steady_clock::now();
  auto result = RunInChild([&] {
    SetForceSpawn(true);
    return Launch(kLaunchClassApp);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_THAT(result.output, HasSubstr("[Extractor] LSO file does exist. Retrying (" +
                                         std::to_string(attempt) + ")..."));
  }
  EXPECT_THAT(result.output, HasSubstr("JRE LSO file does not exist\n"));
  EXPECT_THAT(LinesWith(result.output, "jvmarg["),
              ElementsAre("jvmarg[0]=-Xmx256m", "jvmarg[1]=-Dapp.opt=1", "jvmarg[2]=-Dapp.opt2=2"));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST_F(LaunchAppTest, OptionCountBeyondTheEndOfTheLaunchFileEndsTheReading) {
  // With LSO options the application's options are skipped; a count far larger than the file
  // holds (the file ends right after it) must not keep the launch reading empty fields.
  WriteLso({"-Dlso.a=1"});
  auto launch = ProbeLaunch(5);
  launch.appJvmOptions = {};
  auto bytes = bundlekit::BuildLaunchFile(launch);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 2u);
  ASSERT_EQ(bytes->at(bytes->size() - 2), '0');  // the last field: "App JVM Option Count"
  bytes->resize(bytes->size() - 2);
  const std::string hugeCount = std::string("4000000000000000000") + '\0';
  bytes->insert(bytes->end(), hugeCount.begin(), hugeCount.end());
  ASSERT_TRUE(bundlekit::WriteFileAtomically(versionFolder() + "/BrindlexLaunch", *bytes));
  auto result = RunInChild([&] {
    SetForceSpawn(true);
    return Launch(kLaunchClassApp);
  });
  const std::string& out = result.output;
  ASSERT_EQ(result.exitStatus, 0) << out.substr(0, 4000);
  EXPECT_THAT(out, HasSubstr("[Extractor] jvmArgCount:2 emptyArgs:1 so addToJVM:0\n"));
  EXPECT_LE(LinesWith(out, "+").size(), 200u);
  EXPECT_THAT(LinesWith(out, "jvmarg["), ElementsAre("jvmarg[0]=-Xmx256m", "jvmarg[1]=-Dlso.a=1"));
  EXPECT_EQ(Value(out, "main"), "done");
}

TEST_F(LaunchAppTest, CompatibilityClassRunsWithTheGivenJava) {
  WriteLaunchFile(ProbeLaunch(3));
  const std::string java = kRuntime + "/bin/java";
  auto result = RunInChild(
      [&] { return Launch(kLaunchClassCompatibility, {}, "http://static/", std::nullopt, java); });
  const std::string& out = result.output;
  EXPECT_EQ(result.exitStatus, kCompatibleExitStatus) << out;
  EXPECT_THAT(out, HasSubstr("[Extractor] Read JRE compatibility class probe.Compat\n"));
  EXPECT_THAT(out, HasSubstr("Not a private JRE (no need to check for LSO file)\n"));
  EXPECT_EQ(Value(out, "compat"), "accepting");
  EXPECT_THAT(Value(out, "arg[0]"), StartsWith(versionFolder() + "/BXLaunchProperties-"));
  EXPECT_EQ(Value(out, "props"), Hex(ExpectedProperties({}, java)));
}

TEST_F(LaunchAppTest, CompatibilityResultsOfOddChildren) {
  TempDir tools;
  java_fixtures::WriteText(tools / "killed", "#!/bin/sh\nkill -9 $$\n", 0755);
  java_fixtures::WriteText(tools / "status3", "#!/bin/sh\nexit 3\n", 0755);
  WriteLaunchFile(ProbeLaunch(3));
  struct Case {
    std::string java;
    int expected;
  } cases[] = {{tools / "killed", -1}, {tools / "status3", 3}, {tools / "missing", -1}};
  for (const Case& c : cases) {
    auto result = RunInChild([&] {
      return Launch(kLaunchClassCompatibility, {}, "http://static/", std::nullopt, c.java) & 0xff;
    });
    EXPECT_EQ(result.exitStatus, c.expected & 0xff) << c.java << "\n" << result.output;
  }
  auto other = RunInChild([&] { return Launch(2) & 0xff; });
  EXPECT_EQ(other.exitStatus, 0xff) << other.output;
  EXPECT_THAT(other.output, Not(HasSubstr("[Spawn]")));
}

TEST_F(LaunchAppTest, VersionTwoLaunchFileHasNoCompatibilityClass) {
  // java started without a class: the vector ends where the class would stand.
  auto launch = ProbeLaunch(2);
  launch.jvmMemMb = 0;
  launch.classpath = {};
  WriteLaunchFile(launch);
  TempDir tools;
  java_fixtures::WriteText(tools / "java", "#!/bin/sh\necho \"argc=$#\"\nexit 9\n", 0755);
  auto result = RunInChild([&] {
    return Launch(kLaunchClassCompatibility, {}, "http://static/", std::nullopt, tools / "java");
  });
  EXPECT_EQ(result.exitStatus, 9) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[Extractor] [Launch] Class: (null)\n"));
  EXPECT_THAT(LinesWith(result.output, "argc="), ElementsAre("argc=0"));
}

TEST_F(LaunchAppTest, FailuresEndTheProcess) {
  // No launch file at all.
  auto noFile = RunInChild([&] { return Launch(kLaunchClassApp); });
  EXPECT_EQ(noFile.exitStatus, 1);
  EXPECT_THAT(noFile.output,
              HasSubstr("Unable to open launch file " + versionFolder() + "/BrindlexLaunch\n"));
  // No private runtime for the JRE name.
  WriteLaunchFile(ProbeLaunch(6));
  auto noJre = RunInChild(
      [&] { return Launch(kLaunchClassApp, {}, "http://static/", std::nullopt, "OtherJRE"); });
  EXPECT_EQ(noJre.exitStatus, 1);
  EXPECT_THAT(noJre.output, HasSubstr("No private JRE available!\n"));
}

// A version-3 launch file in a new version folder, for the launch properties file tests.
void WriteCompatibilityLaunchFile(const std::string& folder) {
  fs::create_directories(folder);
  bundlekit::LaunchFile launch;
  launch.version = 3;
  launch.mainClass = "probe.PrintArgs";
  auto bytes = bundlekit::BuildLaunchFile(launch);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(bundlekit::WriteFileAtomically(folder + "/BrindlexLaunch", *bytes));
}

TEST(LaunchPropertiesFileTest, UnwritableFileEndsWithStatus99) {
  // A version folder path so long that the launch file still opens but the launch properties
  // file's longer name passes the system's path limit.
  TempDir dir;
  std::string folder = dir.path();
  const std::size_t wanted = 4064;
  while (folder.size() + 200 < wanted) folder += "/" + std::string(199, 'd');
  folder += "/" + std::string(wanted - folder.size() - 1, 'e');
  ASSERT_EQ(folder.size(), wanted);
  ASSERT_NO_FATAL_FAILURE(WriteCompatibilityLaunchFile(folder));
  const std::string master = fs::path(folder).parent_path().string();
  const std::string name = fs::path(folder).filename().string();
  PropertyList list;
  auto result = RunInChild([&] {
    return LaunchApp(master, list, {}, name, "u", std::nullopt, "/bin/true",
                     kLaunchClassCompatibility, "w", {});
  });
  EXPECT_EQ(result.exitStatus, kLaunchPropertiesExitStatus) << result.output.substr(0, 3000);
  std::size_t retries = 0;
  for (std::size_t at = 0;
       (at = result.output.find("[Retry] Writing launch properties to ", at)) != std::string::npos;
       ++at) {
    ++retries;
  }
  EXPECT_EQ(retries, 5u);
  EXPECT_THAT(result.output, HasSubstr("Unable to write Launch Properties file! Cannot run!\n"));
}

TEST(LaunchPropertiesFileTest, ShortWriteEndsWithStatus99AndLeavesNoFile) {
  // The file opens but the list does not fit under the file size limit: the Java side must not
  // start with half its properties.
  TempDir master;
  const std::string folder = master / "Brindlex-Brindlex-5-complete";
  ASSERT_NO_FATAL_FAILURE(WriteCompatibilityLaunchFile(folder));
  PropertyList list;
  ASSERT_TRUE(AddStaticProperty(list, "big", std::string(150000, 'v')));
  auto result = RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    const rlimit limit{rlim_t{64} * 1024, rlim_t{64} * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    return LaunchApp(master.path(), list, {}, "Brindlex-Brindlex-5-complete", "u", std::nullopt,
                     "/bin/true", kLaunchClassCompatibility, "w", {});
  });
  EXPECT_EQ(result.exitStatus, kLaunchPropertiesExitStatus) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[Extractor] Writing to file\n"));
  EXPECT_THAT(result.output, HasSubstr("Unable to write Launch Properties file! Cannot run!\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("[Extractor] Finished writing launch properties file")));
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("BXLaunchProperties-")));
  }
}

TEST(BuildSpawnArgsTest, ShapesAJavaCommandLine) {
  EXPECT_THAT(
      BuildSpawnArgs("java", std::string("a.Main"), {"-Xmx1m"}, {"x.jar", "y.jar"}, {"p", "q"}),
      ElementsAre("java", "-Xmx1m", "-cp", "x.jar:y.jar", "a.Main", "p", "q"));
  // No class path entries: no "-cp" pair, the class follows the options.
  EXPECT_THAT(BuildSpawnArgs("java", std::string("a.Main"), {"-Xmx1m"}, {}, {"p"}),
              ElementsAre("java", "-Xmx1m", "a.Main", "p"));
  // No class: the vector ends there.
  EXPECT_THAT(BuildSpawnArgs("java", std::nullopt, {}, {"x.jar"}, {"p"}),
              ElementsAre("java", "-cp", "x.jar"));
  // The vector's capacity (its null entry included) is never passed.
  std::vector<std::string> many(kLaunchArrayCapacity, "-Dx");
  EXPECT_EQ(BuildSpawnArgs("java", std::string("a.Main"), many, {}, {}).size(),
            kLaunchArrayCapacity - 1);
}

}  // namespace
