/*
 * Checks the builders of desktop entry and D-Bus service text in two ways. The plain tests compare
 * escaped strings and whole key lines with expected text. The fixture tests write the built text
 * to disk, let gio or dbus-daemon start a shell script from it, and compare the arguments that
 * script recorded. A fixture test skips itself where its reader is not installed.
 */
#include "platform/desktop_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/process.h"
#include "support/test_util.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Doubling of percent signs does not depend on quoting: 100% becomes 100%% without quotes, while
// "a b%" gets both. An empty argument must become a pair of quotes, or it would vanish from the
// command line.
TEST(DesktopEntry, ExecArgumentsAreQuotedOnlyWhereTheDesktopEntryStandardAsks) {
  struct Case {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"--flag=1", "--flag=1"},
      {"", "\"\""},
      {"/a b/c", "\"/a b/c\""},
      {"100%", "100%%"},
      {"a b%", "\"a b%%\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME", "\"\\$HOME\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"`cmd`", "\"\\`cmd\\`\""},
      {"it's", "\"it's\""},
      {"a;b", "\"a;b\""},
      {"~user", "\"~user\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteExecArgument(c.argument), c.quoted) << c.argument;
  }
}

TEST(DesktopEntry, TextsAreValidUtf8WithoutControlCharacters) {
  EXPECT_EQ(DesktopText("Caf\xc3\xa9"), "Caf\xc3\xa9");
  // The literals are split because a hex escape swallows every hex digit after it: written in one
  // piece, the b would become part of the escape. The stray byte turns into U+FFFD, the three
  // bytes ef bf bd.
  EXPECT_EQ(DesktopText("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  // Each of the two bytes gets a replacement character of its own.
  EXPECT_EQ(DesktopText("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // an overlong "/"
  EXPECT_EQ(DesktopText("two\nlines\ttab"), "two lines tab");
  // Unlike DesktopText, this keeps the characters and escapes them. The leading space needs \s
  // because key file readers drop blanks after the equals sign.
  EXPECT_EQ(EscapeKeyFileValue(" lead\\in\n"), "\\slead\\\\in\\n");
}

TEST(DesktopEntry, ListsEndEachItemWithASemicolonAndEscapeOnesInside) {
  DesktopEntry entry;
  entry.name = "Demo";
  entry.exec = {"/opt/demo/wrapper"};
  entry.execFieldCode = "%u";
  // The second category holds a semicolon itself; unescaped, a reader would split it and see three
  // categories.
  entry.categories = {"Development", "X-Odd;Name"};
  entry.mimeTypes = {"x-scheme-handler/demo", "x-scheme-handler/demo-two"};
  const std::string text = DesktopEntryText(entry);
  // The line breaks at both ends of the pattern make it match a whole line, so extra text before
  // or after the value fails too.
  EXPECT_THAT(text, HasSubstr("\nExec=/opt/demo/wrapper %u\n"));
  EXPECT_THAT(text, HasSubstr("\nCategories=Development;X-Odd\\;Name;\n"));
  EXPECT_THAT(text, HasSubstr("\nMimeType=x-scheme-handler/demo;x-scheme-handler/demo-two;\n"));
  // Fields left empty must leave out their key altogether, not write it with an empty value.
  EXPECT_EQ(text.find("Comment="), std::string::npos);
  EXPECT_EQ(text.find("Actions="), std::string::npos);
}

TEST(DesktopEntry, ServiceFileQuotingAndALineEndThatCannotBeCarried) {
  EXPECT_EQ(DBusServiceText("com.example.App", {"/opt/app/wrapper"}),
            "[D-BUS Service]\nName=com.example.App\nExec=/opt/app/wrapper\n");
  // Two layers of escaping meet here. Shell-style quoting turns it's into 'it'\''s', then the key
  // file layer doubles each backslash, which gives 'it'\\''s' in the file.
  EXPECT_EQ(DBusServiceText("a.b", {"/x y/it's", "", "a\\b"}),
            "[D-BUS Service]\nName=a.b\nExec='/x y/it'\\\\''s' '' 'a\\\\b'\n");
  EXPECT_EQ(DBusServiceText("a.b", {"/x\ny"}), std::nullopt);
}

// The real readers: GLib's desktop entry launcher (gio launch) and the D-Bus daemon's activation
// run a recorder program kept under a folder whose name holds every character the two quoting
// rules treat specially, and it must receive exactly the arguments the file was made from.
class DesktopFilesWithRealReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "a b $x 'q' \"dq\" back\\slash `t` (p);&|<>~*?#";
    std::filesystem::create_directories(folder_);
    recorder_ = folder_ + "/record";
    record_ = dir_ / "record.txt";
    // The script writes to a .part file and renames it when complete, so Recorded(), which waits
    // only for the final name to exist, can't read half a record. Brackets around each argument
    // make empty ones and blanks at the ends visible.
    WriteFile(recorder_, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" +
                             record_ + ".part\" && mv \"" + record_ + ".part\" \"" + record_ +
                             "\"\n");
    ASSERT_EQ(chmod(recorder_.c_str(), 0755), 0);
  }

  // What the recorder wrote, once it has (waits up to 5 s).
  std::string Recorded() {
    for (int i = 0; i < 100 && !std::filesystem::exists(record_); ++i) {
      usleep(50 * 1000);
    }
    return ReadFile(record_);
  }

  TempDir dir_{"/tmp", "desktop-entry-test"};
  std::string folder_, recorder_, record_;
};

TEST_F(DesktopFilesWithRealReaders, GioLaunchPassesTheQuotedArgumentsUnchanged) {
  if (!std::filesystem::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio";
  DesktopEntry entry;
  entry.name = "Demo \"quoted\" Caf\xc3\xa9";
  entry.comment = "Opens demo: links";
  entry.exec = {recorder_, "--from=100% sure", "a\\b \"c\" $d `e`"};
  entry.execFieldCode = "%u";
  entry.tryExec = recorder_;
  entry.icon = "com.example.Demo";
  entry.categories = {"Development", "IDE"};
  entry.mimeTypes = {"x-scheme-handler/demo"};
  // gio launch runs the main Exec line, so this action is only written to the file and seen by the
  // validator, never started.
  entry.actions = {{"Remove", "Remove Demo", {recorder_, "BXREMOVE_INSTALLATION"}}};
  const std::string file = dir_ / "com.example.Demo.desktop";
  WriteFile(file, DesktopEntryText(entry));

  if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(RunAndWait({"/usr/bin/desktop-file-validate", file}), 0) << ReadFile(file);
  }
  // The space, the & and the %41 must reach the recorder as they are: one argument, not split and
  // not decoded.
  const std::string url = "demo://open?a=1&b=%41 x";
  ASSERT_EQ(RunAndWait({"/usr/bin/gio", "launch", file, url}), 0) << ReadFile(file);
  // The exit status of gio covers the launch, not the end of the started program, hence the wait
  // inside Recorded().
  EXPECT_EQ(Recorded(), "[--from=100% sure]\n[a\\b \"c\" $d `e`]\n[" + url + "]\n")
      << ReadFile(file);
}

TEST_F(DesktopFilesWithRealReaders, TheBusDaemonStartsTheServiceWithItsArguments) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  const std::string services = dir_ / "services";
  std::filesystem::create_directories(services);
  std::optional<std::string> text =
      DBusServiceText("com.example.Recorded", {recorder_, "it's \"here\"", "$HOME", "a\\b"});
  ASSERT_TRUE(text);
  WriteFile(services + "/com.example.Recorded.service", *text);
  const std::string config = dir_ / "bus.conf";
  // A private session bus: its socket and its only service folder lie in the temporary folder, so
  // the user's own bus and services play no part.
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                std::string(dir_ / "bus") + "</listen><auth>EXTERNAL</auth><servicedir>" +
                services +
                "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                "</busconfig>\n");
  pid_t daemon = -1;
  // With --nofork the spawned process stays the daemon itself, so the pid stored here is the right
  // one to signal and wait for at the end.
  ASSERT_EQ(
      SpawnProcess({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"},
                   &daemon),
      0);
  // The call fails once the recorder ends without taking the name; it has run by then.
  for (int i = 0; i < 50 && !std::filesystem::exists(dir_ / "bus"); ++i) usleep(50 * 1000);
  (void)RunAndWait({"/usr/bin/dbus-send", "--bus=unix:path=" + std::string(dir_ / "bus"),
                    "--print-reply", "--reply-timeout=500", "--dest=com.example.Recorded",
                    "/com/example/Recorded", "org.freedesktop.Application.Activate",
                    "dict:string:string:"});
  // An EXPECT rather than an ASSERT, so that a mismatch still lets the test go on and end the
  // daemon.
  EXPECT_EQ(Recorded(), "[it's \"here\"]\n[$HOME]\n[a\\b]\n");
  kill(daemon, SIGTERM);
  (void)WaitProcess(daemon);
}

}  // namespace
