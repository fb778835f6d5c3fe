// The launch thread and the main loop of the launcher, each run in a forked child because they
// end the process.
#include "launcher/launcher_entry.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/main_loop.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LoadDefaultAppMenu, RetitlesWithTheProcessNameOutsideABundle) {
  const AppMenu menu = LoadDefaultAppMenu();
  ASSERT_FALSE(menu.itemTitles.empty());
  const std::string name = program_invocation_short_name;
  EXPECT_EQ(menu.itemTitles.front(), "About " + name);
  EXPECT_EQ(menu.itemTitles.back(), "Quit " + name);
}

TEST(LaunchThread, WithoutAMainClassEndsWithStatus1AfterTheLoopServes) {
  const ChildResult child = RunInChild([] {
    auto launch = std::make_shared<LauncherLaunch>();
    launch->args.jvmOptions = {"-Xmx64m"};
    StartLaunchThread(launch);
    RunLauncherMainLoop();
  });
  EXPECT_EQ(child.exitStatus, 1) << child.output;
  const std::size_t running = child.output.find("[Launcher] Main loop running\n");
  const std::size_t error = child.output.find("[ERROR] No class specified. Exiting...\n");
  ASSERT_NE(running, std::string::npos) << child.output;
  ASSERT_NE(error, std::string::npos) << child.output;
  EXPECT_LT(running, error);
  EXPECT_THAT(child.output, Not(HasSubstr("[JNILaunch]")));
}

TEST(RunLauncherMainLoop, ALoopThatReturnsEndsOnlyItsOwnThread) {
  const ChildResult child = RunInChild([] {
    // On a thread of its own: the thread's end unwinds its stack, which must hold no frame of
    // the test framework.
    pthread_t loopThread;
    PostToMainThread(StopMainLoop);
    if (pthread_create(
            &loopThread, nullptr,
            [](void*) -> void* {
              RunLauncherMainLoop();
              std::printf("returned\n");
              return nullptr;
            },
            nullptr) != 0) {
      return 2;
    }
    pthread_join(loopThread, nullptr);
    return 7;  // the process goes on until another thread ends it
  });
  EXPECT_EQ(child.exitStatus, 7) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[Launcher] Main loop ended"));
  EXPECT_THAT(child.output, Not(HasSubstr("returned")));
}

}  // namespace
