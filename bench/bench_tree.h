// Copies of real trees for the benchmarks' payloads, and the option that names the JDK copied.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The JDK a bench copies its tree from: --jdk=PATH, or the JDK 17 home. The other arguments
// (argv[0] first) are left in `rest` for Google Benchmark.
inline std::string TakeJdkOption(int argc, char** argv, std::vector<char*>& rest) {
  std::string jdk = "/usr/lib/jvm/java-17-openjdk-amd64";
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--jdk=")) {
      jdk = argument.substr(6);
    } else {
      rest.push_back(argv[i]);
    }
  }
  return jdk;
}

// Copies the tree with links followed; dangling links are left out (the archive format has no
// links), and so is a linked folder that is one of its own ancestors. Paths are built from the
// names as listed, never from where a link points. The bytes copied.
inline uintmax_t CopyFollowingLinks(const std::filesystem::path& from,
                                    const std::filesystem::path& to,
                                    std::vector<std::filesystem::path>& ancestors) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::canonical(from, ec);
  if (ec || std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) return 0;
  ancestors.push_back(real);
  fs::create_directories(to);
  uintmax_t bytes = 0;
  for (const auto& entry :
       fs::directory_iterator(from, fs::directory_options::skip_permission_denied, ec)) {
    fs::path target = to / entry.path().filename();
    if (entry.is_directory(ec)) {
      bytes += CopyFollowingLinks(entry.path(), target, ancestors);
    } else if (entry.is_regular_file(ec) &&
               fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec)) {
      bytes += fs::file_size(target, ec);
    }
  }
  ancestors.pop_back();
  return bytes;
}

inline uintmax_t CopyFollowingLinks(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  std::vector<std::filesystem::path> ancestors;
  return CopyFollowingLinks(from, to, ancestors);
}
