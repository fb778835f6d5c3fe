// The updater at the process boundary: an offline installer of version 1 (the built updater, the
// test runtime, a small application that says which version runs) installed by the built
// wrapper, an update site written with bundlekit and served by the loopback test server, and
// starts of the installed wrapper as a user makes them. The update check runs detached beside
// the application; the tests wait for its log file to say it is done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "tests/http/test_server.h"
#include "tests/wrapper/wrapper_harness.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace wrapper_test;

constexpr std::string_view kApp = "UpdTest";
constexpr std::string_view kAppClass = "updtest.App";
// The bundle declares this URL scheme: the wrapper takes such an argument as the URL request.
constexpr std::string_view kScheme = "updtest";
// The launcher looks for this runtime name when the master folder holds no override.
constexpr std::string_view kRuntimeName = "Mac64JRE";

// A loopback port that accepts connections (the kernel completes them) and never answers.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~BlackHole() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on.
int ClosedPort() {
  BlackHole taken;
  return taken.port();  // closed again when `taken` goes
}

class UpdaterProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (kWrapper.empty() || kLauncher.empty()) GTEST_SKIP() << "no wrapper built";
    fs::create_directories(box_ / "www/site");
    server_ = std::make_unique<TestHTTPServer>(
        box_ / "www", std::vector<std::string>{"--request-log", requests()});
    ASSERT_TRUE(server_->running());
    siteURL_ = server_->url("/files/site/");
    // The updater folder as `bxbundle bundle` completes it: the built one with a splash image
    // and an LZMA tool (which the built-in updater never runs).
    const std::string updater = box_ / "updater";
    fs::copy(TEST_UPDATER_FOLDER, updater, fs::copy_options::recursive);
    fs::copy_file(kFixtures + "/gu/nativesplash.png", updater + "/nativesplash.png");
    WriteFile(updater + "/lzma64", "#!/bin/sh\nexec xz \"$@\"\n");
  }

  std::string requests() const { return box_ / "requests.log"; }
  std::string master() const { return box_.data() + "/Brindlex-" + std::string(kApp); }
  std::string appFolder(int version) const {
    return master() + "/Brindlex-" + std::string(kApp) + "-" + std::to_string(version) +
           "-complete";
  }
  std::string updaterFolder(int version) const {
    return master() + "/Brindlex-Brindlex-" + std::to_string(version) + "-complete";
  }

  // The application's folder of a version: its classes, version.txt and its launch file.
  std::string AppSource(int version, std::string_view mainClass = kAppClass) {
    std::string folder = box_ / ("app-" + std::to_string(version) + "-" + std::string(mainClass));
    if (fs::exists(folder)) return folder;
    fs::create_directories(folder);
    fs::copy(TEST_APP_CLASSES, folder + "/classes", fs::copy_options::recursive);
    WriteFile(folder + "/version.txt", std::to_string(version) + "\n");
    bundlekit::LaunchFile launch;
    launch.mainClass = std::string(mainClass);
    launch.appName = std::string(kApp);
    launch.classpath = {"classes"};
    std::optional<bundlekit::Bytes> bytes = bundlekit::BuildLaunchFile(launch);
    EXPECT_TRUE(bytes && bundlekit::WriteFileAtomically(folder + "/BrindlexLaunch", *bytes));
    return folder;
  }

  bundlekit::InstallerBundle Description(int appVersion, int updaterVersion,
                                         std::string_view mainClass = kAppClass) {
    bundlekit::InstallerBundle bundle;
    bundle.wrapperExecutable = kWrapper;
    bundle.tail.appName = std::string(kApp);
    bundle.tail.appVersion = std::to_string(appVersion);
    bundle.tail.jreVersion = "17";
    bundle.tail.guVersion = std::to_string(updaterVersion);
    bundle.tail.minSplashMs = "0";
    bundle.tail.canOverrideSplash = "0";
    bundle.tail.installType = "perm_user";
    bundle.tail.updateUrl = updateURL_.empty() ? siteURL_ : updateURL_;
    bundle.params = {{"jre_name", std::string(kRuntimeName)}};
    bundle.desktop.urlSchemes = {std::string(kScheme)};
    bundle.privateKeyDer = FixtureBytes("private.der");
    bundle.updaterFolder = box_ / "updater";
    bundle.runtimeArchive = kFixtures + "/runtime.p2.l2";
    bundle.applicationFolder = AppSource(appVersion, mainClass);
    bundle.launcher.executable = kLauncher;
    bundle.preset = 0;
    return bundle;
  }

  // Installs the offline installer of these versions with its first start.
  void Install(int appVersion = 1, int updaterVersion = 1) {
    bundle_ = box_.MakeBundle(Description(appVersion, updaterVersion));
    ASSERT_FALSE(bundle_.empty());
    RunResult first = Start();
    ASSERT_EQ(first.status, 0) << first.output;
    ASSERT_THAT(first.output, HasSubstr("[updtest] version=" + std::to_string(appVersion)));
    WaitForChecks(1);
  }

  // Publishes versions on the site (0 for none), signed with the key given.
  void Publish(int appVersion, int updaterVersion, std::string_view key = "private.der",
               std::string_view mainClass = kAppClass) {
    bundlekit::InstallerBundle versions = Description(appVersion, updaterVersion, mainClass);
    if (appVersion == 0) versions.applicationFolder.clear();
    if (updaterVersion == 0) versions.updaterFolder.clear();
    versions.privateKeyDer = FixtureBytes(std::string(key));
    std::string error;
    ASSERT_TRUE(bundlekit::AddComponentsToSite(versions, box_ / "www/site", nullptr, &error))
        << error;
  }

  RunResult Start(std::vector<std::string> args = {}) {
    return box_.Run(bundle_, RunOptions{.args = std::move(args), .timeoutSeconds = 120});
  }

  // The updater's log files, oldest first.
  std::vector<std::string> UpdaterLogs() const {
    std::vector<std::string> logs;
    for (const std::string& name : NamesStartingWith(master() + "/logs", "Updater-")) {
      logs.push_back(ReadFile(master() + "/logs/" + name));
    }
    return logs;
  }
  int FinishedChecks() const {
    int done = 0;
    for (const std::string& log : UpdaterLogs()) {
      done += log.find("[Updater] Update check done") != std::string::npos ? 1 : 0;
    }
    return done;
  }
  // Waits until `count` update checks have ended since the sandbox was made; their logs joined.
  std::string WaitForChecks(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (FinishedChecks() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(FinishedChecks(), count) << "the update check did not end";
    std::string all;
    for (const std::string& log : UpdaterLogs()) all += log;
    return all;
  }
  int ArchiveRequests() const {
    std::string log = ReadFile(requests());
    int count = 0;
    for (std::size_t at = 0; (at = log.find("-archive.p2.l2", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }

  Sandbox box_;
  std::unique_ptr<TestHTTPServer> server_;
  std::string siteURL_;
  std::string updateURL_;  // the bundle's update URL when not the site's
  std::string bundle_;
};

// Version 2 of the application and of the updater, published after version 1 was installed,
// is installed beside the running version 1 and used from the next start on; a check that
// finds nothing newer downloads nothing.
TEST_F(UpdaterProcessTest, UpdatesTheApplicationAndItselfForTheNextStart) {
  Install();
  Publish(2, 2);
  RunResult second = Start({"second"});
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("[updtest] version=1"));
  EXPECT_THAT(second.output, HasSubstr("[updtest] arg 0=second"));
  const std::string log = WaitForChecks(2);
  EXPECT_THAT(log, HasSubstr("UpdTest: installed version 2"));
  EXPECT_THAT(log, HasSubstr("Brindlex: installed version 2"));
  EXPECT_TRUE(fs::exists(appFolder(2) + "/UpdTest.app/Contents/MacOS/launcher"));
  EXPECT_TRUE(IsExecutable(updaterFolder(2) + "/bxupdate"));

  RunResult third = Start({"third"});
  EXPECT_EQ(third.status, 0) << third.output;
  EXPECT_THAT(third.output, HasSubstr("[updtest] version=2"));
  EXPECT_THAT(third.output, HasSubstr("Launching 'Brindlex-Brindlex-2-complete'"));
  const int archives = ArchiveRequests();
  EXPECT_EQ(archives, 2);
  const std::string after = WaitForChecks(3);
  EXPECT_EQ(ArchiveRequests(), archives) << "nothing newer: nothing downloaded";
  EXPECT_THAT(after, HasSubstr("UpdTest: nothing newer to install"));
  // No start leaves a launch properties file behind, nor a temporary folder.
  EXPECT_THAT(NamesStartingWith(updaterFolder(2), "BXLaunchProperties-"), ::testing::IsEmpty());
  EXPECT_THAT(NamesStartingWith(master(), "BrindlexTemp-"), ::testing::IsEmpty());
}

// With the site down (nothing listens) or black-holed (a port that accepts and never answers)
// the installed version starts at once: the start has ended while the check still waits.
TEST_F(UpdaterProcessTest, SiteDownOrBlackHoledStartsTheInstalledVersionAtOnce) {
  BlackHole hole;
  ASSERT_GT(hole.port(), 0);
  struct Case {
    const char* name;
    std::string url;
    bool checkOutlivesStart;
  } cases[] = {
      {"down", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", false},
      {"black-holed", "http://127.0.0.1:" + std::to_string(hole.port()) + "/", true},
  };
  Install();
  int checks = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The installed updater's start reads the URL from the wrapper: a new bundle of the same
    // versions with another URL runs what is installed.
    updateURL_ = c.url;
    bundle_ = box_.MakeBundle(Description(1, 1), std::string("StandIn-") + c.name + ".app");
    RunResult run = Start();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[updtest] version=1"));
    if (c.checkOutlivesStart) {
      EXPECT_LT(FinishedChecks(), checks + 1);
    }
    const std::string log = WaitForChecks(++checks);
    EXPECT_THAT(log, HasSubstr("the version file could not be downloaded"));
  }
}

// What the site offers but must not be installed: an archive signed with another key, a
// truncated archive, a version older than the installed one. The installed version starts, the
// reason is logged and no version folder appears.
struct Refused {
  const char* name;
  int installed;  // the application version installed first
  std::function<void(UpdaterProcessTest&)> publish;
  const char* reason;
};

class RefusedUpdateTest : public UpdaterProcessTest,
                          public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedUpdateTest, LeavesTheInstalledVersion) {
  const Refused& c = GetParam();
  Install(c.installed, 1);
  c.publish(*this);
  RunResult run = Start();
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string installed = "[updtest] version=" + std::to_string(c.installed);
  EXPECT_THAT(run.output, HasSubstr(installed));
  const std::string log = WaitForChecks(2);
  EXPECT_THAT(log, HasSubstr(c.reason));
  EXPECT_EQ(
      NamesStartingWith(master(), "Brindlex-UpdTest-"),
      std::vector<std::string>{"Brindlex-UpdTest-" + std::to_string(c.installed) + "-complete"});
  EXPECT_THAT(NamesStartingWith(master(), "BrindlexTemp-"), ::testing::IsEmpty());
  EXPECT_THAT(Start().output, HasSubstr(installed));
  WaitForChecks(3);
}

INSTANTIATE_TEST_SUITE_P(
    Site, RefusedUpdateTest,
    ::testing::Values(Refused{"AnotherKey", 1,
                              [](UpdaterProcessTest& t) { t.Publish(2, 0, "other-private.der"); },
                              "did not arrive whole and verified"},
                      Refused{"Truncated", 1,
                              [](UpdaterProcessTest& t) {
                                t.Publish(2, 0);
                                const std::string archive =
                                    t.box_ / "www/site/Brindlex-UpdTest-2-archive.p2.l2";
                                fs::resize_file(archive, fs::file_size(archive) / 2);
                              },
                              "did not arrive whole and verified"},
                      Refused{"Older", 2, [](UpdaterProcessTest& t) { t.Publish(1, 0); },
                              "nothing newer to install"}),
    [](const auto& info) { return std::string(info.param.name); });

// A version that never reaches its main method (its launch file names a class that is not
// there) is left for the older whole version in the same start, is recorded, and is not tried
// again while the older one exists. The URL request of a start reaches the application that
// runs, the first pick or the fallback, and never as an argument.
TEST_F(UpdaterProcessTest, FallsBackFromAVersionThatCannotStart) {
  Install();
  Publish(2, 0, "private.der", "updtest.Missing");
  const std::string url = std::string(kScheme) + "://open/item?id=1&b=caf\xc3\xa9";
  RunResult second = Start({url});
  ASSERT_THAT(second.output, HasSubstr("[updtest] version=1"));
  EXPECT_THAT(second.output, HasSubstr("[updtest] url=" + url + "\n"));
  EXPECT_THAT(second.output, Not(HasSubstr("[updtest] arg 0=")));
  WaitForChecks(2);
  ASSERT_TRUE(fs::exists(appFolder(2)));

  RunResult third = Start({url, "after"});
  EXPECT_EQ(third.status, 0) << third.output;
  EXPECT_THAT(third.output, HasSubstr("UpdTest version 2 did not start"));
  EXPECT_THAT(third.output, HasSubstr("[updtest] version=1"));
  EXPECT_THAT(third.output, HasSubstr("[updtest] url=" + url + "\n"));
  EXPECT_THAT(third.output, HasSubstr("[updtest] arg 0=after\n"));
  EXPECT_EQ(ReadFile(master() + "/BXApps/FailedStarts-UpdTest"), "2\n");
  WaitForChecks(3);

  RunResult fourth = Start();
  EXPECT_THAT(fourth.output, HasSubstr("[updtest] version=1"));
  EXPECT_THAT(fourth.output, Not(HasSubstr("Starting UpdTest version 2")));
  WaitForChecks(4);
  EXPECT_EQ(ArchiveRequests(), 1) << "the site still offers 2: it is not downloaded again";
}

// A version folder that lost a file its record lists is not started: the older whole version
// runs, and the upkeep takes the broken folder away (the next check installs it again).
TEST_F(UpdaterProcessTest, AVersionThatLostAFileIsPassedOver) {
  Install();
  Publish(2, 0);
  ASSERT_THAT(Start().output, HasSubstr("[updtest] version=1"));
  WaitForChecks(2);
  ASSERT_TRUE(fs::remove(appFolder(2) + "/classes/updtest/App.class"));

  RunResult next = Start();
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_THAT(next.output, HasSubstr("Brindlex-UpdTest-2-complete is not whole: not started"));
  EXPECT_THAT(next.output, HasSubstr("[updtest] version=1"));
  EXPECT_THAT(WaitForChecks(3), HasSubstr("Removing " + appFolder(2)));
  EXPECT_FALSE(fs::exists(appFolder(2)));
}

// The upkeep keeps the newest two whole version folders of each component (and the running
// ones) and the newest log files of each kind.
TEST_F(UpdaterProcessTest, UpkeepKeepsTheNewestTwoVersionsAndBoundedLogs) {
  updateURL_ = std::string(kNoUpdateSite);
  Install();
  for (int version : {2, 3, 4}) {
    fs::copy(appFolder(1), appFolder(version), fs::copy_options::recursive);
    fs::copy(updaterFolder(1), updaterFolder(version), fs::copy_options::recursive);
  }
  fs::create_directories(appFolder(9));  // not whole (no launcher): goes, and is never counted
  for (int i = 0; i < 25; ++i) {
    WriteFile(master() + "/logs/Updater-2000-01-01-00-00-" + (i < 10 ? "0" : "") +
                  std::to_string(i) + "-000.log",
              "old\n");
  }
  ProcessRun run =
      RunProcessToEnd({updaterFolder(1) + "/bxupdate", "update", "--master", master(), "--app-name",
                       std::string(kApp), "--jre-name", std::string(kRuntimeName), "--running-app",
                       "1", "--running-updater", "1"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(NamesStartingWith(master(), "Brindlex-UpdTest-"),
            (std::vector<std::string>{"Brindlex-UpdTest-1-complete", "Brindlex-UpdTest-3-complete",
                                      "Brindlex-UpdTest-4-complete"}));
  EXPECT_EQ(
      NamesStartingWith(master(), "Brindlex-Brindlex-"),
      (std::vector<std::string>{"Brindlex-Brindlex-1-complete", "Brindlex-Brindlex-3-complete",
                                "Brindlex-Brindlex-4-complete"}));
  EXPECT_EQ(NamesStartingWith(master(), "Brindlex-Mac64JRE-").size(), 2u) << "one runtime, kept";
  EXPECT_EQ(NamesStartingWith(master() + "/logs", "Updater-").size(), 20u);
  EXPECT_EQ(NamesStartingWith(master() + "/logs", "Wrapper-").size(), 1u);

  // Not running anything older: exactly the newest two stay.
  run = RunProcessToEnd({updaterFolder(4) + "/bxupdate", "update", "--master", master(),
                         "--app-name", std::string(kApp)});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(
      NamesStartingWith(master(), "Brindlex-UpdTest-"),
      (std::vector<std::string>{"Brindlex-UpdTest-3-complete", "Brindlex-UpdTest-4-complete"}));
  RunResult start = Start();
  EXPECT_THAT(start.output, HasSubstr("[updtest] version=1"));  // version.txt of the copies
  EXPECT_THAT(start.output, HasSubstr("Starting UpdTest version 4"));
}

// A master folder this user may not write (an installation for all users, started by another
// user; here read-only in a private mount namespace) is updated by its administrator: the check
// asks the site nothing, though it offers a newer version.
TEST_F(UpdaterProcessTest, AMasterFolderThatCannotBeWrittenAsksTheSiteNothing) {
  Install();
  Publish(2, 0);
  const std::string before = ReadFile(requests());
  const std::string script =
      "mount --make-rprivate / && mount --bind \"$1\" \"$1\" && "
      "mount -o remount,bind,ro \"$1\" \"$1\" || exit 126; shift; exec \"$@\"";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare";
  ProcessRun run = RunProcessToEnd({"/usr/bin/unshare", "-m", "sh", "-c", script, "sh", master(),
                                    updaterFolder(1) + "/bxupdate", "update", "--master", master(),
                                    "--app-name", std::string(kApp), "--update-url", siteURL_,
                                    "--public-key", bundlekit::ToHex(FixtureBytes("public.der"))});
  if (run.status == 126) GTEST_SKIP() << "no private mount namespace here: " << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("is not writable by this user: no update check"));
  EXPECT_EQ(ReadFile(requests()), before) << "nothing asked of the site";
  EXPECT_FALSE(fs::exists(appFolder(2)));
}

// The update check killed with SIGKILL at points spread over it (version files, download,
// verification, install, upkeep): the next start always runs a whole version, old or new.
TEST_F(UpdaterProcessTest, KilledAnywhereInAnUpdateTheNextStartRunsAWholeVersion) {
  Install();
  Publish(2, 2);
  const std::string key = bundlekit::ToHex(FixtureBytes("public.der"));
  const std::vector<std::string> update = {updaterFolder(1) + "/bxupdate",
                                           "update",
                                           "--master",
                                           master(),
                                           "--app-name",
                                           std::string(kApp),
                                           "--update-url",
                                           siteURL_,
                                           "--public-key",
                                           key,
                                           "--jre-name",
                                           std::string(kRuntimeName),
                                           "--running-app",
                                           "1",
                                           "--running-updater",
                                           "1"};
  // How many lines a whole check writes, to spread the kills over them.
  const std::string pristine = box_ / "pristine";
  // The runtime's bundle is links into its folder: copied as links, as an install lays them.
  const auto asLaid = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(master(), pristine, asLaid);
  ProcessRun whole = RunProcessToEnd(update);
  ASSERT_EQ(whole.status, 0) << whole.output;
  const auto lines = std::count(whole.output.begin(), whole.output.end(), '\n');
  ASSERT_GT(lines, 10);
  int killed = 0, newer = 0;
  for (long point = 1; point < lines; point += std::max(1L, lines / 16)) {
    SCOPED_TRACE("killed after line " + std::to_string(point));
    fs::remove_all(master());
    fs::copy(pristine, master(), asLaid);
    ProcessRun cut =
        RunProcessToEnd(update, {}, std::chrono::seconds(60), [&](const std::string& output) {
          return std::count(output.begin(), output.end(), '\n') < point;
        });
    killed += cut.killed ? 1 : 0;
    const int checks = FinishedChecks() + 1;
    RunResult next = Start();
    EXPECT_EQ(next.status, 0) << next.output;
    const bool ranNew = next.output.find("[updtest] version=2") != std::string::npos;
    EXPECT_TRUE(ranNew || next.output.find("[updtest] version=1") != std::string::npos)
        << next.output;
    newer += ranNew ? 1 : 0;
    WaitForChecks(checks);  // that start's own check, before the folder is laid anew
  }
  EXPECT_GT(killed, 8);
  EXPECT_GT(newer, 0);
}

}  // namespace
