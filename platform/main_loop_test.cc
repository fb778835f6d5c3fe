/*
 * Runs the main loop on real threads and checks where handed-off work runs, in what order, and
 * when the caller continues. Most tests hold a LoopThread, which starts the loop and stops it
 * again at the end of its scope. That matters because queue, flags and sources belong to one state
 * shared by the whole process, so anything left behind would reach the next test.
 */
#include "platform/main_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs the loop on a thread of its own for the scope's lifetime.
struct LoopThread {
  std::thread thread{RunMainLoop};
  LoopThread() {
    // Posted work waits for the loop, so once it has run the loop serves.
    std::atomic<bool> serving{false};
    PostToMainThread([&] { serving = true; });
    while (!serving) std::this_thread::yield();
  }
  ~LoopThread() {
    // The stop must come first: the loop doesn't return by itself, so join() would wait forever.
    StopMainLoop();
    thread.join();
  }
};

TEST(MainLoop, SynchronousHandOffRunsOnTheLoopThreadAndWaits) {
  LoopThread loop;
  std::thread::id ranOn;
  int value = 0;
  bool onMain = false;
  RunOnMainThread([&] {
    ranOn = std::this_thread::get_id();
    onMain = OnMainThread();
    value = 42;
  });
  EXPECT_EQ(value, 42);  // done when the call returns
  EXPECT_EQ(ranOn, loop.thread.get_id());
  EXPECT_TRUE(onMain);
  // The mark is kept per thread, so the test's own thread doesn't count as main while the loop
  // runs elsewhere.
  EXPECT_FALSE(OnMainThread());
}

TEST(MainLoop, HandOffFromMainThreadWorkRunsInline) {
  LoopThread loop;
  std::vector<int> order;
  RunOnMainThread([&] {
    order.push_back(1);
    RunOnMainThread([&] { order.push_back(2); });  // would deadlock if it queued and waited
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainLoop, PostedWorkRunsInOrderBeforeLaterSynchronousWork) {
  LoopThread loop;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) PostToMainThread([&order, i] { order.push_back(i); });
  // Goes through the same queue as the posted work, so its return means all 100 earlier pieces
  // have run and order can be read without a lock.
  RunOnMainThread([&] { order.push_back(100); });
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(MainLoop, WithoutALoopHandOffRunsOnTheCallerAfterQueuedWork) {
  std::vector<int> order;
  // With no loop running this only stays queued, until the hand-off below runs it first.
  PostToMainThread([&] { order.push_back(1); });
  bool onMain = false;
  RunOnMainThread([&] {
    onMain = OnMainThread();
    order.push_back(2);
  });
  EXPECT_TRUE(onMain);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(OnMainThread());
}

TEST(MainLoop, ManyThreadsHandingOffWhileTheLoopStopsAllFinish) {
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  {
    LoopThread loop;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) RunOnMainThread([&] { done.fetch_add(1); });
      });
    }
  }  // the loop stops while the callers still hand off; their work then runs on them
  for (auto& caller : callers) caller.join();
  // A hand-off queued just as the loop stops must still be run by the loop's last drain; if it
  // were lost, its caller would never return and join() above would hang.
  EXPECT_EQ(done.load(), 8 * 200);
}

TEST(MainLoop, SourcesAreServedOnTheLoopAndMayRemoveThemselves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LoopThread loop;
  std::atomic<int> bytesSeen{0};
  std::atomic<bool> servedOnMain{true};
  // Set inside main-thread work, before the loop can poll the new source, so dispatch finds the
  // final id.
  MainLoopSourceId id = 0;
  RunOnMainThread([&] {
    id = AddMainLoopSource({[&] {
                              return PollRequest{fds[0], POLLIN, -1};
                            },
                            [&](short revents) {
                              if (!(revents & POLLIN)) return;
                              servedOnMain = servedOnMain && OnMainThread();
                              char c = 0;
                              // One byte per dispatch is enough: poll reports the descriptor again
                              // while bytes remain.
                              if (read(fds[0], &c, 1) == 1) ++bytesSeen;
                              if (c == 'x') RemoveMainLoopSource(id);
                            }});
  });
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  while (bytesSeen < 2) std::this_thread::yield();
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  while (bytesSeen < 3) std::this_thread::yield();
  // Removed after 'x': 'y' stays unread however often the loop goes round.
  for (int i = 0; i < 5; ++i) RunOnMainThread([] {});
  EXPECT_EQ(bytesSeen.load(), 3);
  EXPECT_TRUE(servedOnMain);
  // The source is gone by now, so the loop, still running, no longer polls this descriptor.
  close(fds[0]);
  close(fds[1]);
}

TEST(MainLoop, ASourceTimeOutBringsADispatchWithoutEvents) {
  LoopThread loop;
  std::atomic<int> timeouts{0};
  MainLoopSourceId id = 0;
  RunOnMainThread([&] {
    id = AddMainLoopSource({[] {
                              return PollRequest{-1, 0, 5};
                            },
                            [&](short revents) {
                              if (revents == 0) ++timeouts;
                            }});
  });
  while (timeouts < 3) std::this_thread::yield();
  // Needed before the test ends: the source's dispatch refers to the local counter, which is
  // destroyed before the loop stops.
  RunOnMainThread([&] { RemoveMainLoopSource(id); });
  SUCCEED();
}

}  // namespace
