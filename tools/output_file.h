// Output files of the bundle builder that appear whole or not at all: bytes go to a temporary
// file beside the target (created with the final mode, never wider), which is renamed into place
// only by Commit. An uncommitted file is removed when the object goes away. One thread at a time.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bundlekit {

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Creates the temporary file for `target` with `mode`.
  [[nodiscard]] bool Open(const std::string& target, mode_t mode, std::string* error);
  [[nodiscard]] bool Write(std::span<const uint8_t> bytes, std::string* error);
  // Flushes to disk, closes and renames over the target.
  [[nodiscard]] bool Commit(std::string* error);

 private:
  void Discard();
  int fd_ = -1;
  std::string target_;
  std::string temporary_;
};

// A hidden scratch folder beside a target that does not exist yet (".<target name>.<tag>-XXXXXX"),
// removed with its contents when the object goes away, unless the finished result has been
// renamed out of it: whole outputs are assembled in `result()` and published with one rename.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // Refuses a target that exists already.
  [[nodiscard]] bool Create(const std::string& target, std::string_view tag, std::string* error);
  // Where the result is assembled (not created yet), and a path for intermediate files.
  const std::string& result() const { return result_; }
  std::string work(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Moves the result to the target, refusing to replace anything that appeared meanwhile.
  [[nodiscard]] bool Publish(const std::string& target, std::string* error);

 private:
  std::string path_;
  std::string result_;
};

// The ScratchFolder folders of `target` (beside it), and of anything inside it when it is a
// folder (an update site takes new files into a folder that exists), whatever their tag, sorted:
// what a run that was ended from outside may have left.
std::vector<std::string> ScratchFoldersOf(const std::string& target);

// Sets *error (when given) and returns false: the one failure path of every writer.
bool Fail(std::string* error, std::string message);
// "<what>: <strerror(errno)>"
std::string SystemError(const std::string& what);

}  // namespace bundlekit
