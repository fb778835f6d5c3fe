// Atomic output files and whole-file reads for the bundle builder.
#include "tools/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/bundle_writer.h"

namespace bundlekit {

// Supports output that appears in one step, for single files and for results assembled in a
// folder. A PendingFile goes through Open, Write and Commit; a ScratchFolder through Create,
// filling the result path, and Publish. Both hold their temporary path as a member and clean up in
// the destructor, so a caller may return at any failure. Errors go through Fail, whose false
// result lets callers report and return in one statement.
bool Fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// Reads errno at the moment of the call, so it must run before any cleanup that could change
// errno.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The path is empty unless Create succeeded, so a refused target leaves nothing to remove. After
// Publish the folder itself is still there, without the result, and goes here.
ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

namespace {

// A scratch folder's name: ".<target name>.<tag>-XXXXXX".
constexpr std::string_view kScratchSuffix = "-XXXXXX";

std::string ScratchPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

// A bare "setup.run" has an empty parent path; "." gives the directory iterator and the mkdtemp
// pattern a folder to work with.
std::filesystem::path ParentOf(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// ".<name>.<tag>-XXXXXX" with a tag: for the target `name`, or for any (a name of its own may
// begin with a dot, as ".work" does) when `name` is empty.
bool IsScratchName(const std::string& entry, const std::string& name) {
  if (!name.empty() && !entry.starts_with("." + name + ".")) return false;
  if (!entry.starts_with(".") || entry.size() <= kScratchSuffix.size()) return false;
  // The size check above keeps `dash` at 1 or more, so `dash - 1` cannot wrap. For
  // ".Demo.app.partial-a1B2c3", 24 characters long, `dash` is 17 and `dot` is 9, the last dot
  // before the tag. A tag therefore must not contain a dot.
  const std::size_t dash = entry.size() - kScratchSuffix.size();
  const std::size_t dot = entry.rfind('.', dash - 1);
  // Comparing the dot's position keeps similar targets apart: for the target "Demo" the entry
  // ".Demo.app.partial-a1B2c3" passes the prefix test, but its dot is at 9 and not at 5.
  return entry[dash] == '-' && dot != std::string::npos && dot >= 2 && dot + 1 < dash &&
         (name.empty() || dot == name.size() + 1);
}

}  // namespace

bool ScratchFolder::Create(const std::string& target, std::string_view tag, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code code;
  // Only a definite "not found" goes on. A dangling link counts as existing, and a status that
  // cannot be read is refused as well.
  if (fs::symlink_status(target, code).type() != fs::file_type::not_found) {
    return Fail(error, "the output exists already: " + target);
  }
  fs::path where(target);
  std::string pattern = ParentOf(where).string() + "/" + ScratchPrefix(where) + std::string(tag) +
                        std::string(kScratchSuffix);
  // mkdtemp replaces the X's in `pattern` itself, so the string holds the real folder name
  // afterwards. The member is set only then, which keeps the destructor away from a folder this
  // object did not make.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(error, SystemError("cannot create a scratch folder beside " + target));
  }
  path_ = pattern;
  result_ = path_ + "/" + where.filename().string();
  return true;
}

bool ScratchFolder::Publish(const std::string& target, std::string* error) {
  // RENAME_NOREPLACE makes the existence check and the move one step in the kernel, so a target
  // created after Create is kept and the call fails.
  if (::renameat2(AT_FDCWD, result_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(error, SystemError("cannot move the result to " + target));
  }
  return true;
}

std::vector<std::string> ScratchFoldersOf(const std::string& target) {
  namespace fs = std::filesystem;
  const fs::path where(target);
  std::vector<std::string> found;
  std::error_code code;
  // With the error code given, a folder that cannot be opened yields an empty range instead of an
  // exception. The second loop relies on this when the target is a plain file or does not exist.
  for (const auto& entry : fs::directory_iterator(ParentOf(where), code)) {
    if (IsScratchName(entry.path().filename().string(), where.filename().string())) {
      found.push_back(entry.path().string());
    }
  }
  for (const auto& entry : fs::directory_iterator(where, code)) {
    if (IsScratchName(entry.path().filename().string(), "")) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

PendingFile::~PendingFile() { Discard(); }

// Can be called in any state: each part is cleared once released, so a repeated call, or one after
// a successful Commit, does nothing. The target itself is not touched.
void PendingFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

bool PendingFile::Open(const std::string& target, mode_t mode, std::string* error) {
  // Reusing the object drops an earlier file that was not committed.
  Discard();
  target_ = target;
  std::string pattern = target + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file 0600, so a private key is never readable by others, even briefly.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail(error, SystemError("cannot create " + target));
  temporary_ = name.data();
  // fchmod sets exactly `mode`, since the umask does not apply to it.
  if (::fchmod(fd_, mode) != 0) {
    // The message is built first because the close and unlink in Discard may overwrite errno.
    std::string message = SystemError("cannot set the mode of " + target);
    Discard();
    return Fail(error, message);
  }
  return true;
}

bool PendingFile::Write(std::span<const uint8_t> bytes, std::string* error) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the span shrinks by what was taken and the loop
    // goes on with the rest. A signal before any byte was taken just repeats the call.
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Fail(error, SystemError("cannot write " + target_));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool PendingFile::Commit(std::string* error) {
  if (fd_ < 0) return Fail(error, "no file open for " + target_);
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(fd_) != 0) return Fail(error, SystemError("cannot write " + target_));
  // The member is cleared before close, because the descriptor must not be closed a second time by
  // Discard even when close reports an error.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(error, SystemError("cannot write " + target_));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return Fail(error, SystemError("cannot create " + target_));
  }
  // Clearing the name stops Discard from unlinking it. After a failed rename it stays set, so the
  // temporary file is still removed.
  temporary_.clear();
  return true;
}

bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                         std::string* error) {
  PendingFile file;
  return file.Open(path, mode, error) && file.Write(bytes, error) && file.Commit(error);
}

std::optional<Bytes> ReadWholeFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(error, SystemError("cannot read " + path));
    return std::nullopt;
  }
  // Reads until end of file without asking for the size first. An empty file gives an empty value,
  // which callers must tell apart from nullopt.
  Bytes bytes;
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail(error, SystemError("cannot read " + path));
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace bundlekit
