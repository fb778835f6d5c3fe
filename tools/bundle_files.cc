// The bundle's record files: the tail (static fields and top-level entries, on its own or behind
// the tail marker at the end of an executable), the params file, the "BrindlexLaunch" launch file
// and the last-successful-options file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

constexpr std::size_t kPublicKeyFieldMax = 8192;
constexpr std::size_t kUpdateUrlFieldMax = 5000;
// The plain-file reader (ReadFileStringField) stores at most maximum - 2 characters before it
// warns and leaves the NUL unread, so a field read from a plain file (launch file, options file,
// launcher tail) gets one byte less than its ring-buffer twin.
constexpr std::size_t kFileFieldMax = kDefaultFieldMax - 1;

// Follows the reader's marker search (FindMarker in stream/records.cc) byte by byte, without
// its log line: a byte that breaks a partial match is not compared with the first marker byte
// again. Feed bytes with Push; `found` is set once the whole marker has gone by.
struct MarkerScan {
  std::span<const uint8_t> marker;
  std::size_t matched = 0;
  bool found = false;

  void Push(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
      if (found) return;
      matched = (b == marker[matched]) ? matched + 1 : 0;
      if (matched == marker.size()) found = true;
    }
  }
};

// The bytes that go in front of a marker so that the reader's search stops exactly behind it:
// nothing, or one byte when `leading` ends in a partial match that would swallow the marker's
// first byte. Nullopt when `leading` already holds the marker (the reader would stop there).
std::optional<Bytes> MarkerJoint(const MarkerScan& scanOfLeading) {
  if (scanOfLeading.found) return std::nullopt;
  if (scanOfLeading.matched == 0) return Bytes{};
  // A byte that differs from the next expected one resets the search. It must not be a fixed
  // NUL: the tail marker holds NUL bytes, so a NUL could extend the partial match instead.
  uint8_t expected = scanOfLeading.marker[scanOfLeading.matched];
  return Bytes{static_cast<uint8_t>(expected == 0 ? 1 : 0)};
}

void AppendTailFields(Records& out, const TailFields& f, bool forLauncher) {
  // The launcher reads its tail with the plain-file reader.
  std::size_t shrink = forLauncher ? 1 : 0;
  std::size_t text = kDefaultFieldMax - shrink;
  AppendStringField(out, f.appName, text);
  AppendStringField(out, f.appVersion, text);
  AppendStringField(out, f.jreVersion, text);
  AppendStringField(out, f.guVersion, text);
  AppendStringField(out, f.minSplashMs, text);
  AppendStringField(out, f.signaturePublicKey, kPublicKeyFieldMax - shrink);
  AppendStringField(out, f.canOverrideSplash, text);
  AppendStringField(out, f.installType, text);
  AppendStringField(out, f.silentParameter, text);
  if (!forLauncher) AppendStringField(out, f.requiredJavaVersion, text);
  AppendStringField(out, f.updateUrl, kUpdateUrlFieldMax - shrink);
}

// Copies the executable into `file` while scanning it for the tail marker.
bool CopyExecutable(const std::string& executable, PendingFile& file, MarkerScan& scan,
                    std::string* error) {
  int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, SystemError("cannot read " + executable));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail(error, "not a regular file: " + executable);
  }
  std::vector<uint8_t> chunk(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = Fail(error, SystemError("cannot read " + executable));
      break;
    }
    if (got == 0) break;
    std::span<const uint8_t> piece = std::span(chunk).first(static_cast<std::size_t>(got));
    scan.Push(piece);
    if (!file.Write(piece, error)) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<Bytes> BuildTail(const TailFields& fields, std::span<const ArchiveEntry> entries,
                               bool forLauncher, std::string* error) {
  Records out;
  AppendTailFields(out, fields, forLauncher);
  if (!out.ok()) {
    Fail(error, "tail: " + out.error);
    return std::nullopt;
  }
  ByteSink toMemory = [&out](std::span<const uint8_t> bytes) {
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    return true;
  };
  if (!WriteArchiveStream(entries, {}, toMemory, error)) return std::nullopt;
  return std::move(out.bytes);
}

bool WriteTail(const TailFields& fields, std::span<const ArchiveEntry> entries, bool forLauncher,
               const std::string& executable, const std::string& outPath, std::string* error) {
  Records staticFields;
  AppendTailFields(staticFields, fields, forLauncher);
  if (!staticFields.ok()) return Fail(error, "tail: " + staticFields.error);

  PendingFile file;
  if (!file.Open(outPath, executable.empty() ? 0644 : 0755, error)) return false;
  if (!executable.empty()) {
    std::array<uint8_t, 128> marker = MakeTailMarker();
    MarkerScan scan{marker};
    if (!CopyExecutable(executable, file, scan, error)) return false;
    std::optional<Bytes> joint = MarkerJoint(scan);
    if (!joint) return Fail(error, executable + " already holds a tail marker");
    if (!file.Write(*joint, error) || !file.Write(marker, error)) return false;
  }
  if (!file.Write(staticFields.bytes, error)) return false;
  std::string writeError;
  ByteSink toFile = [&](std::span<const uint8_t> bytes) { return file.Write(bytes, &writeError); };
  if (!WriteArchiveStream(entries, {}, toFile, error)) {
    if (!writeError.empty()) Fail(error, writeError);
    return false;
  }
  return file.Commit(error);
}

std::optional<Bytes> BuildParams(std::span<const Param> params,
                                 std::span<const uint8_t> leadingBytes, std::string* error) {
  std::array<uint8_t, 64> marker = MakeParamsMarker();
  MarkerScan scan{marker};
  scan.Push(leadingBytes);
  std::optional<Bytes> joint = MarkerJoint(scan);
  if (!joint) {
    Fail(error, "the leading bytes already hold the params marker");
    return std::nullopt;
  }
  Records out;
  out.bytes.assign(leadingBytes.begin(), leadingBytes.end());
  out.bytes.insert(out.bytes.end(), joint->begin(), joint->end());
  out.bytes.insert(out.bytes.end(), marker.begin(), marker.end());
  AppendLongField(out, static_cast<int64_t>(params.size()));
  for (const Param& param : params) {
    AppendStringField(out, param.name);
    AppendStringField(out, param.value, kParamValueMax);
  }
  if (!out.ok()) {
    Fail(error, "params: " + out.error);
    return std::nullopt;
  }
  return std::move(out.bytes);
}

std::optional<Bytes> BuildLaunchFile(const LaunchFile& launch, std::string* error) {
  if (launch.version < kMinLaunchFileVersion || launch.version > kMaxLaunchFileVersion) {
    Fail(error, "the launch file version must be " + std::to_string(kMinLaunchFileVersion) +
                    " to " + std::to_string(kMaxLaunchFileVersion));
    return std::nullopt;
  }
  auto appendList = [](Records& out, const std::vector<std::string>& items) {
    AppendLongField(out, static_cast<int64_t>(items.size()));
    for (const std::string& item : items) AppendStringField(out, item, kFileFieldMax);
  };
  Records out;
  AppendLongField(out, launch.version);
  AppendStringField(out, launch.mainClass, kFileFieldMax);
  AppendStringField(out, launch.classOnUpdate, kFileFieldMax);
  AppendStringField(out, launch.appName, kFileFieldMax);
  AppendStringField(out, launch.osIcns, kFileFieldMax);
  AppendFlagField(out, launch.urlRequired);
  AppendLongField(out, launch.jvmMemMb);
  AppendLongField(out, launch.jvmStackMb);
  appendList(out, launch.classpath);
  appendList(out, launch.extraArgs);
  if (launch.version >= 3) AppendStringField(out, launch.jreCompatibilityClass, kFileFieldMax);
  if (launch.version >= 4) {
    AppendStringField(out, launch.postInstallClass, kFileFieldMax);
    AppendStringField(out, launch.preUninstallClass, kFileFieldMax);
  }
  if (launch.version >= 5) appendList(out, launch.appJvmOptions);
  if (launch.version >= 6) AppendFlagField(out, launch.mustFork);
  if (!out.ok()) {
    Fail(error, "launch file: " + out.error);
    return std::nullopt;
  }
  return std::move(out.bytes);
}

std::optional<Bytes> BuildLsoFile(std::span<const std::string> jvmOptions, std::string* error) {
  Records out;
  AppendLongField(out, static_cast<int64_t>(jvmOptions.size()));
  for (const std::string& option : jvmOptions) AppendStringField(out, option, kFileFieldMax);
  if (!out.ok()) {
    Fail(error, "options file: " + out.error);
    return std::nullopt;
  }
  return std::move(out.bytes);
}

}  // namespace bundlekit
