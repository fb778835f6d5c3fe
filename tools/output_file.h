// Output files of the bundle builder that appear whole or not at all: bytes go to a temporary
// file beside the target (created with the final mode, never wider), which is renamed into place
// only by Commit. An uncommitted file is removed when the object goes away. One thread at a time.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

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

// Sets *error (when given) and returns false: the one failure path of every writer.
bool Fail(std::string* error, std::string message);
// "<what>: <strerror(errno)>"
std::string SystemError(const std::string& what);

}  // namespace bundlekit
