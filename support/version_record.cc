// Writing and checking version folder records. The check is on the path of every start that runs
// what is installed, so it reads the record in one go and stats each entry relative to the
// folder's descriptor; nothing is opened per entry.
#include "support/version_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/handles.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// Writes a folder's record by walking its tree, and checks it by comparing the recorded entries
// with a fresh stat of each. WriteVersionRecord has ListInto collect the entries and their count,
// puts the header before them and sends the text through WriteAll into a passing file that a
// rename turns into the record. CheckVersionRecord loads the record with ReadRecord, splits it
// with Fields and stops at the first mismatch through Differs. Both sides must agree on the field
// order: kind, path, size.
constexpr std::string_view kFormatVersion = "1";
constexpr std::string_view kFileKind = "f";
constexpr std::string_view kLinkKind = "l";
constexpr std::string_view kPassingSuffix = ".new";
// A record larger than this is not one this system wrote (a JDK's is about 100 KiB).
constexpr off_t kMaxRecordBytes = 64 << 20;

// A file name cannot contain a NUL, so a path with spaces or line feeds still reads back as one
// field.
void AppendField(std::string& out, std::string_view text) {
  out += text;
  out += '\0';
}

// Appends the entries below the open folder (taken over) to the record text.
bool ListInto(int folderFd, const std::string& relative, std::string& record, long& count) {
  UniqueDir dir(fdopendir(folderFd));
  if (!dir) {
    // A failed fdopendir leaves the descriptor with its caller, so it has to be closed here.
    close(folderFd);
    return false;
  }
  const int fd = dirfd(dir.get());
  while (dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The record itself, and a record being written, are not part of what it lists.
    if (relative.empty() && name.starts_with(kVersionRecordName)) continue;
    // Paths grow along the recursion: "server" found inside "lib" becomes "lib/server", which the
    // check can stat from the top folder.
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + entry->d_name;
    struct stat info {};
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW makes the open fail if a link took the folder's place after the stat. The
      // nested call takes over the new descriptor. Folders get no entry themselves, so an empty
      // one leaves no trace in the record.
      const int child = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !ListInto(child, path, record, count)) return false;
      continue;
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;  // nothing an install makes
    AppendField(record, S_ISLNK(info.st_mode) ? kLinkKind : kFileKind);
    AppendField(record, path);
    AppendField(record, std::to_string(info.st_size));
    ++count;
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // write may take fewer bytes than asked for: after 4 of 10, the remaining 6 go round again.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// No value means that the record could not be opened, which the check reports as absent. An empty
// text means that it was opened but is unusable, and that fails the header check as a difference.
std::optional<std::string> ReadRecord(int folderFd) {
  UniqueFd file(
      openat(folderFd, std::string(kVersionRecordName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxRecordBytes) {
    return std::string();  // unreadable: differs
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A zero here is the file ending before the size fstat gave, so the partly filled buffer is
    // not used.
    if (n <= 0) return std::string();
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The NUL-ended fields of a record, in order; a trailing piece without its NUL is dropped.
class Fields {
 public:
  // Keeps a view, so the record's bytes must outlive this object and the fields it hands out.
  explicit Fields(std::string_view bytes) : rest_(bytes) {}
  std::optional<std::string_view> Next() {
    const std::size_t end = rest_.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return field;
  }
  std::optional<int64_t> NextNumber() {
    const std::optional<std::string_view> text = Next();
    int64_t value = 0;
    // The number must fill its field: for "12x" from_chars stops at the x, short of the end, and
    // no value is returned.
    if (!text || text->empty() ||
        std::from_chars(text->data(), text->data() + text->size(), value).ptr !=
            text->data() + text->size()) {
      return std::nullopt;
    }
    return value;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

RecordCheck Differs(const std::string& folder, const char* why, std::string_view path = "") {
  // A view need not end in a NUL, which %s requires, so the path is copied first.
  const std::string entry(path);
  Log("[Record] %s differs from its record: %s %s\n", folder.c_str(), why, entry.c_str());
  return RecordCheck::kDiffers;
}

}  // namespace

bool WriteVersionRecord(const std::string& folder) {
  std::string entries;
  long count = 0;
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  UniqueFd keep(folderFd >= 0 ? dup(folderFd) : -1);  // ListInto takes over folderFd
  if (folderFd < 0 || !keep || !ListInto(folderFd, "", entries, count)) {
    Log("[Record] *************************** Unable to list %s for its record [%d]\n",
        folder.c_str(), errno);
    return false;
  }
  // The count stands before the entries but is known after the walk, which is why the entries were
  // collected apart. Two entries give the fields "1" and "2", then six more.
  std::string record;
  AppendField(record, kFormatVersion);
  AppendField(record, std::to_string(count));
  record += entries;

  const std::string passing = std::string(kVersionRecordName) + std::string(kPassingSuffix);
  (void)unlinkat(keep.get(), passing.c_str(), 0);
  // O_EXCL fails on an existing name, so a leftover passing file has to be unlinked before this
  // open.
  UniqueFd file(openat(keep.get(), passing.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // The order of the && chain matters: the rename runs after all bytes are written and the close
  // has succeeded, so a partly written text does not get the record's name.
  const bool written = file && WriteAll(file.get(), record) && file.close() &&
                       renameat(keep.get(), passing.c_str(), keep.get(),
                                std::string(kVersionRecordName).c_str()) == 0;
  if (!written) {
    Log("[Record] *************************** Unable to write the record of %s [%d]\n",
        folder.c_str(), errno);
    (void)unlinkat(keep.get(), passing.c_str(), 0);
    return false;
  }
  Log("[Record] Recorded %ld entries of %s\n", count, folder.c_str());
  return true;
}

RecordCheck CheckVersionRecord(const std::string& folder) {
  UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) return Differs(folder, "the folder cannot be opened");
  const std::optional<std::string> bytes = ReadRecord(folderFd.get());
  if (!bytes) return RecordCheck::kAbsent;
  Fields fields(*bytes);
  const std::optional<std::string_view> version = fields.Next();
  const std::optional<int64_t> count = fields.NextNumber();
  // An absent version compares unequal to the expected text, so an empty or cut header ends here
  // too.
  if (version != kFormatVersion || !count || *count < 0) {
    return Differs(folder, "the record cannot be read");
  }
  for (int64_t i = 0; i < *count; ++i) {
    const std::optional<std::string_view> kind = fields.Next();
    const std::optional<std::string_view> path = fields.Next();
    const std::optional<int64_t> size = fields.NextNumber();
    if (!kind || !path || path->empty() || !size) {
      return Differs(folder, "the record cannot be read");
    }
    const std::string name(*path);
    struct stat info {};
    if (fstatat(folderFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return Differs(folder, "missing", *path);
    }
    // A kind that is neither "f" nor "l" matches nothing and counts as changed.
    const bool kindMatches =
        *kind == kLinkKind ? S_ISLNK(info.st_mode) : *kind == kFileKind && S_ISREG(info.st_mode);
    if (!kindMatches || info.st_size != *size) return Differs(folder, "changed", *path);
  }
  // Bytes left after the counted entries mean that count and list disagree, such as a count of 2
  // before three entries.
  if (!fields.done()) return Differs(folder, "the record cannot be read");
  return RecordCheck::kMatches;
}
