// The markers stand whole in no executable that links the stream library: the wrapper and the
// launcher (scanned once the build has them) and the marker probe. The probe also runs on
// bundles in a temp folder, so the search through its own file is seen to pass over its image.
// The expected markers are kept here as hex text only.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/test_util.h"
#include "support/text.h"

#ifndef SCANNED_EXECUTABLES
#define SCANNED_EXECUTABLES ""
#endif

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::vector<fs::path> ScannedExecutables() {
  std::vector<fs::path> paths = {MARKER_PROBE_PATH};
  for (const std::string& path : SplitString(SCANNED_EXECUTABLES, '|')) {
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

TEST(MarkerScan, NoExecutableHoldsAWholeMarker) {
  const std::string tail = BytesFromHex(kTailMarkerHex);
  const std::string params = BytesFromHex(kParamsMarkerHex);
  ASSERT_EQ(tail.size(), 128u);
  ASSERT_EQ(params.size(), 64u);
  for (const fs::path& path : ScannedExecutables()) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(fs::is_regular_file(path)) << "not built";
    const std::string image = ReadFile(path);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.find(tail), std::string::npos) << "tail marker";
    EXPECT_EQ(image.find(params), std::string::npos) << "params marker";
  }
}

TEST(MarkerScan, ProbeHoldsThePiecesTheMarkersAreMadeOf) {
  // Without them the scan above would pass for the wrong reason: the probe would not be an
  // image of the code that assembles the markers.
  const std::string image = ReadFile(MARKER_PROBE_PATH);
  const std::string tail = BytesFromHex(kTailMarkerHex);
  const std::string params = BytesFromHex(kParamsMarkerHex);
  for (const std::string& piece :
       {tail.substr(0, 32), tail.substr(32), params.substr(0, 32), params.substr(32)}) {
    EXPECT_NE(image.find(piece), std::string::npos);
  }
}

struct ProbeRun {
  int status;
  std::string output;
};

ProbeRun RunProbe(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  SpawnOptions options;
  options.standardOutput = fds[1];
  pid_t pid = 0;
  const int spawned = SpawnWithOptions(argv, &pid, options);
  close(fds[1]);
  ProbeRun run{-1, {}};
  char buffer[4096];
  ssize_t count;
  while ((count = read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, count);
  close(fds[0]);
  if (spawned != 0) return run;
  const int status = WaitProcess(pid);
  run.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class ProbeBundle : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    root = temp.path();
    macos = root / "Probe.app" / "Contents" / "MacOS";
    resources = root / "Probe.app" / "Contents" / "Resources";
    fs::create_directories(macos);
    fs::create_directories(resources);
    probe = macos / "probe";
    fs::copy_file(MARKER_PROBE_PATH, probe);
  }
  void Append(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  }
  TempDir temp{"/tmp", "marker_scan"};
  fs::path root, macos, resources, probe;
};

// The probe's "field [...]" lines in order; the FileReader thread's log lines may fall between.
std::vector<std::string> FieldLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitString(output, '\n')) {
    if (line.starts_with("field [")) lines.push_back(line);
  }
  return lines;
}

std::string Fields(std::initializer_list<std::string_view> values) {
  std::string out;
  for (std::string_view value : values) out.append(value).push_back('\0');
  return out;
}

TEST_F(ProbeBundle, OwnImageHoldsNoTailSoResourcesTailIsRead) {
  Append(resources / "Tail", Fields({"ProbeApp", "7"}));
  const ProbeRun run = RunProbe({probe.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Could not find marker: Tail\n"));
  EXPECT_THAT(run.output, HasSubstr("[Extractor] No tail found. Trying "));
  EXPECT_THAT(FieldLines(run.output), testing::ElementsAre("field [ProbeApp]", "field [7]"));
}

TEST_F(ProbeBundle, TailAppendedBehindTheMarkerIsFound) {
  Append(probe, BytesFromHex(kTailMarkerHex) + Fields({"Appended", ""}));
  const ProbeRun run = RunProbe({probe.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[Extractor] Found tail marker\n"));
  EXPECT_THAT(FieldLines(run.output), testing::ElementsAre("field [Appended]", "field []"));
}

TEST_F(ProbeBundle, ParamsBehindTheMarker) {
  Append(resources / "AppParams.excludefromsigning",
         "head bytes" + BytesFromHex(kParamsMarkerHex) + Fields({"1", "update_url", "u"}));
  const ProbeRun run = RunProbe({probe.string(), "params"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(FieldLines(run.output),
              testing::ElementsAre("field [1]", "field [update_url]", "field [u]"));
}

TEST_F(ProbeBundle, NoTailAnywhereEndsWithStatusOne) {
  const ProbeRun run = RunProbe({probe.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("Failed to extract wrapper tail - couldn't open file " +
                                    macos.string() + "/../Resources/Tail\n"));
}

}  // namespace
