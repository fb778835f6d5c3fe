// The sentinel update URL, the update site's file names and the version file fetch.
#include "net/update_urls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "net/downloader.h"
#include "support/log.h"
#include "support/test_util.h"
#include "support/text.h"
#include "tests/http/test_server.h"

namespace {

TEST(UpdateURLs, SentinelIsRecognisedByItsBeginning) {
  struct Case {
    std::optional<std::string_view> text;
    bool sentinel;
  } cases[] = {
      {kSentinelUpdateURL, true},
      {"http://127.0.0.1:0/some/path/", true},
      {std::nullopt, false},
      {"", false},
      {"http://127.0.0.1:0", false},  // shorter than the sentinel
      {"http://127.0.0.1:8080/", false},
      {"https://127.0.0.1:0/", false},
  };
  for (const Case& c : cases) {
    // An absent text is printed as "(none)", so a failing row can be told from the empty string.
    EXPECT_EQ(IsSentinelUpdateURL(c.text), c.sentinel) << c.text.value_or("(none)");
  }
}

// Whatever fetches the sentinel is refused at once, without leaving the machine.
TEST(UpdateURLs, FetchingTheSentinelFailsAtOnce) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, 1024);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadURL(std::string(kSentinelUpdateURL) + "Brindlex-jre-version.txt", *buffer), -1);
  // The result alone would not show how long the failure took; the steady clock keeps wall-clock
  // changes out of the measure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(UpdateURLs, SiteFileNames) {
  EXPECT_EQ(VersionFileName("jre"), "Brindlex-jre-version.txt");
  // A fixed time makes the whole URL predictable, so it can be compared as one literal.
  EXPECT_EQ(VersionFileURL("http://127.0.0.1/site/", "jre", 1734739200123ull),
            "http://127.0.0.1/site/Brindlex-jre-version.txt?time=1734739200123");
  EXPECT_EQ(RuntimeArchiveURL("http://127.0.0.1/site/", "jre-mac", "17.0.2"),
            "http://127.0.0.1/site/Brindlex-jre-mac-17.0.2-archive.p2.l2");
}

TEST(FetchVersionFile, SkipsTheSentinel) {
  TempDir folder;
  CapturedStdout log;
  // The added "app/" makes the text longer than the sentinel, so the skip must come from the
  // prefix match, not from equality.
  FetchVersionFile(folder.path(), std::string(kSentinelUpdateURL) + "app/", "jre");
  EXPECT_TRUE(log.Finish().ends_with("[Extractor] Invalid Update URL. Skipping...\n"));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Two fetches a millisecond apart ask for distinct URLs, each stamped with the current time.
TEST(FetchVersionFile, SavesTheFileUnderItsNameAndStampsEachRequest) {
  TempDir site;
  TempDir folder;
  WriteFile(site / "Brindlex-jre-version.txt", "17.0.2\n");
  TestHTTPServer server(site.path(), {"--request-log", site / "requests.log"});
  ASSERT_TRUE(server.running());
  std::string updateURL = server.url("/files/");
  // Read before the first request, as after is read once the last has returned, so both stamps
  // must lie between the two.
  uint64_t before = CurrentTimeMillis();
  FetchVersionFile(folder.path(), updateURL, "jre");
  uint64_t first = CurrentTimeMillis();
  // The value in first is read after the first fetch took its stamp, so once the clock moves past
  // it the second stamp is larger. Without the wait both fetches could fall in one millisecond and
  // share a stamp.
  while (CurrentTimeMillis() == first) {
  }
  FetchVersionFile(folder.path(), updateURL, "jre");
  uint64_t after = CurrentTimeMillis();

  // Both fetches target this path, so a second copy appended to the first would fail here.
  EXPECT_EQ(ReadFile(folder / "Brindlex-jre-version.txt"), "17.0.2\n");
  std::vector<std::string> requests = SplitString(ReadFile(site / "requests.log"), '\n');
  ASSERT_EQ(requests.size(), 2u);
  std::set<uint64_t> stamps;
  for (const std::string& request : requests) {
    const std::string prefix = "/files/Brindlex-jre-version.txt?time=";
    // This must stop the test on a mismatch, because the next step cuts the prefix off by length
    // and std::stoull throws when no digits follow.
    ASSERT_TRUE(request.starts_with(prefix)) << request;
    uint64_t stamp = std::stoull(request.substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    stamps.insert(stamp);
  }
  // The set drops duplicates, so two equal stamps would leave a size of 1.
  EXPECT_EQ(stamps.size(), 2u);
}

}  // namespace
