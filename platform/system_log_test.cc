// The system log line: one line to standard error, and the same text to syslog(3), received
// here on a private /dev/log socket in a child with its own mount namespace.
#include "platform/system_log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/test_util.h"

namespace {

TEST(SystemLog, OneLineToStandardError) {
  CapturedStderr err;
  SystemLog("[Brindlex] [URL] Latest request is '%s'\n", "app://open?x=%s");
  SystemLog("[Rename] Unable to move item: %s", "reason");
  SystemLog("%s", "");
  EXPECT_EQ(err.Finish(),
            "[Brindlex] [URL] Latest request is 'app://open?x=%s'\n"
            "[Rename] Unable to move item: reason\n"
            "\n");
}

TEST(SystemLog, SameTextReachesSyslog) {
  ChildResult child = RunInChild([] {
    closelog();  // a connection inherited from the parent would reach the real system log
    // A tmpfs over /dev in this namespace only, holding nothing but our own log socket.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      return 77;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return 78;
    CapturedStderr err;
    SystemLog("[Test] launch %d failed\n", 5);
    std::string errText = err.Finish();
    char buffer[1024];
    ssize_t got = recv(sock, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (got <= 0) return 2;
    std::string received(buffer, static_cast<std::size_t>(got));
    // "<priority>timestamp tag[pid]: message", the message without its line end.
    bool ok = received.ends_with(": [Test] launch 5 failed") && received.starts_with("<13>") &&
              errText == "[Test] launch 5 failed\n";
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(child.exited());
  if (child.exitStatus == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(child.exitStatus, 0);
}

}  // namespace
