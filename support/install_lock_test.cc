// The install lock between processes: a second start waits for the first and says so; a lock
// file that cannot be had leaves the start unlocked instead of stopping it.
#include "support/install_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(InstallLockTest, ASecondHolderWaitsUntilTheFirstLetsGo) {
  TempDir master;
  CapturedStdout quiet;
  InstallLock first = InstallLock::Acquire(master.path());
  ASSERT_TRUE(first.held());
  std::atomic<bool> childDone{false};
  ChildResult child;
  std::thread waiter([&] {
    child = RunInChild([&] {
      first.Release();  // the copy of the descriptor a fork hands down would hold the lock too
      InstallLock second = InstallLock::Acquire(master.path());
      std::printf("held=%d\n", second.held() ? 1 : 0);
    });
    childDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(childDone) << "the second start did not wait";
  first.Release();
  waiter.join();
  (void)quiet.Finish();
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_THAT(child.output, HasSubstr("Another start is installing into " + master.path() +
                                      "; waiting for it to finish\n"));
  EXPECT_THAT(child.output, HasSubstr("deciding afresh\n"));
  EXPECT_THAT(child.output, HasSubstr("held=1\n"));
  EXPECT_EQ(fs::status(master / std::string(kInstallLockName)).permissions(), fs::perms(0644));
  // Given back, it is free again at once.
  first = InstallLock::Acquire(master.path());
  EXPECT_TRUE(first.held());
}

TEST(InstallLockTest, ALockFileThatCannotBeHadLeavesTheStartUnlocked) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directories(dir / "linked");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere/target", dir / "linked/" + std::string(kInstallLockName));
  for (const std::string& master : {dir / "missing", dir / "file", dir / "linked"}) {
    SCOPED_TRACE(master);
    CapturedStdout out;
    const InstallLock lock = InstallLock::Acquire(master);
    EXPECT_FALSE(lock.held());
    EXPECT_THAT(out.Finish(), HasSubstr("going on without it\n"));
  }
  // The link was not followed: nothing was made where it points.
  EXPECT_FALSE(fs::exists(dir / "elsewhere/target"));
}

}  // namespace
