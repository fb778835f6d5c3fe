// Archive streams: entries written in the record encoding, content streamed from memory or from
// disk, and the closing signature block over the mixed hash of everything before it. Also the
// sorted, reproducible listing of a folder as entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "archive/signature.h"
#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

// Upper bound on a single read: 1 << 20 is 1048576 bytes, so a large file passes through in pieces
// and is never held in memory whole.
constexpr std::size_t kChunkSize = 1 << 20;
// Decides by the kind behind the type's number, not by comparing the string with kFolderType.
bool IsFolderType(const std::string& type) {
  return KindOfEntryType(EntryTypeNumber(type)) == EntryKind::kFolder;
}

// Everything written before the signature block goes through here: to the sink and, for a
// signed archive, into the mixed hash.
struct HashingSink {
  // Held by reference, so the caller's sink must outlive this object.
  const ByteSink& sink;
  hash_state* hash = nullptr;  // null: unsigned archive

  // The hash is updated before the sink is called, so after a failed write the two may disagree
  // and the archive must be abandoned. Empty input succeeds without calling the sink.
  bool Write(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.empty()) return true;
    if (hash != nullptr && !MixedHashUpdate(*hash, bytes)) return Fail(error, "hashing failed");
    if (!sink(bytes)) return Fail(error, "cannot write the archive stream");
    return true;
  }
};

// The size goes into the entry's fields ahead of the content, so exactly that many bytes must
// follow. Failure can come after the fields or part of the content have reached the sink.
bool WriteContentFromDisk(const ArchiveEntry& entry, HashingSink& out, std::string* error) {
  int fd = ::open(entry.sourceFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, SystemError("cannot read " + entry.sourceFile));
  struct stat info {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read
  // below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail(error, "not a regular file: " + entry.sourceFile);
  }
  Records fields;
  AppendEntryFields(fields, entry.type, entry.path, static_cast<int64_t>(info.st_size));
  if (!fields.ok()) {
    ::close(fd);
    return Fail(error, entry.path + ": " + fields.error);
  }
  bool ok = out.Write(fields.bytes, error);
  // A file below the chunk size gets a buffer of just its own size; an empty one gets an empty
  // buffer, and the loop never runs.
  std::vector<uint8_t> chunk(
      std::min<std::size_t>(kChunkSize, static_cast<std::size_t>(info.st_size)));
  off_t remaining = info.st_size;
  while (ok && remaining > 0) {
    // Capped by what remains: with full reads, 2621440 bytes arrive as 1048576, 1048576 and
    // 524288. Bytes appended to the file after fstat are left out, which keeps the recorded size
    // true.
    ssize_t got = ::read(fd, chunk.data(), std::min(remaining, static_cast<off_t>(chunk.size())));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the recorded size was reached; padding or stopping quietly
    // would misalign whatever follows.
    if (got <= 0) {
      ok = Fail(error, got < 0 ? SystemError("cannot read " + entry.sourceFile)
                               : entry.sourceFile + " shrank while it was being read");
      break;
    }
    ok = out.Write(std::span(chunk).first(static_cast<std::size_t>(got)), error);
    remaining -= got;
  }
  ::close(fd);
  return ok;
}

bool WriteEntry(const ArchiveEntry& entry, HashingSink& out, std::string* error) {
  // A source file takes precedence over in-memory content, except for folder types, which are
  // never opened.
  if (!entry.sourceFile.empty() && !IsFolderType(entry.type)) {
    return WriteContentFromDisk(entry, out, error);
  }
  Records fields;
  AppendEntryFields(fields, entry.type, entry.path, static_cast<int64_t>(entry.content.size()));
  if (!fields.ok()) return Fail(error, entry.path + ": " + fields.error);
  if (!out.Write(fields.bytes, error)) return false;
  return IsFolderType(entry.type) || out.Write(entry.content, error);
}

// The signature block over the mixed hash of everything before it; not covered by the hash.
std::optional<Bytes> SignatureBlock(hash_state& hash, std::span<const uint8_t> privateKeyDer,
                                    std::string* error) {
  std::optional<MixedDigest> digest = MixedHashFinish(hash);
  if (!digest) {
    Fail(error, "hashing failed");
    return std::nullopt;
  }
  std::optional<Bytes> signature = SignDigest(*digest, privateKeyDer, error);
  if (!signature) return std::nullopt;
  Records block;
  // The size passed is that of the raw signature, not of its hex text: a 256-byte signature passes
  // 256.
  AppendSignatureBlock(block, ToHex(*signature), static_cast<int64_t>(signature->size()));
  if (!block.ok()) {
    Fail(error, "signature block: " + block.error);
    return std::nullopt;
  }
  // A member of a local is not moved implicitly on return; without std::move the bytes would be
  // copied.
  return std::move(block.bytes);
}

// Appends depth first, each folder ahead of its contents. `relative` is empty for the root and
// becomes the prefix of entry paths, so the root's own location never enters them.
bool ListFolder(const std::string& root, const std::string& relative,
                std::set<std::pair<dev_t, ino_t>>& ancestors, std::vector<ArchiveEntry>& entries,
                std::string* error) {
  std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Fail(error, SystemError("cannot read the folder " + folder));
  std::vector<std::string> names;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    // Copies the name, because the next readdir may overwrite the buffer the view points into.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting is by byte value within one folder, so "a", "a/x",
  // "a.txt" come out in that order, though "a.txt" sorts before "a/x" as a whole path.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string path = relative;
    if (!path.empty()) path += '/';
    path += name;
    std::string disk = root;
    disk += '/';
    disk += path;
    struct stat info {};
    // stat follows symbolic links: a link is listed as what it points to, and a dangling one fails
    // the listing.
    if (::stat(disk.c_str(), &info) != 0) {
      return Fail(error, SystemError("cannot read " + disk));
    }
    if (S_ISDIR(info.st_mode)) {
      auto id = std::make_pair(info.st_dev, info.st_ino);
      // The set holds only the folders on the current path, so a link to a parent is refused
      // instead of recursing forever.
      if (ancestors.count(id) != 0) {
        return Fail(error, disk + " leads back into its own parent folders");
      }
      entries.push_back(FolderEntry(path));
      ancestors.insert(id);
      if (!ListFolder(root, path, ancestors, entries, error)) return false;
      // Removed once its subtree is done, so the same folder linked from two separate branches is
      // listed twice rather than refused.
      ancestors.erase(id);
    } else if (S_ISREG(info.st_mode)) {
      // The reader would end the archive at a non-empty top-level file of this name.
      if (path == kSignatureBlockName && info.st_size != 0) {
        return Fail(error, disk + " has the signature block's name and would end the archive");
      }
      // One execute bit of the three is enough: 0744 & 0111 is 0100, while 0644 & 0111 is 0.
      const bool executable = (info.st_mode & 0111) != 0;
      // A nested archive keeps the plain type: the reader decodes it instead of writing it.
      const bool nested = path.ends_with(kNestedArchiveSuffix);
      // Only the disk path is kept; the file is opened and measured when the entry is written.
      entries.push_back(FileEntryFromDisk(
          path, disk, std::string(executable && !nested ? kExecutableFileType : kFileType)));
    } else {
      return Fail(error, "neither a file nor a folder: " + disk);
    }
  }
  return true;
}

}  // namespace

ArchiveEntry FolderEntry(std::string path) {
  return ArchiveEntry{std::string(kFolderType), std::move(path), {}, {}};
}

// Copies the text, so the view need not outlive the call.
ArchiveEntry FileEntry(std::string path, std::string_view content) {
  return ArchiveEntry{
      std::string(kFileType), std::move(path), Bytes(content.begin(), content.end()), {}};
}

ArchiveEntry FileEntry(std::string path, Bytes content) {
  return ArchiveEntry{std::string(kFileType), std::move(path), std::move(content), {}};
}

ArchiveEntry Pack200Entry(std::string path, Bytes packed) {
  return ArchiveEntry{std::string(kPack200Type), std::move(path), std::move(packed), {}};
}

// Uses the plain file type and stores the bytes as passed, with no compression here.
ArchiveEntry NestedArchiveEntry(std::string path, Bytes compressedArchive) {
  return ArchiveEntry{std::string(kFileType), std::move(path), std::move(compressedArchive), {}};
}

ArchiveEntry FileEntryFromDisk(std::string path, std::string sourceFile, std::string type) {
  return ArchiveEntry{std::move(type), std::move(path), {}, std::move(sourceFile)};
}

std::optional<std::vector<ArchiveEntry>> ListFolderEntries(const std::string& folder,
                                                           std::string* error) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    Fail(error, SystemError("cannot read the folder " + folder));
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode)) {
    Fail(error, "not a folder: " + folder);
    return std::nullopt;
  }
  // Seeded with the root's identity, so a link back to the root is caught too.
  std::set<std::pair<dev_t, ino_t>> ancestors{{info.st_dev, info.st_ino}};
  std::vector<ArchiveEntry> entries;
  if (!ListFolder(folder, "", ancestors, entries, error)) return std::nullopt;
  return entries;
}

// Entries are written in the order given, and an empty key gives an unsigned archive. After false
// the sink may already hold part of the stream, which the caller has to discard.
bool WriteArchiveStream(std::span<const ArchiveEntry> entries,
                        std::span<const uint8_t> privateKeyDer, const ByteSink& sink,
                        std::string* error) {
  // Stays uninitialized for an unsigned archive; out.hash remains null then, so nothing reads it.
  hash_state hash;
  HashingSink out{sink};
  if (!privateKeyDer.empty()) {
    // Check the key before anything is written.
    if (!PublicKeyOf(privateKeyDer, error)) return false;
    if (!RegisterMixedHash(hash)) return Fail(error, "cannot register the mixed hash");
    out.hash = &hash;
  }
  for (const ArchiveEntry& entry : entries) {
    if (!WriteEntry(entry, out, error)) return false;
  }
  if (out.hash == nullptr) return true;
  std::optional<Bytes> block = SignatureBlock(hash, privateKeyDer, error);
  if (!block) return false;
  // Bypasses `out`, since the hash is already finished and does not cover this block.
  if (!sink(*block)) return Fail(error, "cannot write the archive stream");
  return true;
}

// Collects the stream in memory and drops the partial bytes on failure.
std::optional<Bytes> BuildArchive(std::span<const ArchiveEntry> entries,
                                  std::span<const uint8_t> privateKeyDer, std::string* error) {
  Bytes stream;
  ByteSink toMemory = [&stream](std::span<const uint8_t> bytes) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    return true;
  };
  if (!WriteArchiveStream(entries, privateKeyDer, toMemory, error)) return std::nullopt;
  return stream;
}

// Signs all bytes now in `stream`, so it must be complete. The block is built before the insert,
// so a reported failure leaves the stream unchanged.
bool AppendSignatureBlock(Bytes& stream, std::span<const uint8_t> privateKeyDer,
                          std::string* error) {
  if (!PublicKeyOf(privateKeyDer, error)) return false;
  hash_state hash;
  if (!RegisterMixedHash(hash)) return Fail(error, "cannot register the mixed hash");
  if (!MixedHashUpdate(hash, stream)) return Fail(error, "hashing failed");
  std::optional<Bytes> block = SignatureBlock(hash, privateKeyDer, error);
  if (!block) return false;
  stream.insert(stream.end(), block->begin(), block->end());
  return true;
}

}  // namespace bundlekit
