// `bxbundle bundle` and `bxbundle site` at the process boundary: every bad input ends with one
// error line, status 1 and nothing left beside the output; a bundle made from the demo's parts
// and the test runtime is installed and started by the built wrapper; an update site holds the
// version file and an archive that verifies with the installer's key; progress lines appear
// only where asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built programs as child processes and judges them by exit status, output and the files
// they leave. The fixture makes two key pairs once for the suite and gives each test its own
// scratch folder, with the data and config folders inside it. Tests mostly start from a complete
// argument list, change a few options and run bxbundle; where that succeeds, they pass the result
// to the wrapper, the one-file program or the verify and extract commands. Inputs stay outside the
// output folder, so a listing of that folder shows what the run left there.
const std::string kDemoDir = DEMO_DIR;  // the demo's inputs in the source tree

// Whole runs (the wrapper's include the Java side) get a generous limit.
ProcessRun RunProgram(const std::vector<std::string>& args) {
  return RunProcessToEnd(args, {}, std::chrono::seconds(180));
}

// Takes the arguments by value so that the program's path can be put in front without changing the
// caller's list.
ProcessRun Bxbundle(std::vector<std::string> args) {
  args.insert(args.begin(), BXBUNDLE_PATH);
  return RunProgram(args);
}

// X_OK also holds for a folder that may be entered, hence the test for a regular file first.
bool IsExecutable(const std::string& path) {
  return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Lists direct entries only, names with a leading dot included, so leftover scratch folders show
// up. Directory order is unspecified; sorting makes the result comparable with a fixed list. A
// missing folder throws.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BundleCommandTest : public ::testing::Test {
 protected:
  // Key generation is done once because the tests only read the keys. "key" signs the bundles and
  // sites; "other" is a valid pair that does not belong to them, for the mismatch cases.
  static void SetUpTestSuite() {
    keys_ = new TempDir("/tmp", "bundle-command-keys");
    for (const char* name : {"key", "other"}) {
      ProcessRun made =
          Bxbundle({"keygen", "--private", *keys_ / (std::string(name) + ".der"), "--public",
                    *keys_ / (std::string(name) + ".pub"), "--bits", "2048"});
      // A fatal assertion returns from this function, so the second pair is not attempted after a
      // failure.
      ASSERT_EQ(made.status, 0) << made.output;
    }
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    // With an empty folder name the paths below would start at the file system's root, so the test
    // stops before it creates anything.
    ASSERT_FALSE(temp_.path().empty());
    // A folder of its own for outputs: bad inputs and the installed data lie beside it and do not
    // disturb the listings of it.
    out_ = temp_ / "out";
    fs::create_directory(out_);
    // The wrapper installs below here and starts nothing on a desktop or session bus.
    setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    // The environment is that of the test process and is inherited by the programs it starts, so
    // it must be set before the first run of a test.
    setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Takes the file name with its ending: "key.der" is the private half, "key.pub" the public one.
  // It works only between suite set-up and tear-down, while keys_ points to a folder.
  static std::string Key(const char* name) { return *keys_ / name; }

  // A complete offline bundle of the demo application, runtime from the test runtime.
  std::vector<std::string> BundleArgs(const std::string& out) const {
    // After the command each option is followed by exactly one value. Tests rely on this when they
    // find an option and overwrite or erase the element after it.
    return {"bundle",
            "--out",
            out,
            "--app-name",
            "Demo",
            "--app-folder",
            kDemoDir + "/app",
            "--app-version",
            "3",
            "--main-class",
            "com.brindlex.demo.DemoApp",
            "--main-jar",
            "lib/demo-app.jar",
            "--gu",
            kDemoDir + "/gu",
            "--splash",
            kDemoDir + "/splash.png",
            "--key",
            Key("key.der"),
            "--public-key",
            Key("key.pub"),
            "--runtime",
            TEST_JAVA_RUNTIME,
            "--wrapper",
            WRAPPER_PATH,
            "--launcher",
            LAUNCHER_PATH,
            "--preset",
            "0"};
  }

  // The test framework builds a new fixture object for each test, so this folder is not shared
  // between tests, unlike the static keys_.
  TempDir temp_{"/tmp", "bundle-command-test"};
  std::string out_;
  static TempDir* keys_;
};
TempDir* BundleCommandTest::keys_ = nullptr;

// Each case spoils one input of an otherwise complete bundle command, so the expected message can
// only come from that input. The cases cover files that are missing or of the wrong type, values
// with a bad form and outputs that cannot be created.
TEST_F(BundleCommandTest, BadInputsEndWithOneLineStatusOneAndNothingLeftBehind) {
  fs::create_directories(temp_ / "no-java/lib");
  fs::create_directories(temp_ / "gu-without-launch/lib");
  // The text is the start of a GIF file, so the name says PNG and the content does not.
  WriteFile(temp_ / "not-a-png.png", "GIF89a");
  WriteFile(temp_ / "not-a-key.der", "not a key");
  WriteFile(temp_ / "taken.run", "someone's");
  // One spoiled input: replace[0] is the option, replace[1] its value, and message is a part of
  // the error line that must appear.
  struct Case {
    const char* what;
    std::vector<std::string> replace;  // option and value: replaced, or added when not there
    const char* message;
  } cases[] = {
      {"missing main class jar",
       {"--main-jar", "lib/missing.jar"},
       "the main class jar is missing"},
      {"main class not in its jar",
       {"--main-class", "com.brindlex.demo.Nope"},
       "the main class com.brindlex.demo.Nope is not in"},
      {"runtime home without bin/java",
       {"--runtime", temp_ / "no-java"},
       "the runtime home has no bin/java"},
      {"key that does not match",
       {"--public-key", Key("other.pub")},
       "the signing key does not match the public key"},
      {"not a private key", {"--key", temp_ / "not-a-key.der"}, "not-a-key.der"},
      {"updater folder without launch file",
       {"--gu", temp_ / "gu-without-launch"},
       "has no launch file BrindlexLaunch"},
      {"splash that is no PNG", {"--splash", temp_ / "not-a-png.png"}, "is not a PNG file"},
      {"app name with a dash", {"--app-name", "My-App"}, "without '-' or '/'"},
      {"version that is no number", {"--app-version", "1.2"}, "must be a whole number"},
      {"jlink of a module that does not exist", {"--jlink", "no.such.module"}, "jlink failed"},
      {"wrapper missing", {"--wrapper", temp_ / "no-wrapper"}, "the wrapper executable is missing"},
      {"app named as the updater", {"--app-name", "Brindlex"}, "the updater's own name"},
      {"class path leaving the application folder",
       {"--class-path", "lib/demo-app.jar:../x.jar"},
       "a class path entry is named relative to the application folder"},
      {"empty class path entry", {"--class-path", "lib/demo-app.jar:"}, "not ''"},
      {"JVM option without its dash", {"--java-option", "Xmx64m"}, "a JVM option begins with '-'"},
      {"class path as a parameter",
       {"--param", "app_classpath=lib/other.jar"},
       "app_classpath is written from --class-path"},
      {"icon that is no PNG", {"--icon", temp_ / "not-a-png.png"}, "not-a-png.png"},
      {"URL scheme of the browser", {"--url-scheme", "https"}, "https"},
      {"URL scheme that is no scheme name", {"--url-scheme", "my app"}, "my app"},
      {"menu category nobody registered", {"--categories", "Development;Toys"}, "Toys"},
      {"comment of two lines", {"--comment", "one\ntwo"}, "comment"},
      {"one file that exists", {"--one-file", temp_ / "taken.run"}, "exists already"},
      {"one file in a missing folder",
       {"--one-file", temp_ / "no-such-folder/App.run"},
       "the output's folder does not exist"},
      {"self-extracting program missing",
       {"--self-extractor", temp_ / "no-selfextract"},
       "the self-extracting program is missing"},
  };
  // All cases use the same output path. That works because each one must leave the folder empty; a
  // leftover would also show up in the cases after it.
  for (const Case& c : cases) {
    std::vector<std::string> args = BundleArgs(out_ + "/App.app");
    // This case needs a one-file output as well, since the bundle arguments ask for none. It is
    // added before the search below because inserting into the vector can invalidate an iterator.
    if (c.replace[0] == "--self-extractor")
      args.insert(args.end(), {"--one-file", out_ + "/App.run"});
    auto at = std::find(args.begin(), args.end(), c.replace[0]);
    // The arguments have no --jlink. Renaming --runtime lets the common code below overwrite its
    // value, so the command does not name two sources for the runtime.
    if (c.replace[0] == "--jlink") {
      // In place of --runtime.
      at = std::find(args.begin(), args.end(), "--runtime");
      *at = "--jlink";
    }
    // "--app-name" is found, and the "Demo" after it becomes "My-App"; "--icon" is not among the
    // arguments, so option and value are appended.
    if (at == args.end()) {
      args.insert(args.end(), c.replace.begin(), c.replace.end());
    } else {
      *(at + 1) = c.replace[1];
    }
    ProcessRun run = Bxbundle(args);
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message)) << c.what;
    // The output must hold a single line feed, so a second message or a usage text after the error
    // fails the case.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1)
        << c.what << ": " << run.output;
    EXPECT_THAT(run.output, ::testing::StartsWith("bxbundle bundle: ")) << c.what;
    // Checked after every case, so the message names the input whose failure left something
    // behind.
    EXPECT_TRUE(Names(out_).empty()) << c.what << " left " << ::testing::PrintToString(Names(out_));
  }
  // The case with an existing one-file output must have refused it without writing to it.
  EXPECT_EQ(ReadFile(temp_ / "taken.run"), "someone's");
}

// Refusal is shown for both ways an output path can be unusable: its name is taken, or the folder
// it should go into is missing.
TEST_F(BundleCommandTest, AnExistingOutputIsRefusedAndKept) {
  fs::create_directory(out_ + "/App.app");
  // A file inside the existing folder shows whether the refused run replaced or emptied it, which
  // the folder's name alone would not.
  WriteFile(out_ + "/App.app/mine", "mine");
  ProcessRun run = Bxbundle(BundleArgs(out_ + "/App.app"));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("the output exists already"));
  EXPECT_EQ(Names(out_), std::vector<std::string>{"App.app"});
  EXPECT_EQ(ReadFile(out_ + "/App.app/mine"), "mine");
  run = Bxbundle(BundleArgs(temp_ / "no-such-folder/App.app"));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("the output's folder does not exist"));
}

// Each stage is recognized by the scratch folder that appears beside the output; the run is then
// ended by a signal and the output folder must be empty again.
TEST_F(BundleCommandTest, AnInterruptedRunLeavesNothingBehind) {
  // While jlink runs (only the inputs' scratch folder exists), and while the archives are
  // written (the output's scratch folder exists too).
  for (std::string stage : {".App.app.inputs-", ".App.app.partial-"}) {
    // The runtime is switched to jlink with the single module java.base, which gives the first
    // stage a step that lasts long enough to be interrupted.
    std::vector<std::string> args = BundleArgs(out_ + "/App.app");
    *std::find(args.begin(), args.end(), "--runtime") = "--jlink";
    *(std::find(args.begin(), args.end(), "--jlink") + 1) = "java.base";
    // SpawnProcess is called directly instead of through Bxbundle, because the test needs the
    // process id while the program is still running.
    args.insert(args.begin(), BXBUNDLE_PATH);
    pid_t pid = 0;
    ASSERT_EQ(SpawnProcess(args, &pid), 0);
    // The scratch folder's name is matched by its beginning only, as the characters after the dash
    // are not known here.
    auto reached = [&] {
      for (const std::string& name : Names(out_)) {
        if (name.starts_with(stage)) return true;
      }
      return false;
    };
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds, and stops early once the folder
    // is there.
    for (int i = 0; i < 3000 && !reached(); ++i) usleep(10000);
    EXPECT_TRUE(reached()) << stage;
    // Another 100 ms lets the stage get under way, so that the signal arrives during its work and
    // not right at its start.
    usleep(100000);
    kill(pid, SIGTERM);
    int raw = WaitProcess(pid);
    // The process must have died of SIGTERM itself. An ordinary exit after cleaning up would fail
    // here, because the caller could not tell that the run was interrupted.
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << stage << ": " << raw;
    // The second stage uses the same output path, so this also guards the start of the next round.
    EXPECT_TRUE(Names(out_).empty()) << stage << ": " << ::testing::PrintToString(Names(out_));
  }
}

// The whole road: the builder's bundle, installed by the built wrapper, whose updater starts
// the application through the launcher in the installed application folder.
TEST_F(BundleCommandTest, TheBuiltWrapperInstallsAndStartsTheBundle) {
  const std::string app = out_ + "/Demo.app";
  std::vector<std::string> args = BundleArgs(app);
  // The runtime version is set to 5 so that it can be told apart from the application's 3 and the
  // updater's 1 in the names below.
  args.insert(args.end(),
              {"--tail-file", "--jre-version", "5", "--param", "greeting=hello", "--progress"});
  ProcessRun made = Bxbundle(args);
  ASSERT_EQ(made.status, 0) << made.output;
  // Asked for, the progress lines come even into a file: one finished line per archive.
  EXPECT_THAT(made.output, HasSubstr("bxbundle: jre.p2.l2  "));
  EXPECT_THAT(made.output, HasSubstr("bxbundle: app-2.p2.l2  "));
  // The summary shows where each version came from: 5 and 3 were given as options, while the
  // updater's 1 is what a bundle has without --gu-version.
  EXPECT_THAT(made.output, HasSubstr("bxbundle bundle: wrote offline installer " + app +
                                     ": updater 1, runtime Mac64JRE 5, app Demo 3"));
  EXPECT_TRUE(fs::is_regular_file(app + "/Contents/Resources/Tail"));
  EXPECT_THAT(ReadFile(app + "/Contents/Info.plist"),
              HasSubstr("<string>com.brindlex.app.Demo</string>"));
  // The scratch folders have leading dots and would be listed here, so this also shows that a
  // successful run removed them.
  EXPECT_EQ(Names(out_), std::vector<std::string>{"Demo.app"});

  ProcessRun first = RunProgram({app + "/Contents/MacOS/wrapper", "one", "two"});
  ASSERT_EQ(first.status, 0) << first.output;
  // The wrapper installs below XDG_DATA_HOME, which the fixture pointed into this test's own
  // folder.
  const std::string master = temp_ / "data/Brindlex-Demo";
  const std::string appFolder = master + "/Brindlex-Demo-3-complete";
  // The parameter greeting=hello reaches the updater with the prefix bxdyna_ before its name; the
  // class path beside it was made from --main-jar, as no --class-path was given.
  EXPECT_THAT(first.output, HasSubstr("[demo updater]   bxdyna_greeting = hello"));
  EXPECT_THAT(first.output, HasSubstr("[demo updater]   bxdyna_app_classpath = lib/demo-app.jar"));
  // The process path lies in the installed folder and not in the bundle, so the application runs
  // from its installed copy.
  EXPECT_THAT(first.output, HasSubstr("[demo app] process:      " + appFolder +
                                      "/Demo.app/Contents/MacOS/launcher"));
  EXPECT_THAT(first.output, HasSubstr("[demo app] arguments:    [one, two]"));
  // The application's splash image, which the flow makes readable for all, came along.
  EXPECT_EQ(ReadFile(appFolder + "/Brindlex-Demo-splash.png"), ReadFile(kDemoDir + "/splash.png"));
  // The Java home must be the runtime unpacked from the bundle, under version 5, and not a Java
  // that the machine happens to have.
  EXPECT_THAT(first.output,
              HasSubstr("[demo app] java.home:    " + master + "/Brindlex-Mac64JRE-5-complete"));
  // The second start finds everything installed and must skip the unpacking. Its argument differs
  // from the first run's, so arguments kept from then would be noticed.
  ProcessRun second = RunProgram({app + "/Contents/MacOS/wrapper", "three"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("Running without extraction now"));
  EXPECT_THAT(second.output, HasSubstr("[demo app] arguments:    [three]"));
}

// What the desktop shows of the application goes into the bundle as a macOS bundle declares it,
// and the one file to download carries the same bundle: started, it installs and runs it.
TEST_F(BundleCommandTest, DesktopDeclarationsAndTheOneFileToDownload) {
  const std::string app = out_ + "/Demo.app";
  const std::string oneFile = out_ + "/Demo.run";
  std::vector<std::string> args = BundleArgs(app);
  // Two URL schemes show that the option may be repeated, the final semicolon tests an empty last
  // category, and the ampersand tests escaping in the property list.
  args.insert(args.end(), {"--icon", kDemoDir + "/icon.png", "--url-scheme", "demo-x",
                           "--url-scheme", "demo-y", "--categories", "Development;Utility;",
                           "--comment", "Shows & tells", "--one-file", oneFile});
  ProcessRun made = Bxbundle(args);
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_THAT(made.output, HasSubstr("; one file " + oneFile + ", "));
  EXPECT_EQ(Names(out_), (std::vector<std::string>{"Demo.app", "Demo.run"}));
  const std::string plist = ReadFile(app + "/Contents/Info.plist");
  for (const char* expected :
       {"<key>CFBundleURLSchemes</key>", "<string>demo-x</string>", "<string>demo-y</string>",
        "<key>BXDesktopCategories</key>", "<string>Development</string>",
        "<string>Utility</string>", "<string>Shows &amp; tells</string>"}) {
    EXPECT_THAT(plist, HasSubstr(expected));
  }
  // The semicolon after "Utility" must not produce an empty category.
  EXPECT_THAT(plist, Not(HasSubstr("<string></string>")));
  // The icon is compared byte for byte, so it has to be copied as it is and not encoded anew.
  EXPECT_EQ(ReadFile(app + "/Contents/Resources/AppIcon.iconset/icon_256x256.png"),
            ReadFile(kDemoDir + "/icon.png"));
  ASSERT_TRUE(IsExecutable(oneFile));

  // Nothing was installed in this test's data folder before, so this run has to unpack and install
  // before the application can print its arguments.
  ProcessRun run = RunProgram({oneFile, "from-one-file"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[demo app] arguments:    [from-one-file]"));
  EXPECT_TRUE(fs::exists(temp_ / "data/applications/com.brindlex.app.Demo.desktop"));
  // The config folder is the test's own too, so the scheme's registration does not touch the
  // settings of the user who runs the tests.
  EXPECT_THAT(ReadFile(temp_ / "config/mimeapps.list"),
              HasSubstr("x-scheme-handler/demo-x=com.brindlex.app.Demo.desktop;"));
}

// Without --gu the bundle carries the built-in updater, which starts the application with the
// class path and JVM options given to bxbundle, and the installer's arguments.
TEST_F(BundleCommandTest, TheBuiltInUpdaterStartsTheApplicationWithItsClassPathAndJvmOptions) {
  const std::string app = out_ + "/Demo.app";
  std::vector<std::string> args = BundleArgs(app);
  // The range runs from --gu to two elements further, which removes the option together with its
  // folder. Both ends are computed before the erase changes the vector.
  args.erase(std::find(args.begin(), args.end(), "--gu"),
             std::find(args.begin(), args.end(), "--gu") + 2);
  args.insert(args.end(), {"--class-path", "lib/demo-app.jar", "--java-option",
                           "-Dbrindlex.demo.version=7", "--java-option", "-Xmx64m"});
  ProcessRun made = Bxbundle(args);
  ASSERT_EQ(made.status, 0) << made.output;
  ProcessRun first = RunProgram({app + "/Contents/MacOS/wrapper", "one"});
  ASSERT_EQ(first.status, 0) << first.output;
  // Without --gu-version the updater's folder carries version 1.
  const std::string updater = temp_ / "data/Brindlex-Demo/Brindlex-Brindlex-1-complete";
  EXPECT_THAT(first.output, HasSubstr("[demo app] started by:   " + updater + "/bxupdate"));
  // The demo prints the 7 set by -Dbrindlex.demo.version=7, so the option passed from bxbundle
  // through the updater to the Java process.
  EXPECT_THAT(first.output, HasSubstr("[demo app] version:      7"));
  EXPECT_THAT(first.output, HasSubstr("[demo app] arguments:    [one]"));
  // The heap limit cannot be seen in the demo's own lines, so it is looked for in the updater's
  // log.
  EXPECT_THAT(first.output, HasSubstr("[Updater]   -Xmx64m"));
  // The installed updater folder: its native tool, and the LZMA tool every updater carries.
  EXPECT_TRUE(IsExecutable(updater + "/bxupdate"));
  EXPECT_TRUE(IsExecutable(updater + "/lzma64"));
}

// `cmake --install` lays out bxbundle with the parts that bundles take by default; the installed
// bxbundle finds them, and says in one line where it looked when the updater is not there.
TEST_F(BundleCommandTest, AnInstalledBxbundleFindsItsUpdaterWrapperAndLauncher) {
  // Installing below the scratch folder keeps the test apart from a copy installed on the machine.
  const std::string prefix = temp_ / "prefix";
  ProcessRun installed = RunProgram({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(installed.status, 0) << installed.output;
  // The list is written out because it must lack --gu, --wrapper and --launcher: the installed
  // program has to find these parts itself. It also has no --runtime, which makes the result an
  // online installer.
  std::vector<std::string> args = {prefix + "/bin/bxbundle",
                                   "bundle",
                                   "--out",
                                   out_ + "/Demo.app",
                                   "--app-name",
                                   "Demo",
                                   "--app-folder",
                                   kDemoDir + "/app",
                                   "--app-version",
                                   "1",
                                   "--main-class",
                                   "com.brindlex.demo.DemoApp",
                                   "--main-jar",
                                   "lib/demo-app.jar",
                                   "--splash",
                                   kDemoDir + "/splash.png",
                                   "--key",
                                   Key("key.der"),
                                   "--preset",
                                   "0"};
  ProcessRun made = RunProgram(args);
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_THAT(made.output,
              HasSubstr("online installer " + out_ + "/Demo.app: updater 1, app Demo 1"));
  // Removing the updater after a successful run makes it the only part that is missing in the next
  // one.
  fs::remove_all(prefix + "/lib/brindlex/updater");
  // Index 3 is the value of --out, after the program, the command and the option. A new name is
  // needed because Demo.app exists now and would be refused for that reason.
  args[3] = out_ + "/Other.app";
  ProcessRun missing = RunProgram(args);
  EXPECT_EQ(missing.status, 1);
  // The whole output is compared, not a part, so both searched places and the absence of further
  // lines are checked at once.
  EXPECT_EQ(missing.output, "bxbundle bundle: no built-in updater (looked for " + prefix +
                                "/updater/gu or " + prefix +
                                "/lib/brindlex/updater): give --gu DIR\n");
  EXPECT_EQ(Names(out_), std::vector<std::string>{"Demo.app"});
}

// The programs' output is captured and does not go to a terminal, which is the situation where
// progress lines must stay away by default.
TEST_F(BundleCommandTest, ProgressStaysOutOfARedirectedOutputUnlessAsked) {
  for (const char* option : {"", "--quiet"}) {
    // The names are App.app for the first round and AppQ.app for the second, since the first
    // bundle is still there and an existing output is refused.
    std::vector<std::string> args = BundleArgs(out_ + "/App" + (*option ? "Q" : "") + ".app");
    args.push_back("--progress");
    // The empty option drops --progress again, so that round runs with neither. The other round
    // passes --progress and --quiet together, and --quiet must win.
    if (*option == 0)
      args.pop_back();
    else
      args.push_back(option);
    ProcessRun run = Bxbundle(args);
    ASSERT_EQ(run.status, 0) << run.output;
    // Only the summary line.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << option << run.output;
    // An archive name followed by two spaces is the mark of a progress line; the summary does not
    // contain it.
    EXPECT_THAT(run.output, Not(HasSubstr("p2.l2  "))) << option;
  }
}

// Publishes a runtime, verifies its archive with the right and the wrong key, tries three refused
// commands and finally publishes the same version again.
TEST_F(BundleCommandTest, SiteHoldsTheVersionFileAndAnArchiveThatVerifies) {
  const std::string site = out_ + "/site";
  ProcessRun made = Bxbundle({"site", "--out", site, "--key", Key("key.der"), "--runtime",
                              TEST_JAVA_RUNTIME, "--preset", "0"});
  ASSERT_EQ(made.status, 0) << made.output;
  // No --jre-version was given, so the 17 in these names is the version bxbundle settled on for
  // the test runtime.
  EXPECT_EQ(Names(site), (std::vector<std::string>{"Brindlex-Mac64JRE-17-archive.p2.l2",
                                                   "Brindlex-Mac64JRE-version.txt"}));
  EXPECT_EQ(ReadFile(site + "/Brindlex-Mac64JRE-version.txt"), "17\n");
  ProcessRun good = Bxbundle({"verify", "--in", site + "/Brindlex-Mac64JRE-17-archive.p2.l2",
                              "--public-key", Key("key.pub"), "--quiet"});
  EXPECT_EQ(good.status, 0) << good.output;
  // The same archive with the other pair's public key must fail; otherwise the success above would
  // say nothing about the signature.
  ProcessRun other = Bxbundle({"verify", "--in", site + "/Brindlex-Mac64JRE-17-archive.p2.l2",
                               "--public-key", Key("other.pub"), "--quiet"});
  EXPECT_EQ(other.status, 1) << other.output;

  // A command that must be refused. Each has its own output folder, s1 to s3, so a folder created
  // too early can be traced to its case.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"site", "--out", out_ + "/s1", "--key", Key("key.der")}, "nothing to publish"},
      {{"site", "--out", out_ + "/s2", "--key", Key("key.der"), "--runtime", TEST_JAVA_RUNTIME,
        "--jre-version", "17b"},
       "must be a whole number"},
      {{"site", "--out", out_ + "/s3", "--key", Key("key.der"), "--runtime", TEST_JAVA_RUNTIME,
        "--jre-name", "a-b"},
       "without '-' or '/'"},
  };
  for (const Case& c : cases) {
    ProcessRun run = Bxbundle(c.args);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.message));
  }
  // None of s1, s2 and s3 may exist: the arguments have to be judged before the site's folder is
  // made.
  EXPECT_EQ(Names(out_), std::vector<std::string>{"site"});

  // Publishing into the site again keeps what it holds: the runtime of that version stays.
  const std::string archive = ReadFile(site + "/Brindlex-Mac64JRE-17-archive.p2.l2");
  ProcessRun again = Bxbundle({"site", "--out", site, "--key", Key("key.der"), "--runtime",
                               TEST_JAVA_RUNTIME, "--jre-version", "17", "--preset", "0"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("(kept)"));
  // Equal bytes back up the "(kept)" in the output: the archive was not replaced by a newly built
  // one.
  EXPECT_EQ(ReadFile(site + "/Brindlex-Mac64JRE-17-archive.p2.l2"), archive);
  EXPECT_EQ(Names(site), (std::vector<std::string>{"Brindlex-Mac64JRE-17-archive.p2.l2",
                                                   "Brindlex-Mac64JRE-version.txt"}));
}

// An update site takes the bundle's inputs: the application (its files, launch file and launcher
// bundle, signed) and the updater, a later version beside what is there; an older version and
// the inputs a bundle refuses are refused with one line and change nothing.
TEST_F(BundleCommandTest, SitePublishesApplicationAndUpdaterVersionsFromTheBundlesInputs) {
  const std::string site = out_ + "/site";
  // Publishes one application version. The version goes into a JVM option too, so the launch file
  // inside an archive tells which run made it.
  auto publish = [&](const std::string& version, std::vector<std::string> extra) {
    std::vector<std::string> args = {"site",
                                     "--out",
                                     site,
                                     "--app-name",
                                     "Demo",
                                     "--app-folder",
                                     kDemoDir + "/app",
                                     "--app-version",
                                     version,
                                     "--main-class",
                                     "com.brindlex.demo.DemoApp",
                                     "--main-jar",
                                     "lib/demo-app.jar",
                                     "--java-option",
                                     "-Dbrindlex.demo.version=" + version,
                                     "--splash",
                                     kDemoDir + "/splash.png",
                                     "--key",
                                     Key("key.der"),
                                     "--public-key",
                                     Key("key.pub"),
                                     "--preset",
                                     "0"};
    // The extra options come last. A single-valued option such as --main-jar then appears twice,
    // and the refused cases count on the later value, while --java-option may be repeated.
    args.insert(args.end(), extra.begin(), extra.end());
    return Bxbundle(args);
  };
  ProcessRun first = publish("3", {"--gu", kDemoDir + "/gu"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("wrote update site " + site + ": Demo 3, updater 1, "));
  // Kept to show after the second run that publishing version 4 left the archive of version 3
  // unchanged.
  const std::string three = ReadFile(site + "/Brindlex-Demo-3-archive.p2.l2");
  ProcessRun second = publish("4", {"--gu-version", "2"});  // the built-in updater
  ASSERT_EQ(second.status, 0) << second.output;
  // The earlier archives stay beside the new ones, while each component has a single version file
  // that the newer run rewrites. The order is that of the sorted listing.
  const std::vector<std::string> published = {
      "Brindlex-Brindlex-1-archive.p2.l2", "Brindlex-Brindlex-2-archive.p2.l2",
      "Brindlex-Brindlex-version.txt",     "Brindlex-Demo-3-archive.p2.l2",
      "Brindlex-Demo-4-archive.p2.l2",     "Brindlex-Demo-version.txt"};
  EXPECT_EQ(Names(site), published);
  EXPECT_EQ(ReadFile(site + "/Brindlex-Demo-version.txt"), "4\n");
  EXPECT_EQ(ReadFile(site + "/Brindlex-Brindlex-version.txt"), "2\n");
  EXPECT_EQ(ReadFile(site + "/Brindlex-Demo-3-archive.p2.l2"), three);

  // A publication that must be refused. Version 3 is older than the 4 on offer; the other cases
  // use 5, which would be accepted, so their failure is due to the extra options.
  struct Case {
    std::string version;
    std::vector<std::string> extra;
    const char* message;
  } refused[] = {
      {"3", {}, "the site offers version 4 of Demo already"},
      {"5", {"--main-jar", "lib/missing.jar"}, "the main class jar is missing"},
      {"5", {"--public-key", Key("other.pub")}, "the signing key does not match the public key"},
      {"5", {"--java-option", "Xmx1g"}, "a JVM option begins with '-'"},
      {"5", {"--install-type", "everyone"}, "--install-type must be perm_user"},
      // The built-in updater has no splash image of its own.
      {"5", {"--gu-version", "3", "--splash", ""}, "no splash image: give --splash PNG"},
  };
  for (const Case& c : refused) {
    ProcessRun run = publish(c.version, c.extra);
    EXPECT_EQ(run.status, 1) << c.message << ": " << run.output;
    EXPECT_THAT(run.output, ::testing::StartsWith("bxbundle site: ")) << c.message;
    EXPECT_THAT(run.output, HasSubstr(c.message));
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    // The same list after each refusal means that no archive for version 5 or updater 3 was added.
    EXPECT_EQ(Names(site), published) << c.message;
  }

  // What an installed copy downloads: verified with the installers' key, the application with
  // its launch file and launcher bundle, the updater with its native tool.
  ProcessRun app = Bxbundle({"extract", "--in", site + "/Brindlex-Demo-4-archive.p2.l2", "--to",
                             out_ + "/app-4", "--public-key", Key("key.pub"), "--quiet"});
  // extract is given the public key as well, so its success covers the signature along with the
  // contents.
  ASSERT_EQ(app.status, 0) << app.output;
  EXPECT_TRUE(fs::is_regular_file(out_ + "/app-4/lib/demo-app.jar"));
  // The 4 shows that the launch file was made for this version and not carried over from the first
  // publication.
  EXPECT_THAT(ReadFile(out_ + "/app-4/BrindlexLaunch"), HasSubstr("-Dbrindlex.demo.version=4"));
  EXPECT_TRUE(IsExecutable(out_ + "/app-4/Demo.app/Contents/MacOS/launcher"));
  ProcessRun updater =
      Bxbundle({"extract", "--in", site + "/Brindlex-Brindlex-2-archive.p2.l2", "--to",
                out_ + "/updater-2", "--public-key", Key("key.pub"), "--quiet"});
  ASSERT_EQ(updater.status, 0) << updater.output;
  EXPECT_TRUE(IsExecutable(out_ + "/updater-2/bxupdate"));
  // The run for version 4 did give --splash, so the built-in updater has an image here, unlike in
  // the refused case with an empty one.
  EXPECT_TRUE(fs::is_regular_file(out_ + "/updater-2/nativesplash.png"));
}

// Both commands accept largely the same inputs, so one list of options is looked for in the help
// of each.
TEST_F(BundleCommandTest, HelpNamesEveryInput) {
  for (const char* command : {"bundle", "site"}) {
    ProcessRun run = Bxbundle({command, "--help"});
    EXPECT_EQ(run.status, 0);
    // The space after "--gu" matters: without it "--gu-version" would satisfy the search even if
    // --gu were missing from the help.
    for (const char* option : {"--out", "--key", "--jlink", "--runtime", "--quiet", "--progress",
                               "--app-folder", "--class-path", "--java-option", "--gu ",
                               "--gu-version", "--install-type", "--launcher"}) {
      EXPECT_THAT(run.output, HasSubstr(option)) << command;
    }
  }
  // Where an installed bxbundle finds the built-in updater.
  EXPECT_THAT(Bxbundle({"bundle", "--help"}).output, HasSubstr("PREFIX/lib/brindlex/updater"));
}

}  // namespace
