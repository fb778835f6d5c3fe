// Extraction of a ".p2.l2" file through the system's chain, for `bxbundle extract` and `verify`:
// one pass that extracts and tells whether the compressed stream was whole, and the scratch
// folder around it that keeps a failed extraction out of its destination.
#include "tools/bundle_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "stream/records.h"
#include "support/log.h"
#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {

namespace {

// The ExtractArchiveFile call in progress, for an exit handler that runs when the chain ends the
// process (on a stage thread, while the caller waits in join): freed only after both joins.
struct ActiveExtraction {
  std::shared_ptr<DecodeRecord> record;
  std::string archivePath;
};
std::atomic<ActiveExtraction*> gActive{nullptr};

std::string StreamProblem(const std::string& archivePath, LZMAOutcome outcome) {
  switch (outcome) {
    case LZMAOutcome::kFailed:
      return archivePath + " is not a compressed archive (it does not decode)";
    case LZMAOutcome::kInputEnded:
      return archivePath + " ends before its compressed stream does";
    case LZMAOutcome::kOutputClosed:
      return archivePath + " holds more data after its archive's end";
    case LZMAOutcome::kRunning:
    case LZMAOutcome::kStreamEnded:
      break;
  }
  return {};
}

// What the exit handler says and removes when the chain ends the process during
// ExtractIntoPlace or VerifyArchive. Set by the caller's thread before the chain starts and
// cleared after it returned; the handler runs on the stage thread that ends the process while
// the caller waits in join.
struct EarlyEnd {
  std::string scratchFolder;  // removed at exit, also after a normal end
  bool armed = false;         // the chain runs: a process end now is the chain's
  std::string lineStart;      // "bxbundle extract: "
  std::string line;           // the last word when the stream's problem is not known
  std::string outcome;        // "; nothing was put into ..."
};

EarlyEnd& PendingEnd() {
  static EarlyEnd end;
  return end;
}

void RemoveScratchFolder() {
  EarlyEnd& end = PendingEnd();
  if (end.scratchFolder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(end.scratchFolder, ignored);
  end.scratchFolder.clear();
}

void ReportEarlyEnd() {
  EarlyEnd& end = PendingEnd();
  if (end.armed) {
    // A stream that does not decode whole is the cause when it is known to be one.
    const std::string problem = ActiveExtractionStreamProblem();
    std::fprintf(
        stderr, "%s\n",
        problem.empty() ? end.line.c_str() : (end.lineStart + problem + end.outcome).c_str());
  }
  RemoveScratchFolder();
}

// Makes a folder from `pattern` (ending in XXXXXX) that the exit handler removes.
bool MakeScratchFolder(std::string pattern, std::string* error) {
  // Constructed before the handler is registered, so destroyed only after it ran.
  EarlyEnd& end = PendingEnd();
  static const bool registered = std::atexit(ReportEarlyEnd) == 0;
  if (!registered) return Fail(error, "cannot register the exit handler");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(error, SystemError("cannot create a scratch folder " + pattern));
  }
  end.scratchFolder = pattern;
  return true;
}

// The line for a chain that ends the process: its own lines (on standard output, unless quiet)
// name the entry and the cause.
void ArmEarlyEnd(std::string_view command, bool withKey, const std::string& outcome) {
  EarlyEnd& end = PendingEnd();
  end.lineStart = "bxbundle " + std::string(command) + ": ";
  end.outcome = "; " + outcome;
  end.line = end.lineStart + "the archive failed its check: " +
             (withKey ? "its signature does not verify or is missing, or an entry " : "an entry ") +
             "could not be placed inside the folder or written (the extraction's lines say "
             "which)" +
             end.outcome;
  end.armed = true;
}

// Runs the chain into the scratch folder with its log lines on standard output, or without them.
bool RunChain(const std::string& archivePath, std::span<const uint8_t> publicKeyDer,
              const ExtractOptions& options, std::string* error) {
  std::fflush(stdout);
  int saved = -1;
  if (options.quiet) {
    saved = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  SetLogToStandardOutput(!options.quiet);  // nobody reads the lines: they are not even made
  const bool ran = ExtractArchiveFile(archivePath, publicKeyDer, PendingEnd().scratchFolder,
                                      options.unpack200, error);
  SetLogToStandardOutput(true);
  PendingEnd().armed = false;
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return ran;
}

}  // namespace

std::string ActiveExtractionStreamProblem() {
  const ActiveExtraction* active = gActive.load();
  if (active == nullptr) return {};
  LZMAOutcome outcome = active->record->decodeOutcome.load();
  // Still decoding: the chain ended for something it read, not for the stream.
  return outcome == LZMAOutcome::kOutputClosed ? std::string()
                                               : StreamProblem(active->archivePath, outcome);
}

bool ExtractArchiveFile(const std::string& archivePath, std::span<const uint8_t> publicKeyDer,
                        const std::string& destination, const std::string& unpack200,
                        std::string* error) {
  SetUnpack200Path(unpack200);
  ClearLoadedPublicKey();
  if (!publicKeyDer.empty()) {
    UseTomMath();
    PublicKey key = LoadPublicKey(publicKeyDer);
    if (!key) return Fail(error, "the public key cannot be imported");
    SetLoadedPublicKey(std::move(key));
  }
  std::FILE* file = std::fopen(archivePath.c_str(), "rbe");
  if (file == nullptr) return Fail(error, SystemError("cannot read " + archivePath));
  // The FileReader thread owns the file from here on.
  std::shared_ptr<RingBuffer> input = StartFileReader(file);
  ArchiveExtractorHandle chain =
      StartArchiveExtractor(input, destination, /*decodeToStreamEnd=*/true);
  gActive.store(new ActiveExtraction{chain.record, archivePath});
  chain.unLZMAer.join();
  chain.unArchiver.join();
  delete gActive.exchange(nullptr);
  // The decoder stops at the end of the compressed stream; release a reader still waiting to
  // hand over bytes that follow it (the UnArchiver left the buffer open).
  RBClose(*input);
  // The chain gives no result of its own: a stream that does not decode to its end simply
  // extracts less.
  std::string problem = StreamProblem(archivePath, chain.record->decodeOutcome.load());
  if (!problem.empty()) return Fail(error, problem);
  return true;
}

bool ExtractIntoPlace(const std::string& archivePath, std::span<const uint8_t> publicKeyDer,
                      const std::string& destination, const ExtractOptions& options,
                      std::string* summary, std::string* error) {
  namespace fs = std::filesystem;
  fs::path to = fs::path(destination).lexically_normal();
  if (!to.has_filename()) to = to.parent_path();
  // The destination never holds a part: it gets the scratch folder's mode and the folder itself
  // by one rename, which replaces an empty folder.
  std::error_code code;
  mode_t mode = 0;
  if (fs::exists(to, code)) {
    if (!fs::is_directory(to, code) || !fs::is_empty(to, code)) {
      return Fail(error, to.string() + " must be an empty folder or not exist yet");
    }
    struct stat info {};
    if (::stat(to.c_str(), &info) == 0) mode = info.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0777 & ~mask;
  }
  fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  if (!fs::exists(parent, code) && !fs::create_directories(parent, code)) {
    return Fail(error, "cannot create " + parent.string() + ": " + code.message());
  }
  const std::string outcome = "nothing was put into " + to.string();
  if (!MakeScratchFolder((parent / ("." + to.filename().string() + ".partial-XXXXXX")).string(),
                         error)) {
    return false;
  }
  ArmEarlyEnd("extract", !publicKeyDer.empty(), outcome);
  std::string why;
  if (!RunChain(archivePath, publicKeyDer, options, &why)) {
    RemoveScratchFolder();
    return Fail(error, why + "; " + outcome);
  }
  const std::string& scratch = PendingEnd().scratchFolder;
  if (::chmod(scratch.c_str(), mode) != 0 || ::rename(scratch.c_str(), to.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    RemoveScratchFolder();
    return Fail(error, "cannot move the extracted folder to " + to.string() + ": " + reason);
  }
  PendingEnd().scratchFolder.clear();
  if (summary != nullptr) {
    *summary =
        "extracted " + archivePath + " into " + to.string() +
        (publicKeyDer.empty() ? " (no public key: signature not checked)" : "; signature verified");
  }
  return true;
}

bool VerifyArchive(const std::string& archivePath, std::span<const uint8_t> publicKeyDer,
                   const ExtractOptions& options, std::string* summary, std::string* error) {
  // Without a key the chain checks no signature at all.
  if (publicKeyDer.empty()) return Fail(error, "no public key to verify with");
  std::error_code code;
  std::string base = std::filesystem::temp_directory_path(code).string();
  if (base.empty()) base = "/tmp";
  if (!MakeScratchFolder(base + "/bxbundle-verify-XXXXXX", error)) return false;
  ArmEarlyEnd("verify", true, "the scratch folder was removed");
  std::string why;
  const bool ran = RunChain(archivePath, publicKeyDer, options, &why);
  RemoveScratchFolder();
  if (!ran) return Fail(error, why);
  if (summary != nullptr) *summary = archivePath + ": signature verified";
  return true;
}

}  // namespace bundlekit
