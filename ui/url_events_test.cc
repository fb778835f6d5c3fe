// URL open requests: the latest text as the worker sees it, and real Open calls over a private
// session bus made by a real client (gdbus) while the main loop serves the bus.
#include "ui/url_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/app_bus.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "support/test_util.h"
#include "tests/ui/test_servers.h"
#include "ui/bundle_identity.h"

namespace {

TEST(URLEvents, NoRequestGivesNullAndLogsIt) {
  // In a fresh process, since other tests here record requests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, where a failed expectation would not reach the parent,
  // so both findings are folded into the exit status: 0 only if the result was empty and the log
  // line matched exactly. The call must come before Finish, since the call itself writes the line.
  EXPECT_EXIT(
      {
        CapturedStream err(stderr);
        bool none = !LatestURLRequest().has_value();
        bool logged = err.Finish() == "[Brindlex] [URL] Latest request is NULL\n";
        std::exit(none && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(URLEvents, LaterRequestReplacesEarlierOneAndEarlierCopiesStay) {
  CapturedStream err(stderr);
  RunOnMainThread([] { RecordURLRequest("first://a"); });
  std::optional<std::string> first = LatestURLRequest();
  RunOnMainThread([] { RecordURLRequest("second://b"); });
  std::optional<std::string> second = LatestURLRequest();
  std::string logged = err.Finish();
  EXPECT_EQ(first, "first://a");
  EXPECT_EQ(second, "second://b");
  // One search string holding three lines demands that they are adjacent and in order: the first
  // two come from the recording, the third from the read after it.
  EXPECT_NE(logged.find("[Brindlex] [URL] Request received to open URL second://b\n"
                        "[Brindlex] [URL] Converted URL to 'second://b'\n"
                        "[Brindlex] [URL] Latest request is 'second://b'\n"),
            std::string::npos)
      << logged;
}

TEST(URLEvents, ReadersSeeWholeTextsWhileRequestsArrive) {
  // The texts differ in both length and letter, so a mixture of two of them, or a cut-off one, is
  // not in the set and counts as torn.
  const std::set<std::string> recorded = {std::string(300, 'a'), std::string(5000, 'b'), "c"};
  // Recorded before the reader starts, so that an empty result in the loop below is an error and
  // not just an early read.
  RunOnMainThread([] { RecordURLRequest("c"); });
  CapturedStream err(stderr);  // keeps the many log lines out of the test output
  test_servers::MainLoopThread loop;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The read limit ends the thread even if `stop` is set late. Failures are only counted here
    // and checked after the join.
    for (int reads = 0; !stop && reads < 20000; ++reads) {
      std::optional<std::string> text = LatestURLRequest();
      if (!text || !recorded.count(*text)) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // `text` is captured by reference, which relies on RunOnMainThread returning only once the
    // work has run, as RegisterURLHandlerFor does with its `state`. The loops make 200 x 3 = 600
    // replacements.
    for (const std::string& text : recorded) RunOnMainThread([&] { RecordURLRequest(text); });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Gives each test its own session bus, bundle and main loop thread. A call travels from gdbus
// through the private daemon to the loop thread, which records it; the test thread then reads the
// result with LatestURLRequest.
class URLEventsOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which therefore has to cope with
    // an empty `loop_`.
    ASSERT_TRUE(bus_.Start()) << "dbus-daemon did not start";
    // Must precede the registration, which connects to the session bus, and stays set for the
    // gdbus clients started later.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str(), 1);
    bundle_ = dir_ / "Url Test.app";
    std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
    std::ofstream(bundle_ + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.url-test</string></dict></plist>\n";
    // The process name is passed as "unused" because the bundle's CFBundleIdentifier should decide
    // the name. The path turns dots into slashes and '-' into '_', as D-Bus path elements allow
    // only letters, digits and underscores.
    busName_ = ApplicationBusName(bundle_, "unused");
    objectPath_ = ApplicationObjectPath(busName_);
    ASSERT_EQ(busName_, "com.example.url-test");
    ASSERT_EQ(objectPath_, "/com/example/url_test");
    // The loop must be running before any call is made: it serves the bus while the test thread
    // waits for gdbus.
    loop_ = std::make_unique<test_servers::MainLoopThread>();
    CapturedStream err(stderr);
    RegisterURLHandlerFor(bundle_, "unused");
    registrationLog_ = err.Finish();
  }
  void TearDown() override {
    // The bus is stopped as main-thread work while the loop still runs, so this has to come before
    // `loop_` is reset.
    RunOnMainThread([] { StopAppBus(); });
    loop_.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // gdbus call ... <method> <arguments>: its exit status.
  int Call(const std::string& method, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {
        "gdbus",     "call",     "--session",
        "--dest",    busName_,   "--object-path",
        objectPath_, "--method", "org.freedesktop.Application." + method};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // gdbus waits for the reply and exits with a nonzero status on an error reply, which is how
    // the tests see a refusal. Reading the latest text straight after a 0 relies on the request
    // being recorded before it is answered.
    return RunAndWait(argv, true);
  }
  // The arguments are in GVariant text form: a list of strings, then an empty dictionary. The URI
  // goes between single quotes unescaped, so it must not contain one, and backslash sequences in
  // it are interpreted by gdbus.
  int Open(const std::string& uri) { return Call("Open", {"['" + uri + "']", "{}"}); }

  test_servers::PrivateSessionBus bus_;
  TempDir dir_;
  std::string bundle_, busName_, objectPath_, registrationLog_;
  std::unique_ptr<test_servers::MainLoopThread> loop_;
};

TEST_F(URLEventsOverTheBus, OpenRecordsEachUriAsTheLatest) {
  EXPECT_EQ(registrationLog_,
            "[Wrapper] Registering shared apple event manager handler\n"
            "[Brindlex] [URL] Receiving URL open requests as com.example.url-test at "
            "/com/example/url_test\n");
  ASSERT_EQ(Open("urltest://first/one"), 0);
  std::optional<std::string> first = LatestURLRequest();
  EXPECT_EQ(first, "urltest://first/one");
  ASSERT_EQ(Open("urltest://second?x=1&y=2"), 0);
  EXPECT_EQ(LatestURLRequest(), "urltest://second?x=1&y=2");
  EXPECT_EQ(first, "urltest://first/one");
  // Several URIs in one call: each is recorded in turn, the last stays.
  ASSERT_EQ(Call("Open", {"['urltest://a', 'urltest://b']", "{'desktop-startup-id': <'x'>}"}), 0);
  EXPECT_EQ(LatestURLRequest(), "urltest://b");
}

TEST_F(URLEventsOverTheBus, NonAsciiUriArrivesAsItsUtf8Bytes) {
  // Covers UTF-8 sequences of two, three and four bytes. Each run of hex escapes is followed by a
  // character that is no hex digit, which ends the escape.
  const std::string uri = "urltest://caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC?q=\xF0\x9F\x98\x80";
  ASSERT_EQ(Open(uri), 0);
  EXPECT_EQ(LatestURLRequest(), uri);
}

TEST_F(URLEventsOverTheBus, OverlongUriIsRefusedWholeAndLogged) {
  ASSERT_EQ(Open("urltest://kept"), 0);
  CapturedStream err(stderr);
  std::string longest = "urltest://" + std::string(kMaxOpenUriBytes - 10, 'x');
  std::string tooLong = longest + "x";
  EXPECT_NE(Call("Open", {"['urltest://ignored', '" + tooLong + "']", "{}"}), 0);
  std::string logged = err.Finish();
  EXPECT_NE(logged.find("[Brindlex] [URL] Refused a request to open a URL of 65537 bytes (at most "
                        "65536)\n"),
            std::string::npos)
      << logged.substr(0, 2000);
  EXPECT_EQ(LatestURLRequest(), "urltest://kept");
  ASSERT_EQ(Open(longest), 0);
  EXPECT_EQ(LatestURLRequest(), longest);
}

// gdbus's text form of a list of strings.
std::string UriList(const std::vector<std::string>& uris) {
  std::string list = "[";
  // A size of 1 means only the bracket is there, so the first item gets no separator: a and b give
  // ['a', 'b'].
  for (const std::string& uri : uris) list += (list.size() > 1 ? ", '" : "'") + uri + "'";
  return list + "]";
}

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(URLEventsOverTheBus, ManyUrisAreEachLoggedOnceAndTooManyAreRefusedWhole) {
  std::vector<std::string> uris;
  for (size_t i = 0; i < kMaxOpenUris; ++i) uris.push_back("urltest://n/" + std::to_string(i));
  CapturedStream err(stderr);
  ASSERT_EQ(Call("Open", {UriList(uris), "{}"}), 0);
  EXPECT_EQ(LatestURLRequest(), uris.back());
  uris.push_back("urltest://one-too-many");
  EXPECT_NE(Call("Open", {UriList(uris), "{}"}), 0);
  EXPECT_EQ(LatestURLRequest(), "urltest://n/999");
  std::string logged = err.Finish();
  // The refused call repeats the same 1000 URIs, so any of them logged from it would raise this
  // count.
  EXPECT_EQ(Occurrences(logged, "Request received to open URL urltest://n/"), kMaxOpenUris);
  // The newline ends the match, so n/70 or n/700 is not counted as n/7.
  EXPECT_EQ(Occurrences(logged, "Request received to open URL urltest://n/7\n"), 1u);
  EXPECT_EQ(Occurrences(logged, "Converted URL to"), 1u);
  EXPECT_EQ(Occurrences(logged, "one-too-many"), 0u);
  EXPECT_EQ(Occurrences(logged,
                        "[Brindlex] [URL] Refused a request to open more than 1000 URLs "
                        "at once\n"),
            1u);
}

TEST_F(URLEventsOverTheBus, ControlCharactersInAUriCannotForgeLogLines) {
  CapturedStream err(stderr);
  // gdbus reads "\n" and "\u001b" inside the quotes as the characters themselves.
  ASSERT_EQ(Open("urltest://a\\n[Wrapper] forged\\u001b[2J\\r"), 0);
  std::optional<std::string> latest = LatestURLRequest();
  std::string logged = err.Finish();
  EXPECT_EQ(latest, "urltest://a\n[Wrapper] forged\x1b[2J\r");  // stored as it came
  // Comparing the whole log shows that each message takes one real line, with newline, escape and
  // carriage return written as visible text.
  EXPECT_EQ(logged,
            "[Brindlex] [URL] Request received to open URL urltest://a\\n[Wrapper] forged"
            "\\x1b[2J\\r\n"
            "[Brindlex] [URL] Converted URL to 'urltest://a\\n[Wrapper] forged\\x1b[2J\\r'\n"
            "[Brindlex] [URL] Latest request is 'urltest://a\\n[Wrapper] forged\\x1b[2J\\r'\n");
}

TEST_F(URLEventsOverTheBus, NameOwnedElsewhereIsReported) {
  // Another connection owns the name, as a second running copy of the application would.
  sd_bus* other = nullptr;
  ASSERT_GE(sd_bus_open_user(&other), 0);
  // With flags 0 the owner does not allow replacement, so a later request for the name cannot take
  // it over.
  ASSERT_GE(sd_bus_request_name(other, "com.example.taken", 0), 0);
  CapturedStream err(stderr);
  // Starts as a different result, so the final check passes only if the work ran and reported the
  // taken name.
  AppBusResult result = AppBusResult::kFailed;
  RunOnMainThread([&] { result = StartAppBus("com.example.taken", "/com/example/taken", {}); });
  err.Finish();
  sd_bus_flush_close_unref(other);
  EXPECT_EQ(result, AppBusResult::kNameTaken);
}

TEST_F(URLEventsOverTheBus, ActivateIsAcceptedAndActionsAreNot) {
  ASSERT_EQ(Open("urltest://before"), 0);
  EXPECT_EQ(Call("Activate", {"{}"}), 0);
  EXPECT_NE(Call("ActivateAction", {"quit", "[]", "{}"}), 0);
  EXPECT_EQ(LatestURLRequest(), "urltest://before");
}

TEST(URLEventsWithoutBus, BusThatNeverAnswersHoldsStartUpForAboutASecond) {
  // The kernel completes connections to a listening socket that nobody serves: the client is
  // connected, and its greeting is never answered.
  TempDir dir;
  const std::string path = dir.path() + "/silent-bus";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below includes the terminating zero.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  CapturedStream err(stderr);
  const auto start = std::chrono::steady_clock::now();
  RegisterURLHandlerFor("", "silent-bus-test");
  const auto waited = std::chrono::steady_clock::now() - start;
  std::string logged = err.Finish();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  close(listener);
  // The log gives the limit as 1000 ms; five seconds leaves room for a slow machine while still
  // catching a wait without end.
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(logged,
            "[Wrapper] Registering shared apple event manager handler\n"
            "[Brindlex] [URL] The session bus did not answer within 1000 ms; URL open requests "
            "are not received\n");
  RunOnMainThread([] { StopAppBus(); });  // already closed: nothing to do
}

TEST(URLEventsWithoutBus, RegistrationLogsOneLineAndGoesOn) {
  TempDir dir;
  // Nothing creates this socket, so connecting fails at once and takes the "No session bus"
  // branch, not the timeout. Setting the variable also keeps the test away from a real session
  // bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus-here").c_str(), 1);
  CapturedStream err(stderr);
  RegisterURLHandlerFor("", "no-bus-test");
  std::string logged = err.Finish();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(logged,
            "[Wrapper] Registering shared apple event manager handler\n"
            "[Brindlex] [URL] No session bus; URL open requests are not received\n");
}

}  // namespace
