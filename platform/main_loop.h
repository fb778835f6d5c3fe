// The main loop: the one thread that serves the window and the session-bus connection, and the
// queue through which other threads hand work to it.
//
// RunMainLoop makes the calling thread the main thread: it runs queued work in order and polls
// the descriptors of the registered sources (the display connection, the bus connection) and the
// queue's own wake-up descriptor. It returns only after StopMainLoop (tests); programs end the
// process from their worker thread instead.
//
// Threads: RunOnMainThread, PostToMainThread and StopMainLoop may be called from any thread.
// Work runs one piece at a time, never alongside other main-thread work. While no loop runs, a
// synchronous hand-off runs the queued work and then its own on the calling thread (still one at a
// time), so start-up code and programs without a loop do not wait for a loop that never comes.
// Sources are added and removed only from main-thread work.
#pragma once
#include <functional>

// Serves the queue and the sources until StopMainLoop. Only one thread runs it at a time.
void RunMainLoop();
// Makes RunMainLoop return after the work it is running; queued work is still run first.
void StopMainLoop();

// Runs the work on the main thread and returns once it is done. On the main thread itself (or
// inside other main-thread work) it runs at once.
void RunOnMainThread(const std::function<void()>& work);
// Queues the work for the main thread and returns at once.
void PostToMainThread(std::function<void()> work);
// True inside main-thread work (the loop's thread, or a hand-off running while no loop runs).
bool OnMainThread();

// A descriptor served by the loop. Before each wait the loop asks `prepare` what to wait for;
// after the wait it calls `dispatch` with the events seen (0 after a time-out), so a source can
// also do periodic work.
struct PollRequest {
  int fd = -1;         // -1: no descriptor this round
  short events = 0;    // poll(2) events
  int timeoutMs = -1;  // -1: no time limit from this source
};
struct MainLoopSource {
  std::function<PollRequest()> prepare;
  std::function<void(short revents)> dispatch;
};
using MainLoopSourceId = int;
// Main-thread work only. The id stays unique for the process.
MainLoopSourceId AddMainLoopSource(MainLoopSource source);
void RemoveMainLoopSource(MainLoopSourceId id);
