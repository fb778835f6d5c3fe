// The built wrapper as a user runs it: bundles made around it with bundlekit, run as separate
// processes in a sandbox folder (XDG_DATA_HOME, HOME, search path, session bus), checked through
// the exit status, the log file in the master folder, what was installed, and what the stand-in
// updater (a Java program) reports of the arguments and launch properties it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "tests/http/test_server.h"
#include "tests/ui/test_servers.h"
#include "tests/wrapper/splash_probe.h"
#include "tests/wrapper/wrapper_harness.h"

namespace wrapper_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

#define SKIP_WITHOUT_WRAPPER() \
  if (kWrapper.empty()) GTEST_SKIP() << "this build has no wrapper"

std::string PublicKeyHex() { return bundlekit::ToHex(FixtureBytes("public.der")); }

// The eleven static properties the flow adds after the dynamic ones, for a bundle as built.
std::vector<Property> StaticProperties(const bundlekit::InstallerBundle& b, bool silent) {
  auto value = [](const std::string& v) { return v.empty() ? std::string("\\x04") : v; };
  std::vector<Property> p = {{"bxstat_update_url", value(b.tail.updateUrl)},
                             {"bxstat_install_type", value(b.tail.installType)},
                             {"bxstat_min_splash_ms", value(b.tail.minSplashMs)},
                             {"bxstat_bxsig_public_key", PublicKeyHex()},
                             {"bxstat_can_override_splash", value(b.tail.canOverrideSplash)},
                             {"bxstat_app_name", value(b.tail.appName)},
                             {"bxstat_wrapper_app_version", value(b.tail.appVersion)},
                             {"bxstat_wrapper_gu_version", value(b.tail.guVersion)},
                             {"bxstat_silent_parameter", value(b.tail.silentParameter)},
                             {"bxstat_java_version", value(b.tail.requiredJavaVersion)}};
  if (silent) p.emplace_back("bxstat_show_no_ui", "true");
  return p;
}

class WrapperTest : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_WRAPPER(); }

  std::string gu(std::string_view version = "5") const {
    return box.installed("Brindlex", version);
  }
  std::string jre(std::string_view version = "17", std::string_view name = kJreName) const {
    return box.installed(name, version);
  }
  std::string app(std::string_view version = "3") const { return box.installed(kAppName, version); }

  Sandbox box;
};

// ---- First run, second run, what is installed, what the updater receives ------------------------

TEST_F(WrapperTest, FirstRunExtractsEverythingAndTheSecondRunsWhatIsInstalled) {
  ASSERT_FALSE(fs::exists(kTestRuntime + "/lib/server/classes.jsa"))
      << "the test runtime must come without a shared archive, so that the installed one shows "
         "that the -Xshare:dump child ran";
  bundlekit::InstallerBundle b = OfflineBundle();
  const std::string bundle = box.MakeBundle(b);
  RunResult first = box.Run(bundle, {.args = {"alpha", "beta gamma"}});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("Extracting wrapper tail...\n"));
  ASSERT_EQ(LogFiles(box.master()).size(), 1u);
  const std::string log = NewestLog(box.master());
  std::string missing;
  EXPECT_TRUE(InOrder(
      log,
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message split over two lines
      {"[Extractor] No latest GU or JRE version exists, will check tail for "
       "online/offline info\n",
       "[Extractor] Note: No latest JRE version exists\n",
       "[Extractor] Renaming GU folder to " + gu() + "\n", "[Extractor] Regenerating jsa...\n",
       "[Extractor] Renaming App folder to " + app() + "\n"},
      &missing))
      << missing << "\n"
      << log;

  // The runtime (Java 17) has no unpack200 and needs none: one plain line, no framed error.
  EXPECT_THAT(log, Not(HasSubstr("Error setting unpack200 to executable!")));
  const std::string noTool = "[Locating UP200] No unpack200 in this runtime";
  EXPECT_NE(log.find(noTool), std::string::npos) << log;
  EXPECT_EQ(log.find(noTool), log.rfind(noTool)) << log;

  // The updater, with its lzma tool made executable.
  EXPECT_EQ(ReadFile(gu() + "/cacerts"), fixture::kGuCacerts);
  EXPECT_TRUE(fs::exists(gu() + "/classes/standin/Gu.class"));
  EXPECT_TRUE(IsExecutable(gu() + "/lzma64"));
  // The runtime in its bundle-and-folder shape, with the updater's certificate store, its bin
  // folder at the install mode of a per-user install, and a shared archive made on it.
  const std::string plain = jre();
  EXPECT_TRUE(fs::is_symlink(plain + ".plugin/Contents/Home"));
  EXPECT_EQ(Canonical(plain + ".plugin/Contents/Home"), Canonical(plain));
  EXPECT_EQ(Canonical(plain + ".plugin/Contents/MacOS/libjvm.so"),
            Canonical(plain + "/lib/server/libjvm.so"));
  EXPECT_EQ(ReadFile(plain + "/lib/security/cacerts"), fixture::kGuCacerts);
  EXPECT_EQ(ModeOf(plain + "/bin"), 0755u);
  EXPECT_TRUE(fs::exists(plain + "/lib/server/classes.jsa"));
  // The application; no temporary folder left.
  EXPECT_EQ(ReadFile(app() + "/readme.txt"), "stand-in application\n");
  EXPECT_THAT(NamesStartingWith(box.master(), "BrindlexTemp"), IsEmpty());

  // The updater ran in the wrapper's own process on the installed runtime, with the launch
  // properties file first, the launch file's extra argument, then the command line.
  const std::vector<std::string> args = Reported(first.output, "arg ");
  ASSERT_EQ(args.size(), 4u) << first.output;
  EXPECT_THAT(args[0], StartsWith("0=" + gu() + "/BXLaunchProperties-"));
  EXPECT_EQ(args[1], "1=" + std::string(fixture::kLaunchFileExtraArg));
  EXPECT_EQ(args[2], "2=alpha");
  EXPECT_EQ(args[3], "3=beta gamma");
  EXPECT_THAT(ReportedJavaHomes(first.output), ElementsAre(Canonical(plain)));
  EXPECT_THAT(Reported(first.output, "pid="), ElementsAre(std::to_string(first.pid)));
  std::vector<Property> expected = {{"bxdyna_jre_name", std::string(kJreName)}};
  for (Property& p : StaticProperties(b, false)) expected.push_back(std::move(p));
  expected.insert(expected.end(),
                  {{"bxstat_update_url", std::string(kNoUpdateSite)},
                   {"bxstat_app_dir", gu()},
                   {"bxstat_jre_name", std::string(kJreName)},
                   {"bxstat_launched_from_dynprops", bundle + "/Contents/MacOS/wrapper"}});
  EXPECT_THAT(ReportedProperties(first.output), ElementsAreArray(expected));

  // Second run: nothing newer in the tail, so the installed updater runs without extraction.
  const auto jsaTime = fs::last_write_time(plain + "/lib/server/classes.jsa");
  RunResult second = box.Run(bundle);
  ASSERT_EQ(second.status, 0) << second.output;
  ASSERT_EQ(LogFiles(box.master()).size(), 2u);
  const std::string log2 = NewestLog(box.master());
  EXPECT_TRUE(InOrder(
      log2,
      {"[Extractor] Latest GU version exists: Brindlex-Brindlex-5-complete\n",
       "[Extractor] Existing JRE exists: Brindlex-TestJRE-17-complete\n",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message split over two lines
       "[Extractor] Latest GUversion is newer or same as our version so will "
       "just run\n",
       "[Extractor] Latest App version is newer or same as our version so "
       "will just run\n",
       "[Extractor] Running without extraction now\n"},
      &missing))
      << missing << "\n"
      << log2;
  EXPECT_THAT(log2, Not(HasSubstr("Renaming GU folder")));
  EXPECT_THAT(log2, Not(HasSubstr("[Unarchiver]")));
  EXPECT_EQ(fs::last_write_time(plain + "/lib/server/classes.jsa"), jsaTime);
  EXPECT_TRUE(Launched(second));
}

// ---- Properties as the Java side sees them ------------------------------------------------------

TEST_F(WrapperTest, DynamicPropertyRulesSeenFromTheJavaSide) {
  bundlekit::InstallerBundle b = OfflineBundle();
  b.tail.updateUrl = "D";
  const std::string override = bundlekit::Base64Encode(FixtureBytes("override.png"));
  const std::string hundred(100, 'x'), hundredOne(101, 'y');
  b.params = {{"update_url", "http://127.0.0.1:1/first/"},
              {"show_no_ui", "true"},
              {"force_spawn", "true"},
              {"splash_buffer", "12"},
              {"long", hundred},
              {"longer", hundredOne},
              {"show_no_ui", "false"},
              {"update_url", "http://127.0.0.1:1/second"},
              {"force_spawn", "false"},
              {"jre_name", "OtherJRE"},
              {"jre_name", std::string(kJreName)},
              {"empty", ""},
              {"splash_image", override}};
  const std::string bundle = box.MakeBundle(b);
  RunResult run = box.Run(bundle);
  ASSERT_EQ(run.status, 0) << run.output;

  std::vector<Property> expected;
  for (const bundlekit::Param& p : b.params) {
    expected.emplace_back("bxdyna_" + p.name, p.value.empty() ? "\\x04" : p.value);
  }
  // "show_no_ui" once set stays set: the run is silent.
  for (Property& p : StaticProperties(b, true)) expected.push_back(std::move(p));
  // The launch works with the last dynamic update URL, with its "/" added.
  expected.insert(expected.end(),
                  {{"bxstat_update_url", "D"},
                   {"bxdyna_update_url", "http://127.0.0.1:1/second/"},
                   {"bxstat_app_dir", gu()},
                   {"bxstat_jre_name", std::string(kJreName)},
                   {"bxstat_launched_from_dynprops", bundle + "/Contents/MacOS/wrapper"}});
  EXPECT_THAT(ReportedProperties(run.output), ElementsAreArray(expected));
  // The last "force_spawn" clears the flag: in-process. The last "jre_name" names the runtime.
  EXPECT_THAT(Reported(run.output, "pid="), ElementsAre(std::to_string(run.pid)));
  EXPECT_TRUE(fs::exists(jre() + "/bin/java"));
  EXPECT_FALSE(fs::exists(box.installed("OtherJRE", "17")));
  // The dynamic splash image replaced the native one ("Can Override Splash" is "1").
  EXPECT_EQ(ReadFile(gu() + "/nativesplash.png"), ReadFile(kFixtures + "/override.png"));

  // Read before the log file is opened: these lines go to the output only.
  EXPECT_THAT(run.output, HasSubstr("[DynProps] Dynamic Param 4: long=[" + hundred + "]\n"));
  EXPECT_THAT(run.output, HasSubstr("[DynProps] Dynamic Param 5: longer=[" +
                                    hundredOne.substr(0, 99) + "...]\n"));
  ASSERT_GE(override.size(), 100u);
  EXPECT_THAT(run.output,
              HasSubstr("[DynProps] Splash Image is " + override.substr(0, 99) + "...\n"));
  const std::string& log = run.output;
  EXPECT_THAT(log,
              HasSubstr("[Extractor] Will use Dynamic Update URL: http://127.0.0.1:1/second\n"));
  EXPECT_THAT(log, HasSubstr("[Extractor] Update URL is now 'http://127.0.0.1:1/second/'\n"));
  EXPECT_THAT(log, HasSubstr("[Extractor] Is silent install is 1\n"));
}

TEST_F(WrapperTest, TheSilentParameterAndTheJreNameOverrideFile) {
  // An override file in the master folder names the runtime, above the dynamic property.
  fs::create_directories(box.master() + "/BXApps");
  WriteFile(box.master() + "/BXApps/JreNameOverride", "OtherJRE");
  bundlekit::InstallerBundle b = OfflineBundle();
  b.tailAsResource = true;
  const std::string bundle = box.MakeBundle(b);
  RunResult run = box.Run(bundle, {.args = {"--other", std::string(kSilentParameter)}});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(jre("17", "OtherJRE") + "/bin/java"));
  EXPECT_FALSE(fs::exists(jre()));
  std::vector<Property> props = ReportedProperties(run.output);
  EXPECT_THAT(props, Contains(Property{"bxstat_show_no_ui", "true"}));
  EXPECT_THAT(props, Contains(Property{"bxstat_jre_name", "OtherJRE"}));
  EXPECT_THAT(NewestLog(box.master()), HasSubstr("[JREOverride] JRE name overriden to OtherJRE\n"));

  // "-" keeps the name of the dynamic properties; an empty silent parameter makes no run silent.
  Sandbox other;
  fs::create_directories(other.master() + "/BXApps");
  WriteFile(other.master() + "/BXApps/JreNameOverride", "-");
  b.tail.silentParameter.clear();
  RunResult kept = other.Run(other.MakeBundle(b), {.args = {""}});
  ASSERT_EQ(kept.status, 0) << kept.output;
  EXPECT_TRUE(fs::exists(other.installed(kJreName, "17") + "/bin/java"));
  EXPECT_THAT(ReportedProperties(kept.output),
              Not(Contains(Property{"bxstat_show_no_ui", "true"})));
}

TEST_F(WrapperTest, AJreNameWithASlashIsRefusedBeforeAnythingIsInstalled) {
  fs::create_directories(box.master() + "/BXApps");
  WriteFile(box.master() + "/BXApps/JreNameOverride", "../../escaped");
  RunResult run = box.Run(box.MakeBundle(OfflineBundle()));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_FALSE(Launched(run));
  // No runtime anywhere, inside the master folder or out of it.
  EXPECT_THAT(NamesStartingWith(box.master(), "Brindlex-TestJRE"), IsEmpty());
  EXPECT_THAT(NamesStartingWith(box.master(), "Brindlex-.."), IsEmpty());
  EXPECT_THAT(NamesStartingWith(box.master(), "escaped"), IsEmpty());
  EXPECT_THAT(NamesStartingWith(box.root(), "escaped"), IsEmpty());
  EXPECT_THAT(NamesStartingWith(box.data(), "escaped"), IsEmpty());
  EXPECT_THAT(NewestLog(box.master()), HasSubstr("../../escaped"));
}

// A runtime installed under a name with a "-" would never be found by its version, so every
// start would extract it again and fail: the name is refused before anything is installed.
TEST_F(WrapperTest, AJreNameWithADashIsRefusedBeforeAnythingIsInstalled) {
  fs::create_directories(box.master() + "/BXApps");
  WriteFile(box.master() + "/BXApps/JreNameOverride", "Test-JRE");
  RunResult run = box.Run(box.MakeBundle(OfflineBundle()));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_FALSE(Launched(run));
  EXPECT_THAT(NewestLog(box.master()), HasSubstr("Refusing the JRE name 'Test-JRE'"));
  EXPECT_THAT(NamesStartingWith(box.master(), "Brindlex"), IsEmpty());
}

// ---- Command line -------------------------------------------------------------------------------

TEST_F(WrapperTest, PrepareOnlyIsTheLastArgumentAndLaunchesNothing) {
  const std::string bundle = box.MakeBundle(OfflineBundle());
  const std::string macos = bundle + "/Contents/MacOS";
  // EXTRACT, then RUN: both prepare-only runs install what they must and launch nothing.
  for (const char* path : {"extract", "run"}) {
    SCOPED_TRACE(path);
    RunResult run = box.Run(bundle, {.args = {"one", std::string(kPrepareOnly)}});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(Launched(run)) << run.output;
    // The entry's start-up lines, the command line first, before the worker's first line.
    std::string missing;
    EXPECT_TRUE(InOrder(
        run.output,
        {"------------OSsX Wrapper Start-------------\n", "main(0)=", "main(1)=one\n",
         "main(2)=BXPREPARE_FOR_LAUNCH_ONLY\n", "Starting up runner\n", "Created application\n",
         "Registered OS X Event Listener\n", "Extracting wrapper tail...\n"},
        &missing))
        << missing << "\n"
        << run.output;
    EXPECT_THAT(run.output, HasSubstr("String is " + std::string(kAppName) + "\n"));
    EXPECT_THAT(run.output,
                HasSubstr("[Extractor] This is an elevated run purely to prepare an installation. "
                          "Will not show UI or launch an app\n"));
    EXPECT_TRUE(fs::exists(jre() + "/bin/java"));
    EXPECT_THAT(NamesStartingWith(gu(), "BXLaunchProperties-"), IsEmpty());
  }
  EXPECT_THAT(NewestLog(box.master()), HasSubstr("[Extractor] Running without extraction now\n"));

  // Anywhere but last it is an ordinary argument, handed on to the updater.
  RunResult notLast = box.Run(bundle, {.args = {std::string(kPrepareOnly), "x"}});
  ASSERT_EQ(notLast.status, 0) << notLast.output;
  EXPECT_THAT(Reported(notLast.output, "arg "),
              ElementsAre(StartsWith("0="), "1=" + std::string(fixture::kLaunchFileExtraArg),
                          "2=BXPREPARE_FOR_LAUNCH_ONLY", "3=x"));

  // With no argument at all, the executable path as invoked is what is compared.
  fs::create_symlink("wrapper", macos + "/" + std::string(kPrepareOnly));
  RunResult alone = box.Run(bundle, {.executable = macos + "/" + std::string(kPrepareOnly),
                                     .argv0 = std::string(kPrepareOnly),
                                     .cwd = macos});
  ASSERT_EQ(alone.status, 0) << alone.output;
  EXPECT_FALSE(Launched(alone)) << alone.output;
  EXPECT_THAT(alone.output, HasSubstr("------------OSsX Wrapper Start-------------\n"));
  EXPECT_THAT(alone.output, HasSubstr("main(0)=BXPREPARE_FOR_LAUNCH_ONLY\n"));
}

// The updater's arguments fill an array of 1,000: the launch properties file, the launch file's
// extra argument, then as many command-line arguments as fit. What does not fit is logged once,
// with its count.
TEST_F(WrapperTest, ArgumentsBeyondTheLaunchArrayAreDroppedWithOneLine) {
  std::vector<std::string> args;
  args.reserve(10000);
  for (int i = 0; i < 10000; ++i) args.push_back("a" + std::to_string(i));
  RunResult run = box.Run(box.MakeBundle(OfflineBundle()), {.args = args});
  ASSERT_EQ(run.status, 0) << run.output.substr(0, 4000);
  const std::vector<std::string> received = Reported(run.output, "arg ");
  ASSERT_EQ(received.size(), 1000u);
  EXPECT_EQ(received.back(), "999=a997");
  const std::string log = NewestLog(box.master());
  std::size_t lines = 0;
  for (std::size_t at = log.find("Too many"); at != std::string::npos;
       at = log.find("Too many", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_THAT(log, HasSubstr("[Extractor] Too many arguments (at most 1000): 9002 dropped\n"));
}

// A user links the wrapper into a folder of their own: the bundle is the one the link points
// into, whether the link is started by its path or found along the search path (argv[0] is then
// the bare name), and also through a relative link to that link.
TEST_F(WrapperTest, StartedThroughALinkTheWrapperFindsItsBundle) {
  const std::string bundle = box.MakeBundle(OfflineBundle());
  const std::string wrapper = bundle + "/Contents/MacOS/wrapper";
  const std::string bin = box / "home/bin";
  fs::create_directories(bin);
  fs::create_symlink(wrapper, bin + "/standin");
  fs::create_symlink("standin", bin + "/standin-again");
  struct Case {
    const char* what;
    std::string link;
    std::string argv0;
  } cases[] = {
      {"by the link's path", bin + "/standin", bin + "/standin"},
      {"along the search path", bin + "/standin", "standin"},
      {"through a link to the link", bin + "/standin-again", bin + "/standin-again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult run = box.Run(bundle, {.args = {"linked"}, .executable = c.link, .argv0 = c.argv0});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Launched(run)) << run.output;
    EXPECT_THAT(run.output,
                HasSubstr("[Extractor] The absolute wrapper path is " + Canonical(wrapper) + "\n"));
    EXPECT_THAT(Reported(run.output, "arg "), Contains("2=linked"));
  }
}

// ---- Install decision
// ----------------------------------------------------------------------------

TEST_F(WrapperTest, NewerVersionsInTheTailExtractAndOthersRun) {
  struct Step {
    const char* what;
    std::function<void(bundlekit::InstallerBundle&)> change;
    std::function<void(const Sandbox&)> before;  // what the test does to the installation first
    std::vector<std::string> logLines;
    bool extracts;
  };
  auto versions = [](const char* guVersion, const char* appVersion) {
    return [=](bundlekit::InstallerBundle& b) {
      b.tail.guVersion = guVersion;
      b.tail.appVersion = appVersion;
    };
  };
  const std::string runs =
      "[Extractor] Latest GUversion is newer or same as our version so will just run\n";
  const std::vector<Step> steps = {
      {"nothing installed",
       versions("5", "3"),
       {},
       {"[Extractor] Note: No latest JRE version exists\n"},
       true},
      {"newer updater",
       versions("6", "3"),
       {},
       {"[Extractor] Our GU version is newer than existing latest version so will extract and "
        "run\n"},
       true},
      {"newer application",
       versions("6", "4"),
       {},
       {runs,
        "[Extractor] Our App version is newer than existing latest version so will extract "
        "and run\n"},
       true},
      {"older updater, same application",
       versions("5", "4"),
       {},
       {runs, "[Extractor] Latest App version is newer or same as our version so will just run\n"},
       false},
      {"no updater in the tail",
       [](bundlekit::InstallerBundle& b) { b = LauncherOnlyBundle(); },
       {},
       {"[Extractor] No VedezazIruvide embedded, we are just a launcher\n", runs},
       false},
      {"online wrapper, same updater",
       [](bundlekit::InstallerBundle& b) {
         b = OnlineBundle();
         b.tail.guVersion = "6";
       },
       {},
       {runs, "[Extractor] Running without extraction now\n"},
       false},
      {"application removed",
       versions("6", "4"),
       [](const Sandbox& s) {
         for (const std::string& name : NamesStartingWith(s.master(), "Brindlex-StandIn-")) {
           fs::remove_all(s.master() + "/" + name);
         }
       },
       {runs, "[Extractor] No app version found and we are offline so will extract\n"},
       true},
      {"runtime without java",
       versions("6", "4"),
       [](const Sandbox& s) { fs::remove(s.installed(kJreName, "17") + "/bin/java"); },
       {"[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n"},
       true},
      {"updater removed",
       versions("6", "4"),
       [](const Sandbox& s) {
         for (const std::string& name : NamesStartingWith(s.master(), "Brindlex-Brindlex-")) {
           fs::remove_all(s.master() + "/" + name);
         }
       },
       {"[Extractor] Note: Latest JRE version does exist\n",
        "[Extractor] Note: No latest GU version exists\n"},
       true},
  };
  // A wrapper without an updater has nothing to extract when nothing is installed.
  {
    Sandbox empty;
    RunResult run = empty.Run(empty.MakeBundle(LauncherOnlyBundle()));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[Extractor] Unable to run (we are just a launcher)\n"));
    EXPECT_THAT(NamesStartingWith(empty.master(), "Brindlex-"), IsEmpty());
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    bundlekit::InstallerBundle b = OfflineBundle();
    step.change(b);
    if (step.before) step.before(box);
    RunResult run = box.Run(box.MakeBundle(b), {.args = {std::string(kPrepareOnly)}});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string log = NewestLog(box.master());
    std::string missing;
    EXPECT_TRUE(InOrder(log, step.logLines, &missing)) << missing << "\n" << log;
    EXPECT_EQ(log.find("Renaming GU folder") != std::string::npos, step.extracts) << log;
    // What the decision picks always runs: the updater and runtime are in place after each step.
    EXPECT_FALSE(NamesStartingWith(box.master(), "Brindlex-Brindlex-").empty());
    EXPECT_TRUE(fs::exists(jre() + "/bin/java"));
  }
  EXPECT_TRUE(fs::exists(gu("6") + "/BrindlexLaunch"));
  EXPECT_TRUE(fs::exists(app("4") + "/readme.txt"));

  // The installed updater runs, also as a child process when "force_spawn" asks for one.
  bundlekit::InstallerBundle b = OnlineBundle();
  b.tail.guVersion = "6";
  b.params.push_back({"force_spawn", "true"});
  RunResult spawned = box.Run(box.MakeBundle(b));
  ASSERT_EQ(spawned.status, 0) << spawned.output;
  ASSERT_TRUE(Launched(spawned)) << spawned.output;
  EXPECT_THAT(Reported(spawned.output, "pid="), ElementsAre(Not(std::to_string(spawned.pid))));
  EXPECT_THAT(ReportedJavaHomes(spawned.output), ElementsAre(Canonical(jre())));
}

// ---- Runtime from the system and from the update site -----------------------------------------

// A system runtime reached through a link on the search path, as a package manager lays it out.
void LaySystemRuntime(Sandbox& box) {
  fs::create_directories(box / "system/bin");
  fs::create_symlink(kTestRuntime, box / "system/jvm");
  fs::create_symlink(box / "system/jvm/bin/java", box / "system/bin/java");
  box.PrependPath(box / "system/bin");
}

TEST_F(WrapperTest, ASystemRuntimeThatPassesTheCompatibilityClassIsCopied) {
  LaySystemRuntime(box);
  const std::string bundle = box.MakeBundle(OnlineBundle());
  RunResult run = box.Run(bundle);
  ASSERT_EQ(run.status, 0) << run.output;
  // The compatibility class ran on the system runtime, then the updater on the private copy.
  EXPECT_THAT(ReportedJavaHomes(run.output, "[standin-compat] "),
              ElementsAre(Canonical(kTestRuntime)));
  const std::string copied = jre("00000000000");
  EXPECT_THAT(ReportedJavaHomes(run.output), ElementsAre(Canonical(copied)));
  EXPECT_FALSE(fs::is_symlink(copied + "/bin/java"));
  EXPECT_EQ(ReadFile(copied + "/lib/security/cacerts"), fixture::kGuCacerts);
  EXPECT_THAT(run.output, HasSubstr("[JRESearch] JRE is valid, copying...\n"));
  EXPECT_THAT(NamesStartingWith(box.master(), "BrindlexTemp"), IsEmpty());

  // Installed, it is what the next run uses.
  RunResult again = box.Run(bundle);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(NewestLog(box.master()), HasSubstr("[Extractor] Running without extraction now\n"));
}

// The test server's update site, shared by the tests of a suite: the runtime archive under the
// names the flow asks for, a version file of the test's choosing, and gates (see test_server.py)
// that hold a wrapper at a request whose URL the test cannot change.
class UpdateSiteTest : public WrapperTest {
 protected:
  static void SetUpTestSuite() {
    if (kWrapper.empty()) return;
    served_ = new TempDir("/tmp", "wrapper-site");
    fs::create_directories(*served_ / "site");
    server_ = new TestHTTPServer(served_->path(), {"--request-log", *served_ / "requests.log"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete served_;
    served_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_WRAPPER();
    ASSERT_TRUE(server_ && server_->running());
  }
  static const TempDir& Served() { return *served_; }
  static const TestHTTPServer& Server() { return *server_; }

  // Serves the archive (a fixture name or a path) as version `version` of the test runtime's
  // name, and the version file with the given text.
  static void Publish(const std::string& version, const std::string& versionFile,
                      const std::string& archive = "runtime.p2.l2") {
    const std::string site = Served() / "site";
    WriteFile(site + "/" + bundlekit::SiteVersionFileName(kJreName), versionFile);
    const std::string name = site + "/" + bundlekit::SiteRuntimeArchiveName(kJreName, version);
    // A copy: the server serves nothing that resolves outside its folder.
    fs::copy_file(archive.front() == '/' ? archive : kFixtures + "/" + archive, name,
                  fs::copy_options::overwrite_existing);
  }
  static std::string SiteURL() { return Server().url("/files/site"); }
  static bundlekit::InstallerBundle Online(const std::string& updateUrl) {
    bundlekit::InstallerBundle b = OnlineBundle();
    b.tail.updateUrl = updateUrl;
    return b;
  }

  // An update URL whose requests wait until Open(flag).
  static std::string GatedURL(const std::string& flag) {
    return Server().url("/gate/" + flag + "/files/site/");
  }
  // True once the server has been asked for a path under the gate.
  static bool AtGate(const std::string& flag) {
    return ReadFile(Served() / "requests.log").find("/gate/" + flag + "/") != std::string::npos;
  }
  static void Open(const std::string& flag) { WriteFile(Served() / flag, "open"); }

 private:
  static inline TempDir* served_ = nullptr;
  static inline TestHTTPServer* server_ = nullptr;
};

TEST_F(UpdateSiteTest, TheRuntimeIsDownloadedWhenNoSystemRuntimeIsAccepted) {
  // A system runtime that the compatibility class refuses, then one too old for the tail.
  struct Case {
    const char* what;
    std::function<void(bundlekit::InstallerBundle&)> change;
    const char* logLine;
  };
  const Case cases[] = {
      {"refused by the compatibility class",
       [](bundlekit::InstallerBundle& b) {
         b.params.push_back({"standin_compat_status", "0"});
       },
       "[JRESearch] JRE failed compatibility test\n"},
      {"older than required",
       [](bundlekit::InstallerBundle& b) { b.tail.requiredJavaVersion = "99"; },
       "[JRESearch] JRE does not exist or does not have unpack200\n"},
  };
  Publish("8", "8\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    LaySystemRuntime(s);
    bundlekit::InstallerBundle b = Online(SiteURL());
    c.change(b);
    RunResult run = s.Run(s.MakeBundle(b));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string log = run.output;
    std::string missing;
    EXPECT_TRUE(InOrder(
        log,
        {c.logLine, "[JREDownload] Failed to pick up any existing system JRE, will download\n",
         "[JREDownload] JRE Version is 8\n", "[JREDownload] Regenerating jsa...\n"},
        &missing))
        << missing << "\n"
        << log;
    const std::string installed = s.installed(kJreName, "8");
    EXPECT_THAT(ReportedJavaHomes(run.output), ElementsAre(Canonical(installed)));
    EXPECT_TRUE(fs::exists(installed + "/lib/server/classes.jsa"));
    EXPECT_EQ(ReadFile(installed + "/lib/security/cacerts"), fixture::kGuCacerts);
    // The version file stays in the updater's folder.
    EXPECT_EQ(ReadFile(s.installed("Brindlex", "5") + "/Brindlex-TestJRE-version.txt"), "8\n");
  }
}

TEST_F(UpdateSiteTest, VersionFileRules) {
  const std::string fifty = std::string(49, '0') + "8";
  struct Case {
    const char* what;
    std::string versionFile;
    std::string version;  // installed as; empty: the run fails with status 1
    std::string logLine;
  };
  const Case cases[] = {
      {"digit and line feed", "8\n", "8", "[JREDownload] JRE Version is 8\n"},
      {"fifty characters, no line end", fifty, fifty,
       "[JREDownload] JRE Version is " + fifty + "\n"},
      {"fifty-one characters", fifty + "1", "", "[JREDownload] Version invalid (too long)\n"},
      // The site has a runtime under the empty version too: it is downloaded whole, and then
      // refused for want of a version (and removed with its temporary folder).
      {"leading space", " 8\n", "",
       "[JREDownload] Failed to detect or download a JRE (no jre version)\n"},
      {"a path for a version", "../../../escaped\n", "", "../../../escaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(c.version, c.versionFile);
    Sandbox s;
    RunResult run = s.Run(s.MakeBundle(Online(SiteURL())));
    const std::string log = run.output;
    EXPECT_THAT(log, HasSubstr(c.logLine));
    if (c.version.empty()) {
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_FALSE(Launched(run));
      // No runtime folder the next run could pick, no temporary folder, and nothing outside
      // the master folder.
      EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());
      EXPECT_THAT(NamesStartingWith(s.master(), "BrindlexTemp"), IsEmpty());
      EXPECT_THAT(NamesStartingWith(s.data(), "escaped"), IsEmpty());
      EXPECT_THAT(NamesStartingWith(s.root(), "escaped"), IsEmpty());
      EXPECT_THAT(NamesStartingWith(Served().path(), "escaped"), IsEmpty());
    } else {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_THAT(ReportedJavaHomes(run.output),
                  ElementsAre(Canonical(s.installed(kJreName, c.version))));
    }
  }

  // With no update URL at all, the version file cannot be fetched.
  Sandbox s;
  RunResult run = s.Run(s.MakeBundle(Online("D")));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[JREDownload] Failed to download JRE version file\n"));
  EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());
}

// Sites that lie, flood or refuse: the run ends with status 1 and the version file message (or,
// for an archive that is served as an error page, the failed signature check of the archive
// that never came), leaves no runtime and no version file that did not arrive whole, and the
// status is in the log file.
// Each fault is a ".fault" file beside the served file (see test_server.py), since the wrapper
// builds its URLs itself.
TEST_F(UpdateSiteTest, HostileSitesEndTheRunWithNothingLeftBehind) {
  const std::string site = Served() / "site";
  const std::string versionFile = site + "/" + bundlekit::SiteVersionFileName(kJreName);
  const std::string archive = site + "/" + bundlekit::SiteRuntimeArchiveName(kJreName, "8");
  struct Case {
    const char* what;
    std::string faultOn;  // the served file whose requests get the fault
    std::string fault;
    std::string logLine;
  };
  const std::string versionFailed = "[JREDownload] Failed to download JRE version file\n";
  const Case cases[] = {
      {"a version file of a gigabyte", versionFile, "tail=1000000000", versionFailed},
      {"an endless version file", versionFile, "chunked=1&tail=100000000000", versionFailed},
      {"a compressed flood", versionFile, "bomb=1024", versionFailed},
      {"an error page with a version in it", versionFile, "status=404", "HTTP status 404"},
      {"a version file cut short whose rest is refused", versionFile,
       "dropat=1&validator=etag&rangestatus=404", versionFailed},
      {"the archive as an error page", archive, "status=503", "HTTP status 503"},
  };
  Publish("8", "8\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.faultOn + ".fault", c.fault);
    Sandbox s;
    RunResult run = s.Run(s.MakeBundle(Online(SiteURL())));
    fs::remove(c.faultOn + ".fault");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_FALSE(Launched(run));
    EXPECT_THAT(NewestLog(s.master()), HasSubstr(c.logLine));
    EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());
    EXPECT_THAT(NamesStartingWith(s.master(), "BrindlexTemp"), IsEmpty());
    const std::vector<std::string> kept =
        NamesStartingWith(s.installed("Brindlex", "5"), "Brindlex-TestJRE-version");
    if (c.faultOn == versionFile) {
      EXPECT_THAT(kept, IsEmpty());
    } else {
      EXPECT_THAT(kept, ElementsAre("Brindlex-TestJRE-version.txt"));
    }
  }
}

// A signed runtime archive followed by endless zeros is installed: the download ends at the
// archive's signature block.
TEST_F(UpdateSiteTest, BytesAfterTheRuntimeArchiveAreNotRead) {
  Publish("8", "8\n");
  const std::string archive =
      Served() / ("site/" + bundlekit::SiteRuntimeArchiveName(kJreName, "8"));
  WriteFile(archive + ".fault", "tail=100000000000");
  Sandbox s;
  RunResult run = s.Run(s.MakeBundle(Online(SiteURL())));
  fs::remove(archive + ".fault");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(ReportedJavaHomes(run.output), ElementsAre(Canonical(s.installed(kJreName, "8"))));
  EXPECT_THAT(run.output, HasSubstr("the reader needs no more"));
}

// An update URL that is empty (a "D" without a dynamic one) names no site: nothing is asked of
// the network, also with a proxy in the environment, which would otherwise fetch the version
// file's name as a host. The offline installer installs; the online one ends with the version
// file message.
TEST_F(UpdateSiteTest, AnEmptyUpdateURLAsksNothingOfAProxy) {
  TempDir proxyFolder;
  TestHTTPServer proxy(proxyFolder.path(), {"--request-log", proxyFolder / "requests.log"});
  ASSERT_TRUE(proxy.running());
  const std::vector<std::string> proxied = {"http_proxy=" + proxy.url(""),
                                            "HTTPS_PROXY=" + proxy.url(""),
                                            "ALL_PROXY=" + proxy.url(""), "no_proxy=", "NO_PROXY="};
  bundlekit::InstallerBundle offline = OfflineBundle();
  offline.tail.updateUrl = "D";
  Sandbox s;
  RunResult installed = s.Run(s.MakeBundle(offline), {.environment = proxied});
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(Launched(installed));

  Sandbox o;
  RunResult online = o.Run(o.MakeBundle(Online("D")), {.environment = proxied});
  EXPECT_EQ(online.status, 1) << online.output;
  EXPECT_THAT(online.output, HasSubstr("[JREDownload] Failed to download JRE version file\n"));
  EXPECT_THAT(NamesStartingWith(o.master(), "Brindlex-TestJRE"), IsEmpty());
  EXPECT_EQ(ReadFile(proxyFolder / "requests.log"), "");
}

// An installer without a key cannot check what a site sends: it downloads no runtime (and asks
// the site for nothing), while its own unsigned archives still install.
TEST_F(UpdateSiteTest, AnUnsignedInstallerDownloadsNoRuntime) {
  Publish("8", "8\n");
  bundlekit::InstallerBundle unsigned_ = Online(GatedURL("unsigned-never-opened"));
  unsigned_.privateKeyDer.clear();
  Sandbox s;
  RunResult run = s.Run(s.MakeBundle(unsigned_));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(NewestLog(s.master()),
              HasSubstr("an unsigned installer cannot download a runtime\n"));
  EXPECT_FALSE(AtGate("unsigned-never-opened"));
  EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());

  bundlekit::InstallerBundle offline = OfflineBundle();
  offline.privateKeyDer.clear();
  Sandbox o;
  RunResult installed = o.Run(o.MakeBundle(offline));
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(Launched(installed));
}

TEST_F(UpdateSiteTest, ARuntimeArchiveSignedWithAnotherKeyIsRefused) {
  // A small runtime archive (it never gets as far as running) signed with the other key.
  Sandbox s;
  fs::create_directories(s / "fake-runtime/bin");
  WriteFile(s / "fake-runtime/bin/java", "#!/bin/sh\n");
  const std::string archive = s / "foreign.p2.l2";
  std::string error;
  ASSERT_TRUE(bundlekit::WriteRuntimeArchive(s / "fake-runtime", FixtureBytes("other-private.der"),
                                             bundlekit::Compression::kXz, 0, archive, {}, &error))
      << error;
  Publish("9", "9\n", archive);
  const std::string bundle = s.MakeBundle(Online(SiteURL()));
  RunResult run = s.Run(bundle);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_FALSE(Launched(run));
  EXPECT_THAT(run.output,
              HasSubstr("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"));
  EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());
  EXPECT_THAT(NamesStartingWith(s.master(), "BrindlexTemp"), IsEmpty());
  // The next run finds no runtime and installs again, this time from a good archive.
  Publish("9", "9\n");
  RunResult next = s.Run(bundle);
  ASSERT_EQ(next.status, 0) << next.output;
  EXPECT_THAT(ReportedJavaHomes(next.output), ElementsAre(Canonical(s.installed(kJreName, "9"))));
}

// A site that answers the update URL with an archive signed with another key, whose own
// unpack200 (and java) would leave a marker file if anything started them: the archive is
// refused, and nothing of it ever runs.
TEST_F(UpdateSiteTest, AHostileSitesArchiveRunsNothingOfItsOwn) {
  Sandbox s;
  const std::string marker = s / "marker";
  const std::string tool = "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n";
  const std::vector<bundlekit::ArchiveEntry> entries = {
      bundlekit::FileEntry("Contents/Home/bin/java", tool),
      bundlekit::FileEntry("Contents/Home/bin/unpack200", tool),
      bundlekit::Pack200Entry("Contents/Home/lib/tools.jar", bundlekit::Bytes(5000, 'p')),
      bundlekit::FileEntry("Contents/Home/lib/modules", std::string(5000, 'm'))};
  std::string error;
  const std::optional<bundlekit::Bytes> archive = bundlekit::BuildCompressedArchive(
      entries, FixtureBytes("other-private.der"), bundlekit::Compression::kXz, 0, &error);
  ASSERT_TRUE(archive) << error;
  WriteFile(s / "hostile.p2.l2", std::string(archive->begin(), archive->end()));
  Publish("9", "9\n", s / "hostile.p2.l2");
  RunResult run = s.Run(s.MakeBundle(Online(SiteURL())));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"));
  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("Requires unpacking200")));
  EXPECT_FALSE(Launched(run));
  EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());
}

// ---- Failures and what they leave behind -------------------------------------------------------

// Flips one byte in the middle of the stored archive `entry` of the bundle's tail.
void DamageEntry(const std::string& executable, std::string_view entry) {
  std::string bytes = ReadFile(executable);
  const std::size_t at = bytes.find(std::string(entry) + '\0');
  ASSERT_NE(at, std::string::npos);
  const std::size_t lengthAt = at + entry.size() + 1;
  const long length = std::atol(bytes.c_str() + lengthAt);
  ASSERT_GT(length, 100);
  const std::size_t content = bytes.find('\0', lengthAt) + 1;
  bytes[content + static_cast<std::size_t>(length) / 2] ^= 0x20;
  WriteFile(executable, bytes);
}

TEST_F(WrapperTest, FailuresEndWithStatusOneAndLeaveNothingTheNextRunWouldPick) {
  struct Case {
    const char* what;
    std::function<void(const std::string& bundle)> damage;
    const char* logLine;  // in the output (the log file may not exist yet)
  };
  const Case cases[] = {
      {"no params file",
       [](const std::string& b) {
         fs::remove(b + "/Contents/Resources/AppParams.excludefromsigning");
       },
       "couldn't open params file"},
      {"no tail",
       [](const std::string& b) {
         fs::remove(b + "/Contents/MacOS/wrapper");
         fs::copy_file(kWrapper, b + "/Contents/MacOS/wrapper");
       },
       "No tail found. Trying"},
      {"damaged updater archive",
       [](const std::string& b) { DamageEntry(b + "/Contents/MacOS/wrapper", "gu-2.p2.l2"); },
       "[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"},
      {"damaged runtime archive",
       [](const std::string& b) { DamageEntry(b + "/Contents/MacOS/wrapper", "jre.p2.l2"); },
       "[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    const std::string bundle = s.MakeBundle(OfflineBundle());
    c.damage(bundle);
    RunResult run = s.Run(bundle);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.logLine));
    EXPECT_FALSE(Launched(run));
    // A failed step removes what it made; the next run (with a good bundle) installs.
    EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-TestJRE"), IsEmpty());
    EXPECT_THAT(NamesStartingWith(s.master(), "BrindlexTemp"), IsEmpty());
    RunResult next = s.Run(s.MakeBundle(OfflineBundle(), "Good.app"));
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_THAT(NewestLog(s.master()), HasSubstr("[Extractor] Renaming GU folder to"));
    EXPECT_TRUE(Launched(next));
  }
}

// Where the tail's top-level entry of that name begins: at its type field, "0" (a plain
// entry) and its NUL. Searched from the end: the tail follows the executable, which may hold
// the name too.
std::size_t EntryStart(const std::string& bytes, std::string_view entry) {
  const std::size_t path = bytes.rfind(std::string(entry) + '\0');
  if (path == std::string::npos || path < 2 || bytes.compare(path - 2, 2, std::string("0\0", 2))) {
    return std::string::npos;
  }
  return path - 2;
}

// An installer cut short (a partial download, a truncated copy) installs no component whose
// entries did not all arrive, ends with status 1 and says why; an intact installer started next
// installs the rest and launches.
TEST_F(WrapperTest, AnIncompleteInstallerInstallsNoComponentItCannotComplete) {
  struct Case {
    const char* what;
    std::string_view entry;  // cut where this entry begins
    long into;               // ... or this many bytes into its content
    const char* line;
    bool guInstalled, jreInstalled;
  };
  const Case cases[] = {
      {"before the updater's later entries", "gu-2.p2.l2", 0,
       "entry 4 of 5 of the updater is missing", false, false},
      {"inside the updater's LZMA tool", "lzma64", 10, "entry 1 of 5 of the updater is cut short",
       false, false},
      {"before the runtime", "jre.p2.l2", 0, "entry 1 of 1 of the Java runtime is missing", true,
       false},
      {"before the application", "app-1.p2.l2", 0, "entry 1 of 2 of the application is missing",
       true, true},
      {"between the application's entries", "app-2.p2.l2", 0,
       "entry 2 of 2 of the application is missing", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    const std::string bundle = s.MakeBundle(OfflineBundle());
    const std::string executable = bundle + "/Contents/MacOS/wrapper";
    std::string bytes = ReadFile(executable);
    std::size_t cut = EntryStart(bytes, c.entry);
    ASSERT_NE(cut, std::string::npos);
    if (c.into > 0) {  // past the type, the path and the length fields
      cut = bytes.find('\0', cut + 2 + c.entry.size() + 1) + 1 + static_cast<std::size_t>(c.into);
    }
    WriteFile(executable, bytes.substr(0, cut));
    RunResult run = s.Run(bundle);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(std::string("[Extractor] The installer is incomplete: ") +
                                      c.line + ". Download the installer again.\n"));
    EXPECT_FALSE(Launched(run));
    EXPECT_EQ(fs::exists(s.installed("Brindlex", "5")), c.guInstalled);
    EXPECT_EQ(!NamesStartingWith(s.master(), "Brindlex-TestJRE").empty(), c.jreInstalled);
    EXPECT_THAT(NamesStartingWith(s.master(), "Brindlex-StandIn"), IsEmpty());
    EXPECT_THAT(NamesStartingWith(s.master(), "BrindlexTemp"), IsEmpty());

    if (!c.guInstalled) continue;  // nothing installed: the next start is a first install
    // What was installed is not taken for a whole installation.
    RunResult next = s.Run(s.MakeBundle(OfflineBundle(), "Intact.app"));
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(Launched(next));
    EXPECT_EQ(ReadFile(s.installed(kAppName, "3") + "/readme.txt"), "stand-in application\n");
  }
}

// A start after which no Java program runs, or whose in-process updater failed, ends with
// status 1; the updater never runs twice.
TEST_F(WrapperTest, AStartThatLaunchesNothingEndsWithStatusOne) {
  // The updater with a launch file that names a class it does not have.
  const std::string missingClass = box / "gu-missing-class";
  fs::copy(kFixtures + "/gu", missingClass, fs::copy_options::recursive);
  bundlekit::LaunchFile launch;
  launch.version = 6;
  launch.mainClass = "standin.Missing";
  launch.appName = "StandInUpdater";
  launch.classpath = {"classes"};
  launch.jreCompatibilityClass = std::string(fixture::kCompatClass);
  std::optional<bundlekit::Bytes> launchFile = bundlekit::BuildLaunchFile(launch);
  ASSERT_TRUE(launchFile);
  fs::remove(missingClass + "/BrindlexLaunch");
  ASSERT_TRUE(bundlekit::WriteFileAtomically(missingClass + "/BrindlexLaunch", *launchFile));

  struct Case {
    const char* what;
    std::function<void(bundlekit::InstallerBundle&)> change;
    bool installFirst;  // install (prepare-only), then a second start takes the RUN path
    std::function<void(const Sandbox&)> damage;
    const char* line;
    int runsOfTheUpdater;
  };
  const Case cases[] = {
      {"the updater's main throws in-process",
       [](bundlekit::InstallerBundle& b) {
         b.params.push_back({"standin_throw", "1"});
       },
       false, nullptr, "[Extractor] The Java program ended by an uncaught exception\n", 1},
      {"the updater's class is missing, in-process and in the child",
       [&](bundlekit::InstallerBundle& b) { b.updaterFolder = missingClass; }, false, nullptr,
       "[Extractor] The Java program ended with status 1\n", 0},
      {"the forced child cannot be started",
       [](bundlekit::InstallerBundle& b) {
         b.params.push_back({"force_spawn", "true"});
       },
       true,
       [](const Sandbox& s) {
         WriteFile(s.installed(kJreName, "17") + "/bin/StandInUpdater", "not a program");
         fs::permissions(s.installed(kJreName, "17") + "/bin/StandInUpdater",
                         fs::perms::owner_read | fs::perms::owner_write);
       },
       "Launch Error 13.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s;
    bundlekit::InstallerBundle b = OfflineBundle();
    c.change(b);
    const std::string bundle = s.MakeBundle(b);
    if (c.installFirst) {
      ASSERT_EQ(s.Run(bundle, {.args = {std::string(kPrepareOnly)}}).status, 0);
    }
    if (c.damage) c.damage(s);
    RunResult run = s.Run(bundle);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.line));
    EXPECT_EQ(Reported(run.output, "done").size(), static_cast<std::size_t>(c.runsOfTheUpdater))
        << run.output;
  }
}

TEST_F(WrapperTest, AnUnwritableLaunchPropertiesFileEndsWithStatus99) {
  const std::string bundle = box.MakeBundle(OfflineBundle());
  ASSERT_EQ(box.Run(bundle, {.args = {std::string(kPrepareOnly)}}).status, 0);
  // The updater's version folder read-only in a private mount namespace of the wrapper.
  const std::string folder = gu();
  RunResult run =
      box.Run(bundle, {.beforeExec = [folder] {
                return unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                             nullptr) == 0;
              }});
  if (run.status == 126) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(run.status, 99) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Unable to write Launch Properties file! Cannot run!\n"));
  EXPECT_FALSE(Launched(run));
}

// ---- Splash and URL requests --------------------------------------------------------------------

// The gated runs: offline installers whose runtime step waits at a gate of the test server (the
// version file request of the update URL), so that the test looks at the running wrapper at a
// known point: after the updater is extracted and the splash is up, before the launch.
using GatedRunTest = UpdateSiteTest;

TEST_F(GatedRunTest, TheSplashIsShownUnlessTheRunIsHidden) {
  test_servers::PrivateXServer x;
  ASSERT_TRUE(x.Start());
  SplashProbe probe;
  ASSERT_TRUE(probe.Open(x.display));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<bundlekit::Param> params;
    bool shown;
  };
  const Case cases[] = {
      {"normal run", {}, {}, true},
      {"silent parameter", {std::string(kSilentParameter)}, {}, false},
      {"show_no_ui", {}, {{"show_no_ui", "true"}}, false},
      {"prepare-only", {std::string(kPrepareOnly)}, {}, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string flag = "splash-" + std::to_string(number++);
    Sandbox s;
    bundlekit::InstallerBundle b = OfflineBundle();
    b.tail.updateUrl = GatedURL(flag);
    b.params.insert(b.params.end(), c.params.begin(), c.params.end());
    SplashSeen seen;
    bool reachedGate = false;
    RunResult run =
        s.Run(s.MakeBundle(b),
              {.args = c.args, .environment = {"DISPLAY=" + x.display}, .whileRunning = [&](pid_t) {
                 if (!AtGate(flag)) return false;
                 reachedGate = true;
                 // The splash is put up before the runtime step; give the main loop time to map it
                 // (up to 5 s when it must come, 0.4 s of looking when it must not).
                 for (int i = 0; i < (c.shown ? 100 : 40) && !seen.shown; ++i) {
                   seen = probe.Look();
                   if (!seen.shown)
                     std::this_thread::sleep_for(std::chrono::milliseconds(c.shown ? 50 : 10));
                 }
                 Open(flag);
                 return true;
               }});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(reachedGate) << run.output;
    EXPECT_EQ(seen.shown, c.shown);
    if (c.shown) {
      EXPECT_GE(seen.width, fixture::kSplashWidth);
      EXPECT_GE(seen.height, fixture::kSplashHeight);
      EXPECT_EQ(seen.colour.r, fixture::kSplashColour.r);
      EXPECT_EQ(seen.colour.g, fixture::kSplashColour.g);
      EXPECT_EQ(seen.colour.b, fixture::kSplashColour.b);
    }
    // Cleaned up before the launch: no splash is left once the run is over.
    EXPECT_FALSE(probe.Look().shown);
  }
}

TEST_F(GatedRunTest, AUrlOpenRequestOverTheSessionBusReachesTheUpdater) {
  test_servers::PrivateSessionBus bus;
  ASSERT_TRUE(bus.Start());
  const std::string flag = "url";
  bundlekit::InstallerBundle b = OfflineBundle();
  b.tail.updateUrl = GatedURL(flag);
  const std::string url = "standin://open/item?id=7&name=caf\xc3\xa9";
  const std::string reported = "standin://open/item?id=7&name=caf\\u00e9";
  bool delivered = false;
  RunResult run = box.Run(
      box.MakeBundle(b),
      {.environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address}, .whileRunning = [&](pid_t) {
         if (!AtGate(flag)) return false;
         // A real client, as a desktop sends it; the wrapper serves the bus from its main loop.
         for (int attempt = 0; attempt < 50 && !delivered; ++attempt) {
           RunResult call = Sandbox::RunTool(
               {"/usr/bin/gdbus", "call", "--session", "--dest", "com.example.StandIn",
                "--object-path", "/com/example/StandIn", "--method",
                "org.freedesktop.Application.Open", "['" + url + "']", "{}"},
               {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
           delivered = call.status == 0;
           if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         Open(flag);
         return true;
       }});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(delivered);
  std::vector<Property> props = ReportedProperties(run.output);
  ASSERT_FALSE(props.empty()) << run.output;
  EXPECT_EQ(props.back(), (Property{"bxdyna_url_req", reported}));
  EXPECT_THAT(run.output,
              HasSubstr("[Extractor] Setting URL request dynamic property to '" + url + "'\n"));
}

// ---- The installed application through its launcher -------------------------------------------

TEST_F(WrapperTest, TheInstalledApplicationStartsThroughItsLauncher) {
  if (kLauncher.empty()) GTEST_SKIP() << "this build has no launcher";
  bundlekit::InstallerBundle b = OfflineBundle();
  b.launcher.executable = kLauncher;
  b.params = {{"jre_name", "Mac64JRE"}};  // the launcher's runtime name without an override file
  ASSERT_EQ(box.Run(box.MakeBundle(b), {.args = {std::string(kPrepareOnly)}}).status, 0);
  const std::string launcher = app() + "/StandIn.app/Contents/MacOS/launcher";
  ASSERT_TRUE(IsExecutable(launcher));
  RunResult run = box.Run("", {.args = {"-Xmx64m", "-cp", app() + "/classes",
                                        std::string(fixture::kAppMainClass), "hello", "-v"},
                               .executable = launcher});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(Reported(run.output, "arg ", "[standin-app] "), ElementsAre("0=hello", "1=-v"));
  EXPECT_THAT(ReportedJavaHomes(run.output, "[standin-app] "),
              ElementsAre(Canonical(box.installed("Mac64JRE", "17"))));
}

}  // namespace
}  // namespace wrapper_test
