// Shared by the archive tests: a signing key pair made once per test binary by the bundle
// builder, feeding bytes into a ring buffer from a producer thread in pieces of a chosen size, and
// listing a folder tree. (The failure paths, which end the process, run in a forked child through
// RunInChild of support/test_util.h.)
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "stream/ring_buffer.h"
#include "support/test_util.h"
#include "tools/bundle_writer.h"

namespace archive_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline const bundlekit::KeyPair& TestKeys() {
  static const bundlekit::KeyPair* keys =
      new bundlekit::KeyPair(bundlekit::GenerateKeyPair(2048).value());
  return *keys;
}

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Pseudo-random bytes (incompressible enough to make real LZMA work).
inline Bytes Noise(size_t n, uint32_t seed = 7) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Every path below the folder: "name/" for folders, "name=<size>" for files.
inline std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string rel = e.path().lexically_relative(folder).string();  // links not followed
    if (e.is_symlink())
      out.push_back(rel + "@");
    else if (e.is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel + "=" + std::to_string(e.file_size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes `bytes` into `rb` in pieces from its own thread and closes it at the end (or when a
// write fails because the consumer closed the buffer).
class Producer {
 public:
  Producer(const std::shared_ptr<RingBuffer>& rb, Bytes bytes, size_t piece)
      : thread_([rb, bytes = std::move(bytes), piece, this] {
          for (size_t i = 0; i < bytes.size(); i += piece) {
            size_t n = std::min(piece, bytes.size() - i);
            if (RBWrite(*rb, {bytes.data() + i, n}) < 0) {
              refused_ = true;
              break;
            }
          }
          RBClose(*rb);
        }) {}
  ~Producer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool refused() const { return refused_; }  // valid after Join

 private:
  bool refused_ = false;
  std::thread thread_;
};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Compresses with the system's xz tool: format "xz" or "lzma".
inline Bytes CompressWithXzTool(const Bytes& data, const std::string& format,
                                const std::vector<std::string>& options = {"-6"}) {
  TempDir dir("/tmp", "xz-tool");
  std::string plain = dir / "data";
  WriteBytes(plain, data);
  std::vector<std::string> argv = {"xz", "-z", "-k", "-f", "--format=" + format};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(plain);
  if (RunAndWait(argv, true) != 0) return {};
  return ToBytes(ReadFile(plain + (format == "xz" ? ".xz" : ".lzma")));
}

}  // namespace archive_test
