// Test helpers shared by the splash and URL-event tests and the splash benchmark: a private X
// server (Xvfb on a display number it picks itself), a private session bus (dbus-daemon), and a
// thread that runs the main loop. Each server is this process's child and ends with its object,
// or with the thread that started it, whichever comes first.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"

extern char** environ;

namespace test_servers {

// Starts `argv` with the write end of a pipe open in the child as a fixed descriptor whose
// number replaces "{fd}" in the arguments, and reads the first line the program writes there.
inline bool SpawnAndReadLine(std::vector<std::string> argv, pid_t& pid, std::string& line,
                             int timeoutMs = 10000) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto a fixed number clears close-on-exec for the child's copy only.
  constexpr int kChildFd = 9;
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
  for (std::string& arg : argv) {
    auto at = arg.find("{fd}");
    if (at != std::string::npos) arg.replace(at, 4, std::to_string(kChildFd));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    pid = -1;
    return false;
  }
  line.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      close(fds[0]);
      return !line.empty();
    }
    line += c;
  }
  close(fds[0]);
  return false;
}

inline void EndChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

// A server run as this process's child for the object's lifetime, which reports where it
// listens on its first line.
class PrivateServer {
 public:
  PrivateServer() = default;
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer() { Stop(); }
  // Ends the server now (its clients see the connection break).
  void Stop() { EndChild(pid_); }

 protected:
  // The server gets SIGTERM when the thread that started it ends, so a test process that
  // crashes leaves no server behind holding its output open (which would stall the test runner).
  bool Launch(std::vector<std::string> argv, std::string& line) {
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM"});
    if (SpawnAndReadLine(std::move(argv), pid_, line)) return true;
    EndChild(pid_);
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Xvfb on the first free display number; `display` is ":N" once Start succeeds. `options` are
// further server arguments ("-extension", "RANDR" leaves RandR out, say).
class PrivateXServer : public PrivateServer {
 public:
  bool Start(int width = 1024, int height = 768, int depth = 24,
             const std::vector<std::string>& options = {}) {
    std::string number;
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // -noreset also keeps what clients set up (RandR monitors) when the last one disconnects.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "{fd}", "-screen", "0",
                                     screen, "-nolisten",  "tcp",  "-noreset"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!Launch(std::move(argv), number)) return false;
    display = ":" + number;
    return true;
  }

  std::string display;
};

// A session dbus-daemon; `address` is its bus address once Start succeeds.
class PrivateSessionBus : public PrivateServer {
 public:
  bool Start() {
    return Launch({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"},
                  address);
  }

  std::string address;
};

// Runs the main loop on its own thread for the object's lifetime.
class MainLoopThread {
 public:
  MainLoopThread() : thread_(RunMainLoop) {
    // Posted work waits for the loop, so once it has run the loop serves.
    std::atomic<bool> serving{false};
    PostToMainThread([&] { serving = true; });
    while (!serving) std::this_thread::yield();
  }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
  ~MainLoopThread() {
    StopMainLoop();
    thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace test_servers
