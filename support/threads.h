// Starting the system's threads. A thread the system cannot start (no memory for its stack, the
// process's thread limit) is an unrecoverable failure like any other: one clear log line and
// status 1, never an uncaught exception that aborts the process.
#pragma once
#include <system_error>
#include <thread>
#include <utility>

// Logs "[Threads] ***** Unable to start the <name> thread: <reason>" and ends the process with
// status 1.
[[noreturn]] void ThreadStartFailed(const char* name, const char* reason);
// Names the calling thread (its first 15 characters, the system's limit).
void NameThisThread(const char* name);

// A thread (std::thread or std::jthread) running `body`, or the end above when it cannot start.
// The thread carries the name (its first 15 characters), so that per-thread tools (top -H,
// /proc/<pid>/task/*/comm) tell the stages apart; threads it starts inherit it.
template <class Thread = std::thread, class Body>
Thread StartThreadOrExit(const char* name, Body&& body) {
  try {
    return Thread([name, body = std::forward<Body>(body)]() mutable {
      NameThisThread(name);
      body();
    });
  } catch (const std::system_error& error) {
    ThreadStartFailed(name, error.what());
  }
}
