// The wrapper's developer test options, run as processes of the test wrapper (built with a key
// pair of its own and an extract destination under the build folder): the extract test on good,
// tampered, cut and over-long archives and without its input, the two download tests against the
// loopback test server, a download option without its URL, and the splash test on a private
// Xvfb, whose screen at one progress value is compared with the renderer's pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/png_image.h"
#include "support/test_util.h"
#include "support/text.h"
#include "tests/http/test_server.h"
#include "tests/ui/test_servers.h"
#include "tools/bundle_writer.h"
#include "ui/splash_view.h"
// Last: Xlib's macros would clash with the names above.
#include "tests/ui/x11_screen.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kWrapper = TEST_WRAPPER_PATH;
const std::string kDestination = TEST_EXTRACT_DESTINATION;

// Sets an environment variable for the object's lifetime (the test process has one thread).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class TestOptions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  ProcessRun RunWrapper(std::vector<std::string> arguments,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60),
                        const std::function<bool(const std::string&)>& onOutput = {}) {
    arguments.insert(arguments.begin(), kWrapper);
    return RunProcessToEnd(arguments, dir.path(), timeout, onOutput);
  }
  TempDir dir{"/tmp", "test-options"};
  // Hermetic: no session bus of the machine's and no home folder are reached.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus"};
  ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
};

std::vector<bundlekit::ArchiveEntry> Entries() {
  return {bundlekit::FolderEntry("docs"),
          bundlekit::FileEntry("docs/hello.txt", "hello from the test archive\n"),
          bundlekit::FileEntry("data.bin", TestBytes(300000, 7))};
}

std::string AsText(const bundlekit::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct ExtractCase {
  const char* what;
  std::optional<std::string> input;  // test.p2.l2; none: no such file
  int status;
  std::vector<std::string> lines;  // in the output, in this order
  bool extracted;                  // the archive's files are in the destination afterwards
};

// The names directly in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(folder, code)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TestOptions, ExtractTestVerifiesWithTheBuildKeyAndStopsAtTheEndOfItsInput) {
  // One test for all cases: they share the destination folder of the build.
  std::string error;
  const std::optional<bundlekit::Bytes> key = bundlekit::ReadWholeFile(TEST_PRIVATE_KEY, &error);
  ASSERT_TRUE(key) << error;
  const std::string publicHex = [] {
    std::string text = ReadFile(TEST_PUBLIC_KEY);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  ASSERT_EQ(publicHex.size(), 1100u);
  const std::optional<bundlekit::Bytes> good = bundlekit::BuildCompressedArchive(
      Entries(), *key, bundlekit::Compression::kXz, bundlekit::kDefaultPreset, &error);
  ASSERT_TRUE(good) << error;
  // The signed stream with one content byte changed after signing, then compressed.
  std::optional<bundlekit::Bytes> stream = bundlekit::BuildArchive(Entries(), *key, &error);
  ASSERT_TRUE(stream) << error;
  std::string streamText = AsText(*stream);
  const std::size_t at = streamText.find("hello from");
  ASSERT_NE(at, std::string::npos);
  streamText[at] = 'j';
  const std::optional<bundlekit::Bytes> tampered = bundlekit::Compress(
      AsBytes(streamText), bundlekit::Compression::kXz, bundlekit::kDefaultPreset, &error);
  ASSERT_TRUE(tampered) << error;

  const std::string keyLines = "[Extractor] Processed public key of length 550\n";
  const std::string hexLine = "[Extractor] Hex: " + publicHex + "\n";
  const std::string failure =
      "[Unarchiver] ERROR - unable to verify signature of hash of archive.\n";
  const ExtractCase cases[] = {
      {"good",
       AsText(*good),
       0,
       {keyLines, hexLine, "[Unarchiver] Archive signature verified.\n"},
       true},
      {"tampered", AsText(*tampered), 1, {keyLines, failure}, false},
      // Far shorter than the byte count: copying stops at the end of the file; the cut stream
      // then lacks its signature block, which a loaded key refuses.
      {"cut in half", AsText(*good).substr(0, good->size() / 2), 1, {keyLines, failure}, false},
      // Bytes behind the archive: the chain ends at the signature block and takes no more.
      {"trailing bytes",
       AsText(*good) + TestBytes(3'000'000, 9),
       0,
       {"[Unarchiver] Archive signature verified.\n"},
       true},
      {"no input", std::nullopt, 0, {keyLines, hexLine, "Could not open test.p2.l2\n"}, false},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kDestination);
    fs::create_directories(kDestination);
    WriteFile(kDestination + "/stale.txt", "from before");
    fs::remove(dir / "test.p2.l2");
    if (c.input) WriteFile(dir / "test.p2.l2", *c.input);

    const ProcessRun run = RunWrapper({"--kestrovane-extracttest", "x"});
    EXPECT_EQ(run.status, c.status) << run.output;
    std::size_t from = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = run.output.find(line, from);
      EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << run.output;
      if (found != std::string::npos) from = found + line.size();
    }
    EXPECT_EQ(fs::exists(kDestination + "/docs/hello.txt"), c.extracted);
    if (c.extracted) {
      EXPECT_EQ(ReadFile(kDestination + "/docs/hello.txt"), "hello from the test archive\n");
      EXPECT_EQ(ReadFile(kDestination + "/data.bin"), TestBytes(300000, 7));
    }
    // A failed check removes what the extraction made, and only that.
    EXPECT_EQ(ReadFile(kDestination + "/stale.txt"), "from before");
    if (!c.extracted) {
      EXPECT_THAT(NamesIn(kDestination), ElementsAreArray({"stale.txt"}));
    }
    // The entry ran the test and nothing else.
    EXPECT_THAT(run.output, Not(HasSubstr("Extracting wrapper tail...")));
  }
  fs::remove_all(kDestination);
}

class DownloadTestOptions : public TestOptions {
 protected:
  static void SetUpTestSuite() {
    served = new TempDir("/tmp", "test-options-served");
    // The second download test extracts into /tmp: one folder of a name of its own, removed
    // at the end.
    extractedFolder = fs::path(served->path()).filename().string() + "-extracted";
    WriteFile(*served / "payload.bin", TestBytes(250000, 3));
    const std::vector<bundlekit::ArchiveEntry> entries = {
        bundlekit::FolderEntry(extractedFolder),
        bundlekit::FileEntry(extractedFolder + "/inside.txt", "downloaded and extracted\n")};
    const std::optional<bundlekit::Bytes> archive = bundlekit::BuildCompressedArchive(entries);
    ASSERT_TRUE(archive);
    WriteFile(*served / "archive.p2.l2", AsText(*archive));
    server = new TestHTTPServer(served->path());
  }
  static void TearDownTestSuite() {
    delete server;
    std::error_code ignored;
    fs::remove_all("/tmp/" + extractedFolder, ignored);
    delete served;
  }
  static inline TempDir* served = nullptr;
  static inline TestHTTPServer* server = nullptr;
  static inline std::string extractedFolder;
};

TEST_F(DownloadTestOptions, DownloadTestSavesTheFileAndEndsWith0EvenWhenItFails) {
  ASSERT_TRUE(server->running());
  ProcessRun run = RunWrapper({"--kestrovane-downloadtest", server->url("/files/payload.bin")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile(dir / "deleteme.tmp"), TestBytes(250000, 3));
  EXPECT_THAT(run.output, Not(HasSubstr("Extracting wrapper tail...")));

  // The connection drops every time: the failure is only logged, the file keeps what came.
  run = RunWrapper({"--kestrovane-downloadtest",
                    server->url("/files/payload.bin?drop=1000&noranges=1"), "more"});
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string saved = ReadFile(dir / "deleteme.tmp");
  EXPECT_GE(saved.size(), 1000u);
  EXPECT_LT(saved.size(), 250000u);
  EXPECT_EQ(saved, TestBytes(250000, 3).substr(0, saved.size()));
}

TEST_F(DownloadTestOptions, SecondDownloadTestExtractsIntoTmpAndSaysHowItWent) {
  ASSERT_TRUE(server->running());
  const std::string url = server->url("/files/archive.p2.l2");
  ProcessRun run = RunWrapper({"--kestrovane-downloadtest2", url});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[DEBUG] Downloading " + url + "\n"));
  EXPECT_THAT(run.output, HasSubstr("[DEBUG] Download worked!\n"));
  EXPECT_EQ(ReadFile("/tmp/" + extractedFolder + "/inside.txt"), "downloaded and extracted\n");

  run = RunWrapper({"--kestrovane-downloadtest2", url + "?drop=10&noranges=1"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[DEBUG] Download FALED!\n"));
}

// An archive whose file entry names a folder that exists in /tmp: the extraction stops, and its
// clean-up removes what it made there and nothing else. The wrapper runs in a mount namespace
// of its own whose /tmp is a folder of the test's.
TEST_F(DownloadTestOptions, SecondDownloadTestRemovesOnlyWhatItExtracted) {
  ASSERT_TRUE(server->running());
  const std::vector<bundlekit::ArchiveEntry> entries = {
      bundlekit::FolderEntry("made"), bundlekit::FileEntry("made/new.txt", "new"),
      bundlekit::FileEntry("existing", "a file where a folder is")};
  const std::optional<bundlekit::Bytes> archive = bundlekit::BuildCompressedArchive(entries);
  ASSERT_TRUE(archive);
  WriteFile(*served / "into-a-folder.p2.l2", AsText(*archive));
  const std::string tmp = dir / "tmp";
  fs::create_directories(tmp + "/existing");
  WriteFile(tmp + "/existing/keep.txt", "kept");
  WriteFile(tmp + "/other.txt", "other");
  const std::string url = server->url("/files/into-a-folder.p2.l2");
  const ChildResult outcome = RunInChildWithResult([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
      return 126;
    }
    const ProcessRun run = RunProcessToEnd({kWrapper, "--kestrovane-downloadtest2", url}, "/");
    std::printf("%s", run.output.c_str());
    return run.status;
  });
  if (outcome.exitStatus == 126) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(outcome.exitStatus, 1) << outcome.output;
  EXPECT_THAT(outcome.output,
              HasSubstr("Unable to extract archive file. Unable to open file for writing.\n"));
  EXPECT_THAT(NamesIn(tmp), ElementsAreArray({"existing", "other.txt"}));
  EXPECT_THAT(NamesIn(tmp + "/existing"), ElementsAreArray({"keep.txt"}));
}

TEST_F(DownloadTestOptions, DownloadOptionWithoutAURLStartsANormalRun) {
  // A bundle folder of its own, without params or tail: the normal run ends at the params.
  const std::string wrapper = dir / "App.app/Contents/MacOS/wrapper";
  fs::create_directories(fs::path(wrapper).parent_path());
  fs::copy_file(kWrapper, wrapper);
  const ProcessRun run = RunProcessToEnd({wrapper, "--kestrovane-downloadtest"}, dir.path());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("main(1)=--kestrovane-downloadtest\n"));
  EXPECT_THAT(run.output, HasSubstr("Extracting wrapper tail...\n"));
  EXPECT_FALSE(fs::exists(dir / "deleteme.tmp"));
}

TEST_F(TestOptions, SplashTestShowsTheProgressSequenceAndEndsWith1EvenWhenPrepareOnly) {
  constexpr int kWidth = 800, kHeight = 600;
  test_servers::PrivateXServer xserver;
  ASSERT_TRUE(xserver.Start(kWidth, kHeight)) << "Xvfb did not start";
  ScopedEnv display{"DISPLAY", xserver.display};
  Display* connection = XOpenDisplay(xserver.display.c_str());
  ASSERT_NE(connection, nullptr);

  RgbaImage logo{90, 50, {}};
  for (int y = 0; y < logo.height; ++y) {
    for (int x = 0; x < logo.width; ++x) {
      logo.rgba.insert(logo.rgba.end(), {uint8_t(x * 2), uint8_t(y * 5), 200, 255});
    }
  }
  ASSERT_TRUE(WritePngImage(dir / "kv_logo.png", logo));
  SplashTiles tiles = BuildSplashTiles();
  SplashDrawState draw{&logo, logo.width, logo.height, 0, 50, 0, 10, &tiles};

  // The screen is compared with the expected picture from progress 50 on, for up to 0.9 s of
  // each step's second, until one matches: a loaded machine may draw a step late, never wrongly.
  bool compared = false, same = false;
  int comparedProgress = -1;
  std::string firstDifference, screenshotPath;
  const auto onOutput = [&](const std::string& output) {
    if (same) return true;
    int progress = -1;
    for (int step = 90; step >= 50 && progress < 0; step -= 10) {
      if (output.find("[TestSplash] SetProgress " + std::to_string(step) + "\n") !=
          std::string::npos) {
        progress = step;
      }
    }
    if (progress <= comparedProgress) return true;
    compared = true;
    comparedProgress = progress;
    draw.progress = progress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    RgbCanvas shot;
    while (!same && std::chrono::steady_clock::now() < deadline) {
      std::optional<Window> window = x11_screen::FindSplashWindow(connection);
      if (window) {
        const x11_screen::Rect area = x11_screen::Geometry(connection, *window);
        const RgbCanvas expected = RenderSplash(draw, area.width, area.height);
        shot = x11_screen::Screenshot(connection, kWidth, kHeight);
        same = area.width == logo.width && area.height == logo.height + kSplashBarHeight &&
               x11_screen::Differences(shot, area, expected, 0, area.height, &firstDifference) == 0;
      }
      if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    x11_screen::SaveScreenshot(shot, "test-splash-screenshot.png", &screenshotPath);
    return true;
  };
  const ProcessRun run = RunWrapper({"-TESTSPLASH", "x", "BXPREPARE_FOR_LAUNCH_ONLY"},
                                    std::chrono::seconds(40), onOutput);
  XCloseDisplay(connection);

  EXPECT_EQ(run.status, 1) << run.output;
  std::vector<std::string> expected = {
      "[TestSplash] Initialising splash", "[TestSplash] Configure splash to use kv_logo.png",
      "[TestSplash] Show", "[TestSplash] SetProgress -1", "[TestSplash] Sleep"};
  for (int progress = 0; progress <= 90; progress += 10) {
    expected.push_back("[TestSplash] SetProgress " + std::to_string(progress));
    expected.push_back("[TestSplash] Sleep");
  }
  expected.push_back("[TestSplash] SetProgress 100");
  std::vector<std::string> lines;
  for (const std::string& line : SplitString(run.output, '\n')) {
    if (line.starts_with("[TestSplash]")) lines.push_back(line);
  }
  EXPECT_THAT(lines, ElementsAreArray(expected));
  EXPECT_THAT(run.output, Not(HasSubstr("Extracting wrapper tail...")));
  EXPECT_TRUE(compared) << run.output;
  EXPECT_TRUE(same) << "first differing pixel at " << firstDifference << "; screenshot "
                    << screenshotPath;
}

}  // namespace
