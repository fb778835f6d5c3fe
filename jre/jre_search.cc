// System runtime search: the command search's `java`, then the system's default runtime. The
// only shell command is the fixed "which java"; the copy runs `cp` with an argument vector.
// Worker thread only.
#include "jre/jre_search.h"

#include <unistd.h>

#include <cstdlib>

#include "jre/java_check.h"
#include "launch/launch_app.h"
#include "platform/process.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/temp_folders.h"
#include "support/text.h"

namespace {

constexpr std::string_view kCopiedRuntimeVersion = "00000000000";
// A chain of links longer than this is a loop (the kernel's own limit for one lookup).
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxCommandText = 10000;

struct Candidate {
  std::string home;
  std::string java;
  std::string unpack200;
};

Candidate CandidateAt(std::string home) {
  Candidate candidate{std::move(home), {}, {}};
  candidate.unpack200 = PathJoin(candidate.home, "bin", "unpack200");
  candidate.java = PathJoin(candidate.home, "bin", "java");
  Log("[JRESearch] Looking at JRE %s\n", candidate.java.c_str());
  return candidate;
}

// Runtimes from Java 14 on ship no unpack200 (pack200 was removed); only older ones must have it.
constexpr int kFirstJavaWithoutUnpack200 = 14;

bool Usable(const Candidate& candidate, std::optional<std::string_view> requiredVersion) {
  if (!FileExists(candidate.java)) return false;
  const std::string detected = JavaCheck(candidate.java);
  if (!FileExists(candidate.unpack200)) {
    if (std::atoi(detected.c_str()) < kFirstJavaWithoutUnpack200) return false;
    Log("[JRESearch] Java %s has no unpack200 and needs none (only runtimes before Java 14 have "
        "it)\n",
        detected.c_str());
  }
  return MeetsRequiredVersion(detected, requiredVersion);
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(kMaxPathBytes, '\0');
  const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

void RunLogged(const std::vector<std::string>& argv, const std::string& text) {
  Log("[JRESearch] Running %.*s\n", static_cast<int>(std::min(text.size(), kMaxCommandText - 1)),
      text.c_str());
  (void)RunAndWait(argv);
}

}  // namespace

std::string RuntimeHomeFromCommandPath(std::string candidate) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::optional<std::string> target = ReadLink(candidate);
    if (!target) break;
    Log("[JRESearch] Followed link %s -> %s\n", candidate.c_str(), target->c_str());
    if ((*target)[0] != '/') {
      // Relative to the folder that holds the link, as the system resolves it.
      const std::size_t slash = candidate.find_last_of('/');
      if (slash != std::string::npos) *target = candidate.substr(0, slash + 1) + *target;
    }
    candidate = std::move(*target);
  }
  Log("[JRESearch] Searching for 'bin' occurrence\n");
  const std::size_t bin = candidate.rfind("bin");
  Log("[JRESearch] Done searching for 'bin'\n");
  if (bin != std::string::npos) {
    candidate.resize(bin);
    Log("[JRESearch] Trimmed possibleJavaExe is %s\n", candidate.c_str());
    if (!candidate.empty() && candidate.back() == '/') {
      candidate.pop_back();
      Log("[JRESearch] Removed final slash: possibleJavaExe is %s\n", candidate.c_str());
    }
  }
  Log("[JRESearch] Final possibleJavaExe is %s\n", candidate.c_str());
  return candidate;
}

void JRESearch(std::string& jreVersion, bool autotest,
               std::optional<std::string_view> requiredJavaVersion, const std::string& masterFolder,
               std::string& tempFolder, const PropertyList& list,
               const std::vector<std::string>& appArgs, std::string_view staticUpdateURL,
               std::optional<std::string_view> dynamicUpdateURL, const std::string& wrapperPath,
               const URLRequestSource& latestURLRequest, std::string_view secondLocation) {
  std::optional<std::string> found = ReadCommandOutput({"/bin/sh", "-c", "which java"});
  if (autotest) {
    found = std::string(kAutoTestJava);
    Log("AutoTesting - will fake possible jave exe to '%s'\n", found->c_str());
  }
  if (!found) return;
  Log("[JRESearch] 'which java' returned '%s'\n", found->c_str());

  // No answer means no java on the search path. An empty home would stand for "bin/java" below
  // the root folder (which on a merged /usr is the system's java), so there is no first candidate.
  Candidate candidate;
  const bool searched = !found->empty();
  if (searched) candidate = CandidateAt(RuntimeHomeFromCommandPath(*found));
  if (!searched || !Usable(candidate, requiredJavaVersion)) {
    Log("[JRESearch] A JRE does not seem to exist here.\n");
    // The second location is a runtime home itself (not a bundle with Contents/Home).
    candidate = CandidateAt(std::string(secondLocation));
  }
  if (!Usable(candidate, requiredJavaVersion)) {
    Log("[JRESearch] JRE does not exist or does not have unpack200\n");
    return;
  }
  Log("[JRESearch] JRE unpack200 exists %s\n", candidate.java.c_str());
  const std::optional<std::string> guFolder = PickUpdaterFolder(masterFolder);
  if (!guFolder) {
    Log("[JRESearch] ****************************** No latest App version even after download!\n");
    ExitFailure();
  }
  const int result =
      LaunchApp(masterFolder, list, appArgs, *guFolder, staticUpdateURL, dynamicUpdateURL,
                candidate.java, kLaunchClassCompatibility, wrapperPath, latestURLRequest);
  if (result != kCompatibleExitStatus) {
    Log("[JRESearch] JRE failed compatibility test\n");
    return;
  }
  Log("[JRESearch] JRE is valid, copying...\n");
  std::optional<std::string> made = CreateTempFolder(masterFolder);
  if (!made) return;  // logged; nothing copied, so the runtime is downloaded instead
  tempFolder = std::move(*made);
  jreVersion = kCopiedRuntimeVersion;

  // A runtime home is copied into Contents/Home, the bundle shape that the bundle preparation
  // turns into the installed runtime; it links the VM library into the empty Contents/MacOS.
  (void)MakeFolder(PathJoin(tempFolder, "Contents"));
  (void)MakeFolder(PathJoin(tempFolder, "Contents", "MacOS"));
  const std::string copiedHome = PathJoin(tempFolder, "Contents", "Home");
  RunLogged({"/bin/cp", "-L", "-R", "-f", candidate.home, copiedHome},
            "cp -L -R -f \"" + candidate.home + "\" \"" + copiedHome + "\"");
  const std::string copiedBin = PathJoin(copiedHome, "bin");
  RunLogged({"/bin/chmod", "-R", "755", copiedBin}, "chmod -R 755 \"" + copiedBin + "\"");
}
