// The download tests' HTTP server (tests/http/test_server.py) as a child process of the test,
// and the files the tests serve and download.
// The server is started with an argument vector on 127.0.0.1 and a free port (which it prints
// on its first line) and stopped by the destructor. Its standard input is a pipe that only this
// object holds, so the server also ends when the test process dies. Used from one test thread.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/test_util.h"

// Every URL of the download tests is on 127.0.0.1: a proxy named in the environment must never
// carry them elsewhere. Set before main, while the test process has one thread.
inline const bool kTestDownloadsBypassProxies = [] {
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return true;
}();

class TestHTTPServer {
 public:
  // Serves the files below `root` at /files/...; `options` are further arguments of the script
  // ("--request-log FILE", "--tls-cert FILE --tls-key FILE").
  explicit TestHTTPServer(const std::string& root, const std::vector<std::string>& options = {}) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<std::string> args = {
        "python3", std::string(TEST_SOURCE_DIR) + "/tests/http/test_server.py", "--root", root};
    args.insert(args.end(), options.begin(), options.end());
    SpawnOptions spawn;
    spawn.searchPath = true;
    spawn.standardInput = in[0];
    spawn.standardOutput = out[1];
    if (SpawnWithOptions(args, &pid_, spawn) != 0) pid_ = -1;
    close(in[0]);
    close(out[1]);
    stdinWriter_ = in[1];
    if (pid_ > 0) port_ = ReadPort(out[0]);
    close(out[0]);
  }
  ~TestHTTPServer() {
    if (stdinWriter_ >= 0) close(stdinWriter_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path (which starts with "/").
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // The first line of the server's output; 0 when it does not come within ten seconds.
  static int ReadPort(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char c[64];
      ssize_t n = read(fd, c, sizeof c);
      if (n <= 0) return 0;
      line.append(c, static_cast<size_t>(n));
    }
    return std::atoi(line.c_str());
  }

  pid_t pid_ = -1;
  int stdinWriter_ = -1;
  int port_ = 0;
};

// A suite whose tests share one server over one folder of files: its SetUpTestSuite writes the
// files into ServedFolder() and then calls StartServing(). Held by raw pointers on purpose: the
// child of a death test ends with exit(), which must not stop the parent's server.
class ServedFolderTest : public testing::Test {
 protected:
  static TempDir& ServedFolder() {
    if (!root_) root_ = new TempDir;
    return *root_;
  }
  static void StartServing() { server_ = new TestHTTPServer(ServedFolder().path()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->running()); }
  static const TestHTTPServer& Server() { return *server_; }

 private:
  static inline TempDir* root_ = nullptr;
  static inline TestHTTPServer* server_ = nullptr;
};

// Bytes that no two test files share by accident (a fixed seed keeps failures repeatable).
inline std::string TestBytes(std::size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}
