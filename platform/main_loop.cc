// The main loop: a work queue woken through an eventfd, and poll(2) over the registered sources.
// Threads: the queue and the running/stop flags are shared (queue lock); the sources belong to
// whichever thread holds the serve lock (the loop's thread while it runs); the serve lock is held
// for as long as main-thread work may run, and no code takes the queue lock while waiting for it.
#include "platform/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct LoopState {
  std::mutex serveMutex;  // held by the thread running main-thread work

  std::mutex queueMutex;  // guards the three values below
  std::deque<std::function<void()>> queue;
  bool running = false;
  bool stopRequested = false;

  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // Serve lock only.
  std::map<MainLoopSourceId, std::shared_ptr<MainLoopSource>> sources;
  MainLoopSourceId nextSourceId = 1;
};

LoopState& Loop() {
  // Never destroyed: the worker may end the process with exit() while the loop still runs.
  static auto* state = new LoopState();
  return *state;
}

thread_local bool tServing = false;

// Marks the calling thread as the main thread while it holds the serve lock.
struct ServingScope {
  ServingScope() { tServing = true; }
  ~ServingScope() { tServing = false; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
};

void Wake(LoopState& loop) {
  const uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(loop.wakeFd, &one, sizeof one);
}

// Runs what is queued now; work queued meanwhile waits for the next round.
void RunQueued(LoopState& loop) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop.queueMutex);
    batch.swap(loop.queue);
  }
  for (auto& work : batch) work();
}

void DrainWakeFd(LoopState& loop) {
  uint64_t count;
  while (read(loop.wakeFd, &count, sizeof count) > 0) {
  }
}

void ServeOneRound(LoopState& loop) {
  std::vector<pollfd> fds;
  std::vector<std::pair<MainLoopSourceId, size_t>> polled;  // source id, index in fds or npos
  fds.push_back({loop.wakeFd, POLLIN, 0});
  int timeoutMs = -1;
  for (auto& [id, source] : loop.sources) {
    PollRequest request = source->prepare ? source->prepare() : PollRequest{};
    size_t index = static_cast<size_t>(-1);
    if (request.fd >= 0) {
      index = fds.size();
      fds.push_back({request.fd, request.events, 0});
    }
    polled.emplace_back(id, index);
    if (request.timeoutMs >= 0 && (timeoutMs < 0 || request.timeoutMs < timeoutMs)) {
      timeoutMs = request.timeoutMs;
    }
  }
  {
    std::lock_guard lock(loop.queueMutex);
    if (!loop.queue.empty() || loop.stopRequested) timeoutMs = 0;
  }
  int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0 && errno != EINTR) return;
  if (ready > 0 && (fds[0].revents & POLLIN)) DrainWakeFd(loop);
  for (auto [id, index] : polled) {
    auto found = loop.sources.find(id);
    if (found == loop.sources.end()) continue;               // removed by an earlier dispatch
    std::shared_ptr<MainLoopSource> source = found->second;  // survives its own removal
    short revents = (ready > 0 && index != static_cast<size_t>(-1)) ? fds[index].revents : short{0};
    if (source->dispatch) source->dispatch(revents);
  }
}

}  // namespace

void RunMainLoop() {
  LoopState& loop = Loop();
  {
    // Set before taking the serve lock: a hand-off from now on queues and waits for us, instead
    // of waiting for the serve lock that this loop holds until it stops.
    std::lock_guard lock(loop.queueMutex);
    loop.running = true;
  }
  std::lock_guard serve(loop.serveMutex);
  ServingScope serving;
  for (;;) {
    RunQueued(loop);
    {
      std::lock_guard lock(loop.queueMutex);
      if (loop.stopRequested) {
        loop.running = false;
        loop.stopRequested = false;
        break;
      }
    }
    ServeOneRound(loop);
  }
  // Work queued before `running` went false is still ours; later work runs on its caller.
  RunQueued(loop);
}

void StopMainLoop() {
  LoopState& loop = Loop();
  {
    std::lock_guard lock(loop.queueMutex);
    loop.stopRequested = true;
  }
  Wake(loop);
}

void RunOnMainThread(const std::function<void()>& work) {
  if (tServing) {
    work();
    return;
  }
  LoopState& loop = Loop();
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  bool queued = false;
  {
    std::lock_guard lock(loop.queueMutex);
    if (loop.running) {
      loop.queue.push_back([&] {
        work();
        std::lock_guard doneLock(doneMutex);
        done = true;
        doneSignal.notify_one();
      });
      queued = true;
    }
  }
  if (queued) {
    Wake(loop);
    std::unique_lock doneLock(doneMutex);
    doneSignal.wait(doneLock, [&] { return done; });
    return;
  }
  // No loop: serve here, after what was queued before us.
  std::lock_guard serve(loop.serveMutex);
  ServingScope serving;
  RunQueued(loop);
  work();
}

void PostToMainThread(std::function<void()> work) {
  LoopState& loop = Loop();
  {
    std::lock_guard lock(loop.queueMutex);
    loop.queue.push_back(std::move(work));
  }
  Wake(loop);
}

bool OnMainThread() { return tServing; }

MainLoopSourceId AddMainLoopSource(MainLoopSource source) {
  LoopState& loop = Loop();
  MainLoopSourceId id = loop.nextSourceId++;
  loop.sources.emplace(id, std::make_shared<MainLoopSource>(std::move(source)));
  return id;
}

void RemoveMainLoopSource(MainLoopSourceId id) { Loop().sources.erase(id); }
