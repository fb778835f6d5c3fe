// The one-file installer: program, archive stream, trailer, through one pending file.
#include "tools/one_file_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stream/payload_trailer.h"
#include "tools/output_file.h"

namespace bundlekit {

// Builds the output in two stages. The bundle's entries, re-rooted under the folder's own name,
// are compressed into a file in a scratch folder; then the program, that stream and a trailer with
// both lengths go through one PendingFile in this order. The target appears only with the Commit
// at the end. On an earlier return the destructors remove the scratch folder and the temporary
// file.
bool WriteOneFileInstaller(const std::string& bundleFolder, const std::string& selfExtractor,
                           const std::string& outFile, uint32_t preset, std::string* error) {
  namespace fs = std::filesystem;
  // "out/./Demo.app" gives "Demo.app", while "out/Demo.app/" has an empty last component and is
  // refused.
  const std::string name = fs::path(bundleFolder).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Fail(error, "'" + bundleFolder + "' names no bundle folder");
  }
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link counts as existing too.
  if (lstat(outFile.c_str(), &info) == 0) return Fail(error, outFile + " exists already");
  std::optional<Bytes> program = ReadWholeFile(selfExtractor, error);
  if (!program) return false;
  std::optional<std::vector<ArchiveEntry>> inside = ListFolderEntries(bundleFolder, error);
  if (!inside) return false;
  std::vector<ArchiveEntry> entries = {FolderEntry(name)};
  for (ArchiveEntry& entry : *inside) {
    entry.path = name + "/" + entry.path;
    entries.push_back(std::move(entry));
  }

  ScratchFolder scratch;
  if (!scratch.Create(outFile, "partial", error)) return false;
  std::error_code code;
  fs::create_directories(scratch.result(), code);
  const std::string stream = scratch.work("bundle.p2.l2");
  // Unsigned: the bundle's own archives carry its signatures, and a key that came with the file
  // would prove nothing about it.
  if (!WriteCompressedArchive(entries, {}, Compression::kXz, preset, stream, error)) return false;

  PendingFile out;
  if (!out.Open(outFile, 0755, error) || !out.Write(*program, error)) return false;
  std::ifstream in(stream, std::ios::binary);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t length = 0;
  // The last read usually comes up short and ends the loop, but its bytes are still written first:
  // 2.5 MiB arrive as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    if (!out.Write(std::span(chunk).first(got), error)) return false;
    length += got;
  }
  // A stream that could not be opened skips the loop and is caught here by its zero length.
  if (in.bad() || length == 0) return Fail(error, SystemError("cannot read " + stream));
  const auto trailer = EncodePayloadTrailer({program->size(), length});
  return out.Write(trailer, error) && out.Commit(error);
}

}  // namespace bundlekit
