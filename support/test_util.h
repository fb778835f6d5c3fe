// Test helpers: whole-file reads and writes, a temporary folder removed with everything in it, and the capture of what the
// process writes to standard output (or standard error) through a temporary file and dup2, for
// checking log lines byte for byte.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh folder "<parent>/<tag>-XXXXXX" (default below /tmp), removed with its contents at the
// end. path() is empty when the folder could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp", std::string_view tag = "support-test") {
    std::string pattern = parent + "/" + std::string(tag) + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class CapturedStream {
 public:
  explicit CapturedStream(FILE* stream) : stream_(stream), fd_(fileno(stream)) {
    fflush(stream_);
    char name[] = "/tmp/support-capture-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~CapturedStream() { Finish(); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Restores the stream and returns everything written since construction.
  std::string Finish() {
    if (saved_ < 0) return text_;
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    off_t size = lseek(file_, 0, SEEK_END);
    text_.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0) (void)!pread(file_, text_.data(), text_.size(), 0);
    close(file_);
    return text_;
  }

 private:
  FILE* stream_;
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

struct CapturedStdout : CapturedStream {
  CapturedStdout() : CapturedStream(stdout) {}
};
struct CapturedStderr : CapturedStream {
  CapturedStderr() : CapturedStream(stderr) {}
};
