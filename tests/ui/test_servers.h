// Test helpers shared by the splash and URL-event tests and the splash benchmark: a private X
// server (Xvfb on a display number it picks itself), a private session bus (dbus-daemon), and a
// thread that runs the main loop. Each server is this process's child and ends with its object.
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

// Starts `argv` with the write end of a pipe open in the child as descriptor number `childFd`
// (the program is told that number), and reads the first line the program writes there.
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
    if (arg == "{fd}") arg = std::to_string(kChildFd);
    auto at = arg.find("{fd}");
    if (at != std::string::npos) arg.replace(at, 4, std::to_string(kChildFd));
  }
  std::vector<char*> args;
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

// Xvfb on the first free display number; `display` is ":N" once Start succeeds.
class PrivateXServer {
 public:
  PrivateXServer() = default;
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() { EndChild(pid_); }

  bool Start(int width = 1024, int height = 768) {
    std::string number;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    if (!SpawnAndReadLine({"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "-nolisten",
                           "tcp", "-noreset"},
                          pid_, number)) {
      EndChild(pid_);
      return false;
    }
    display = ":" + number;
    return true;
  }

  std::string display;

 private:
  pid_t pid_ = -1;
};

// A session dbus-daemon; `address` is its bus address once Start succeeds.
class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  ~PrivateSessionBus() { EndChild(pid_); }

  bool Start() {
    if (!SpawnAndReadLine({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                           "--print-address={fd}"},
                          pid_, address)) {
      EndChild(pid_);
      return false;
    }
    return true;
  }

  std::string address;

 private:
  pid_t pid_ = -1;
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
