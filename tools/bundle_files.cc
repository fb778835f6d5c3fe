// The tail as a bundle carries it: its static fields and top-level entries, on their own or
// behind the tail marker at the end of a copy of an executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

// Copies the executable into `file` while scanning it for the tail marker.
bool CopyExecutable(const std::string& executable, PendingFile& file, MarkerScan& scan,
                    std::string* error) {
  int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor is checked after opening, so the file that is tested is the same one that is
  // read below.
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
    // A signal that arrives before any byte was read gives EINTR, so the read is simply tried
    // again and nothing is lost or doubled.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = Fail(error, SystemError("cannot read " + executable));
      break;
    }
    if (got == 0) break;
    std::span<const uint8_t> piece = std::span(chunk).first(static_cast<std::size_t>(got));
    // The scan gets the same pieces in the same order as the output, because WriteTail passes its
    // final state to MarkerJoint.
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
  std::optional<Bytes> tail =
      BuildTailFields(fields, forLauncher ? TailKind::kLauncher : TailKind::kWrapper, error);
  if (!tail) return std::nullopt;
  // The sink appends behind the static fields already in the buffer and cannot refuse bytes.
  ByteSink toMemory = [&tail](std::span<const uint8_t> bytes) {
    tail->insert(tail->end(), bytes.begin(), bytes.end());
    return true;
  };
  if (!WriteArchiveStream(entries, {}, toMemory, error)) return std::nullopt;
  return tail;
}

bool WriteTail(const TailFields& fields, std::span<const ArchiveEntry> entries, bool forLauncher,
               const std::string& executable, const std::string& outPath, std::string* error) {
  // The fields are built before the output is opened, so bad fields fail without touching outPath.
  const std::optional<Bytes> staticFields =
      BuildTailFields(fields, forLauncher ? TailKind::kLauncher : TailKind::kWrapper, error);
  if (!staticFields) return false;

  PendingFile file;
  if (!file.Open(outPath, executable.empty() ? 0644 : 0755, error)) return false;
  if (!executable.empty()) {
    std::array<uint8_t, 128> marker = MakeTailMarker();
    MarkerScan scan{marker};
    if (!CopyExecutable(executable, file, scan, error)) return false;
    // The joint depends on the whole executable, so it is asked for after the copy. The output
    // then runs: executable, joint, marker, static fields, archive stream.
    std::optional<Bytes> joint = MarkerJoint(scan);
    if (!joint) return Fail(error, executable + " already holds a tail marker");
    if (!file.Write(*joint, error) || !file.Write(marker, error)) return false;
  }
  if (!file.Write(*staticFields, error)) return false;
  // The sink keeps its own reason, so that a failed write is reported with its cause instead of
  // whatever the archive writer says about a sink that returned false.
  std::string writeError;
  ByteSink toFile = [&](std::span<const uint8_t> bytes) { return file.Write(bytes, &writeError); };
  if (!WriteArchiveStream(entries, {}, toFile, error)) {
    if (!writeError.empty()) Fail(error, writeError);
    return false;
  }
  // Reached only when all parts were written; each earlier return leaves the file uncommitted.
  return file.Commit(error);
}

}  // namespace bundlekit
