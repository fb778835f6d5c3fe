// The installed application on the Linux desktop, as a user meets it: installer bundles made
// with bundlekit around the built wrapper, run in a sandbox (its own XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_DATA_DIRS and HOME), then the desktop's own tools against what they left:
// desktop-file-validate, xdg-mime, xdg-open and gio open, gdbus through a private session bus
// that activates services from the sandbox, and Xvfb for the failure window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "platform/message_window.h"
#include "platform/png_image.h"
#include "tests/ui/test_servers.h"
#include "tests/wrapper/wrapper_harness.h"
#include "tools/one_file_installer.h"
#include "ui/failure_window.h"
// Xlib last: its macros clash with the names above.
#include "tests/ui/x11_text.h"

namespace wrapper_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kId[] = "com.example.StandIn";
constexpr char kScheme[] = "standin";
// What the desktop's own tools need on the search path (the sandbox's own path holds no sed).
const std::string kToolPath = "PATH=/usr/bin:/bin";

bool Have(const char* tool) { return fs::exists(std::string("/usr/bin/") + tool); }

#define SKIP_WITHOUT(tool) \
  if (!Have(tool)) GTEST_SKIP() << "no " tool " here"

// Every file below the folders with its content and mode.
std::map<std::string, std::string> Files(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> files;
  for (const std::string& root : roots) {
    std::error_code code;
    for (auto it = fs::recursive_directory_iterator(root, code); it != fs::end(it); ++it) {
      if (it->is_regular_file() || it->is_symlink()) {
        files[it->path()] = std::to_string(ModeOf(it->path())) + ":" + ReadFile(it->path());
      }
    }
  }
  return files;
}

// True while a process runs the executable.
bool Running(const std::string& executable) {
  std::error_code code;
  for (const auto& entry : fs::directory_iterator("/proc", code)) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) == executable) return true;
  }
  return false;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kWrapper.empty()) GTEST_SKIP() << "this build has no wrapper";
  }

  // The offline installer with everything a desktop shows: an icon, the URL scheme, a category
  // and a comment.
  bundlekit::InstallerBundle DesktopBundle() {
    bundlekit::InstallerBundle b = OfflineBundle();
    const std::string icon = box / "icon.png";
    if (!fs::exists(icon)) {
      RgbaImage image{64, 64, std::vector<uint8_t>(size_t{64} * 64 * 4, 0xC0)};
      EXPECT_TRUE(WritePngImage(icon, image));
    }
    b.desktop.iconFiles = {icon};
    b.desktop.urlSchemes = {kScheme};
    b.desktop.categories = {"Development"};
    b.desktop.comment = "The stand-in application";
    return b;
  }

  std::string kept() const { return box.master() + "/StandIn.app"; }
  std::string keptWrapper() const { return kept() + "/Contents/MacOS/wrapper"; }
  std::string entry() const { return box.data() + "/applications/" + kId + ".desktop"; }

  // Installs the bundle (prepare-only: nothing is launched); the installer bundle's path.
  std::string Install(const bundlekit::InstallerBundle& b) {
    std::string installer = box.MakeBundle(b);
    RunResult run = box.Run(installer, {.args = {std::string(kPrepareOnly)}});
    EXPECT_EQ(run.status, 0) << run.output;
    return installer;
  }

  // A tool of the desktop run in the sandbox's environment, with a display (xdg-open asks the
  // desktop's URL scheme handlers only when there is one).
  RunResult Tool(const std::string& tool, std::vector<std::string> args,
                 std::vector<std::string> environment = {}) {
    if (x_.display.empty()) {
      EXPECT_TRUE(x_.Start());
    }
    environment.push_back(kToolPath);
    environment.push_back("DISPLAY=" + x_.display);
    return box.Run("", {.args = std::move(args),
                        .environment = std::move(environment),
                        .executable = "/usr/bin/" + tool});
  }

  std::string QueryDefault() {
    RunResult query =
        Tool("xdg-mime", {"query", "default", std::string("x-scheme-handler/") + kScheme});
    std::string answer = query.output;
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  Sandbox box;
  test_servers::PrivateXServer x_;
};

// ---- The menu entry and links of the application's scheme ------------------------------------

TEST_F(DesktopTest, TheInstallPutsItOnTheDesktopAndItsLinksOpenItAfterTheInstallerIsGone) {
  SKIP_WITHOUT("xdg-open");
  const std::string installer = Install(DesktopBundle());
  ASSERT_TRUE(IsExecutable(keptWrapper()));
  if (Have("desktop-file-validate")) {
    RunResult validate = Tool("desktop-file-validate", {entry()});
    EXPECT_EQ(validate.status, 0) << validate.output << ReadFile(entry());
  }
  EXPECT_THAT(ReadFile(entry()), HasSubstr("\nExec=" + keptWrapper() + " %u\n"));
  EXPECT_EQ(QueryDefault(), std::string(kId) + ".desktop");
  RgbaImage icon;
  EXPECT_TRUE(ReadPngImage(box.data() + "/icons/hicolor/48x48/apps/" + kId + ".png", icon));
  EXPECT_EQ(icon.width, 48);
  EXPECT_EQ(ReadFile(box.data() + "/dbus-1/services/" + kId + ".service"),
            "[D-BUS Service]\nName=" + std::string(kId) + "\nExec=" + keptWrapper() + "\n");

  // The downloaded installer is deleted; the menu entry and the links go on working.
  fs::remove_all(installer);
  struct Client {
    const char* tool;
    std::vector<std::string> args;
  };
  const Client clients[] = {{"xdg-open", {}}, {"gio", {"open"}}};
  int n = 0;
  for (const Client& client : clients) {
    if (!Have(client.tool)) continue;
    SCOPED_TRACE(client.tool);
    const std::string url = std::string(kScheme) + "://open/item?id=" + std::to_string(n++);
    std::vector<std::string> args = client.args;
    args.push_back(url);
    RunResult run = Tool(client.tool, args);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(Launched(run)) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[Extractor] Running without extraction now\n"));
    EXPECT_EQ(ReportedProperties(run.output).back(), (Property{"bxdyna_url_req", url}));
    // The URL is the request, not an argument of the Java side.
    EXPECT_THAT(Reported(run.output, "arg "), Not(Contains(HasSubstr(url))));
  }
}

TEST_F(DesktopTest, WithTheApplicationRunningASecondStartHandsItsUrlOverAndEnds) {
  SKIP_WITHOUT("xdg-open");
  test_servers::PrivateSessionBus bus;
  ASSERT_TRUE(bus.Start());
  bundlekit::InstallerBundle b = DesktopBundle();
  const std::string release = box / "release";
  b.params.push_back({"standin_hold", release});
  Install(b);
  const std::string url = std::string(kScheme) + "://second?caf\xc3\xa9";
  const std::string busAddress = "DBUS_SESSION_BUS_ADDRESS=" + bus.address;
  RunResult second;
  RunResult first = box.Run(
      "", {.environment = {busAddress}, .executable = keptWrapper(), .whileRunning = [&](pid_t) {
             if (!fs::exists(release + ".ready")) return false;
             second = Tool("xdg-open", {url}, {busAddress});
             WriteFile(release, "");
             return true;
           }});
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("[Brindlex] [URL] Handed the request to open URL " + url +
                                       " to the running instance\n"));
  EXPECT_THAT(second.output, Not(HasSubstr("Extracting wrapper tail...")));
  EXPECT_FALSE(Launched(second));
  EXPECT_THAT(first.output,
              HasSubstr("[Brindlex] [URL] Request received to open URL " + url + "\n"));
}

TEST_F(DesktopTest, ABusCallWithNothingRunningStartsTheApplicationWithItsUrl) {
  SKIP_WITHOUT("gdbus");
  bundlekit::InstallerBundle b = DesktopBundle();
  const std::string release = box / "release";
  b.params.push_back({"standin_hold", release});
  Install(b);
  // The bus activates from the sandbox's data folders and gives its services its environment.
  std::map<std::string, std::optional<std::string>> saved;
  auto set = [&](const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name, value.c_str(), 1);
  };
  set("XDG_DATA_HOME", box.data());
  set("XDG_CONFIG_HOME", box / "config");
  set("XDG_DATA_DIRS", box / "share");
  test_servers::PrivateSessionBus bus;
  const bool started = bus.Start();
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(started);
  const std::string url = std::string(kScheme) + "://activated";
  RunResult call =
      Tool("gdbus",
           {"call", "--session", "--dest", kId, "--object-path", "/com/example/StandIn", "--method",
            "org.freedesktop.Application.Open", "['" + url + "']", "{}"},
           {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
  EXPECT_EQ(call.status, 0) << call.output;
  // The started wrapper runs the stand-in updater until released.
  for (int i = 0; i < 600 && !fs::exists(release + ".ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = NewestLog(box.master());
  WriteFile(release, "");
  EXPECT_TRUE(fs::exists(release + ".ready")) << log;
  EXPECT_THAT(log,
              HasSubstr("[Extractor] Setting URL request dynamic property to '" + url + "'\n"));
  EXPECT_THAT(log, HasSubstr("[Extractor] Running without extraction now\n"));
  // The process ends once released; the bus (and the sandbox) go after it.
  for (int i = 0; i < 100 && Running(keptWrapper()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(Running(keptWrapper()));
}

// ---- What is kept and registered when --------------------------------------------------------

TEST_F(DesktopTest, WhatIsKeptAndRegisteredOnWhichRun) {
  // A temporary install is run, not kept: nothing on the desktop.
  {
    Sandbox temporary;
    bundlekit::InstallerBundle b = DesktopBundle();
    b.tail.installType = "temporary";
    RunResult run = temporary.Run(temporary.MakeBundle(b));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Launched(run));
    EXPECT_FALSE(fs::exists(temporary.master() + "/StandIn.app"));
    EXPECT_FALSE(fs::exists(temporary.data() + "/applications"));
  }
  // A prepare-only install is kept and registered (see Install); a newer installer replaces the
  // kept bundle, an older one leaves it.
  bundlekit::InstallerBundle v5 = DesktopBundle();
  Install(v5);
  const std::string kept5 = ReadFile(keptWrapper());
  bundlekit::InstallerBundle v6 = DesktopBundle();
  v6.tail.guVersion = "6";
  const std::string installer6 = box.MakeBundle(v6, "StandIn.app");
  ASSERT_EQ(box.Run(installer6, {.args = {std::string(kPrepareOnly)}}).status, 0);
  const std::string kept6 = ReadFile(keptWrapper());
  EXPECT_NE(kept6, kept5);
  EXPECT_EQ(kept6, ReadFile(installer6 + "/Contents/MacOS/wrapper"));
  ASSERT_EQ(
      box.Run(box.MakeBundle(v5, "StandIn.app"), {.args = {std::string(kPrepareOnly)}}).status, 0);
  EXPECT_EQ(ReadFile(keptWrapper()), kept6);
  EXPECT_EQ(ModeOf(keptWrapper()), 0755u);
  EXPECT_EQ(ModeOf(kept() + "/Contents/Info.plist"), 0644u);
  EXPECT_EQ(ModeOf(kept()), 0755u);

  // A registration whose entry went missing is made again by the next start.
  fs::remove(entry());
  RunResult run = box.Run("", {.executable = keptWrapper()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(Launched(run));

  // A link to the kept wrapper starts it.
  fs::create_directories(box / "home/bin");
  fs::create_symlink(keptWrapper(), box / "home/bin/standin");
  RunResult linked = box.Run("", {.executable = box / "home/bin/standin"});
  EXPECT_EQ(linked.status, 0) << linked.output;
  EXPECT_TRUE(Launched(linked));
}

// ---- The one file to download -----------------------------------------------------------------

TEST_F(DesktopTest, TheOneFileInstallerInstallsStartsAndLeavesOnlyTheInstallation) {
  const std::string selfExtractor = TEST_SELFEXTRACT_EXE;
  if (selfExtractor.empty()) GTEST_SKIP() << "this build has no selfextract";
  const std::string installer = box.MakeBundle(DesktopBundle());
  fs::create_directories(box / "Downloads");
  const std::string oneFile = box / "Downloads/StandIn-3.run";
  std::string error;
  ASSERT_TRUE(bundlekit::WriteOneFileInstaller(installer, selfExtractor, oneFile, 0, &error))
      << error;
  fs::remove_all(installer);
  fs::create_directories(box / "tmp");
  RunResult run = box.Run(
      "", {.args = {"hello"}, .environment = {"TMPDIR=" + (box / "tmp")}, .executable = oneFile});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Launched(run));
  EXPECT_THAT(Reported(run.output, "arg "), Contains("2=hello"));
  // Installed, kept and registered from the extracted bundle, which is gone again.
  EXPECT_TRUE(IsExecutable(keptWrapper()));
  EXPECT_THAT(ReadFile(entry()), HasSubstr("\nExec=" + keptWrapper() + " %u\n"));
  EXPECT_TRUE(fs::is_empty(box / "tmp"));
  // A download cut short installs nothing and says so.
  const std::string whole = ReadFile(oneFile);
  WriteFile(oneFile, whole.substr(0, whole.size() / 2));
  fs::remove_all(box.master());
  RunResult cut = box.Run("", {.environment = {"TMPDIR=" + (box / "tmp")}, .executable = oneFile});
  EXPECT_EQ(cut.status, 1) << cut.output;
  EXPECT_THAT(cut.output, HasSubstr("download it again"));
  EXPECT_FALSE(fs::exists(box.master()));
  EXPECT_TRUE(fs::is_empty(box / "tmp"));
}

// ---- The failure window -----------------------------------------------------------------------

TEST_F(DesktopTest, AFailedStartShowsTheFailureWindowUnlessItIsSilent) {
  test_servers::PrivateXServer x;
  ASSERT_TRUE(x.Start());
  Display* display = XOpenDisplay(x.display.c_str());
  ASSERT_NE(display, nullptr);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  ASSERT_NE(font, nullptr);
  // Nothing installed, and the wrapper carries nothing to install: the start fails.
  const std::string installer = box.MakeBundle(LauncherOnlyBundle());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<bundlekit::Param> params;
    bool shown;
  } cases[] = {
      {"a start from the desktop", {}, {}, true},
      {"the silent parameter", {std::string(kSilentParameter)}, {}, false},
      {"show_no_ui", {}, {{"show_no_ui", "true"}}, false},
      {"prepare-only", {std::string(kPrepareOnly)}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bundlekit::InstallerBundle b = LauncherOnlyBundle();
    b.params.insert(b.params.end(), c.params.begin(), c.params.end());
    box.MakeBundle(b);
    bool seen = false;
    std::vector<int> rows;
    std::vector<std::string> expected;
    const auto start = std::chrono::steady_clock::now();
    RunResult run = box.Run(
        installer,
        {.args = c.args, .environment = {"DISPLAY=" + x.display}, .whileRunning = [&](pid_t) {
           std::optional<Window> window = x11_text::WaitForDrawnWindow(
               display, "_NET_WM_WINDOW_TYPE_DIALOG", std::chrono::milliseconds(100));
           if (!window) return false;
           seen = true;
           // The failure line and the log file's path, as the
           // window wraps them.
           const std::vector<std::string> logs = LogFiles(box.master());
           expected = {"StandIn could not be installed or started.",
                       "[Extractor] Unable to run (we are just a "
                       "launcher)"};
           for (const std::string& line :
                WrapLines({logs.empty() ? "" : logs.back()}, kMessageColumns)) {
             expected.push_back(line);
           }
           expected.push_back("Close");
           rows = x11_text::RowsOfWhenDrawn(display, font, *window, expected);
           x11_text::CloseWindow(display, *window);
           return true;
         }});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[Extractor] Unable to run (we are just a launcher)\n"));
    EXPECT_EQ(seen, c.shown) << run.output;
    if (c.shown) {
      ASSERT_EQ(rows.size(), expected.size());
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_GE(rows[i], 0) << expected[i];
    }
    // Closed (or never shown), the process ends at once, not after the window's time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFailureWindowTime);
  }
  XFreeFont(display, font);
  XCloseDisplay(display);
}

// ---- Removal ------------------------------------------------------------------------------------

class RemovalTest : public DesktopTest {
 protected:
  // What lies in the desktop's folders before the install: other applications' files, another
  // application's master folder, the user's scheme defaults.
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(box.data() + "/applications");
    WriteFile(box.data() + "/applications/other.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n");
    fs::create_directories(box.data() + "/Brindlex-Other/logs");
    WriteFile(box.data() + "/Brindlex-Other/logs/x.log", "other");
    WriteFile(box / "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/standin=other.desktop;\n"
              "text/plain=other.desktop\n");
    WriteFile(box / "share/keep.txt", "system");
  }

  std::vector<std::string> Roots() const {
    return {box.data(), box / "config", box / "share", box / "home"};
  }

  RunResult Remove(const std::string& wrapper, int killAfterLines = 0) {
    return box.Run("", {.args = {"BXREMOVE_INSTALLATION"},
                        .executable = wrapper,
                        .killAfterLines = killAfterLines});
  }
};

TEST_F(RemovalTest, TheRemovalLeavesNothingOfTheApplicationAndTouchesNothingElse) {
  const auto before = Files(Roots());
  const std::string installer = Install(DesktopBundle());
  ASSERT_TRUE(fs::exists(entry()));
  ASSERT_EQ(QueryDefault(), std::string(kId) + ".desktop");

  // The desktop entry's action runs the kept wrapper with the removal argument.
  EXPECT_THAT(ReadFile(entry()), HasSubstr("\nExec=" + keptWrapper() + " BXREMOVE_INSTALLATION\n"));
  RunResult removed = Remove(keptWrapper());
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_THAT(removed.output, HasSubstr("[Remove] Removed StandIn\n"));
  EXPECT_FALSE(fs::exists(box.master()));
  EXPECT_FALSE(fs::exists(box.master() + "-removing"));
  EXPECT_EQ(Files(Roots()), before);
  EXPECT_EQ(QueryDefault(), "other.desktop");

  // Nothing is installed now: a removal from the installer has nothing to do.
  RunResult again = Remove(installer + "/Contents/MacOS/wrapper");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("[Remove] StandIn is not installed"));
  EXPECT_EQ(Files(Roots()), before);
}

TEST_F(RemovalTest, ARemovalKilledAnywhereIsFinishedByTheNext) {
  const auto before = Files(Roots());
  const std::string installer = Install(DesktopBundle());
  // The installed state, kept aside to be put back before each cut-off removal.
  const std::string saved = box / "saved";
  fs::create_directories(saved);
  for (const std::string& root : Roots()) {
    fs::copy(root, saved + "/" + fs::path(root).filename().string(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  auto restore = [&] {
    for (const std::string& root : Roots()) {
      fs::remove_all(root);
      fs::copy(saved + "/" + fs::path(root).filename().string(), root,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  };
  const RunResult whole = Remove(keptWrapper());
  ASSERT_EQ(whole.status, 0) << whole.output;
  const int lines = static_cast<int>(std::count(whole.output.begin(), whole.output.end(), '\n'));
  int cut = 0;
  for (int kill = 1; kill < lines; ++kill) {
    SCOPED_TRACE("killed after line " + std::to_string(kill));
    restore();
    const RunResult killed = Remove(keptWrapper(), kill);
    if (killed.status != 0) ++cut;
    // The kept wrapper may be gone with the master folder: the installer's copy finishes.
    const RunResult next =
        Remove(fs::exists(keptWrapper()) ? keptWrapper() : installer + "/Contents/MacOS/wrapper");
    ASSERT_EQ(next.status, 0) << killed.output << "\n----\n" << next.output;
    EXPECT_FALSE(fs::exists(box.master()));
    EXPECT_FALSE(fs::exists(box.master() + "-removing"));
    EXPECT_EQ(Files(Roots()), before) << killed.output << "\n----\n" << next.output;
  }
  EXPECT_GT(cut, 0) << "no removal was really cut off";
}

}  // namespace
}  // namespace wrapper_test
