// DownloadURL against the test HTTP server on 127.0.0.1: what reaches the ring buffer, the
// result, the system-log lines, the idle time-out, what a hostile site cannot make it take
// (error pages, other schemes, floods, trickles), and the delegate steps on their own.
#include "net/downloader.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/test_util.h"
#include "support/text.h"
#include "tests/http/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Received {
  int result = 0;
  std::string bytes;
};

// Downloads while another thread drains the buffer, as the pipelines do. The drain ends only
// when the buffer is closed, so a download that left it open would hang here.
Received DownloadAll(const std::string& url, const DownloadLimits& limits = {}) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, 102400);
  Received received;
  std::thread consumer([&] {
    std::array<uint8_t, 4096> chunk;
    int count;
    while ((count = RBRead(*buffer, chunk)) > 0) {
      received.bytes.append(reinterpret_cast<const char*>(chunk.data()), count);
    }
  });
  received.result = DownloadURL(url, *buffer, limits);
  consumer.join();
  return received;
}

// A loopback port where nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

// Environment variables set for one scope, the old values put back after it. Only while the test
// runs alone (no other thread reads the environment).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DownloaderTest : public ServedFolderTest {
 protected:
  static void SetUpTestSuite() {
    WriteFile(ServedFolder() / "data.bin", Data());
    WriteFile(ServedFolder() / "slow.txt", "twelve bytes");
    WriteFile(ServedFolder() / "empty.txt", "");
    WriteFile(ServedFolder() / "limit.bin", Data().substr(0, 4096));
    StartServing();
  }
  // Larger than two ring buffers, so it moves in many pieces.
  static const std::string& Data() {
    static const std::string data = TestBytes(300000, 1);
    return data;
  }
};

TEST_F(DownloaderTest, DeliversWhatTheServerSends) {
  const std::string missingBody = "no such resource here\n";
  struct Case {
    std::string path;
    int result;
    std::string bytes;
  } cases[] = {
      {"/files/data.bin", 0, Data()},
      {"/files/data.bin?chunked=1", 0, Data()},
      {"/empty", 0, ""},
      // Only the final response's body arrives, not the redirect's own.
      {"/redirect?to=/files/data.bin", 0, Data()},
      // A body sent with a content encoding arrives decoded.
      {"/gzip/data.bin", 0, Data()},
      // What arrived before the connection dropped is kept.
      {"/files/data.bin?drop=150000", -1, Data().substr(0, 150000)},
  };
  for (const Case& c : cases) {
    Received received = DownloadAll(Server().url(c.path));
    EXPECT_EQ(received.result, c.result) << c.path;
    EXPECT_EQ(received.bytes.size(), c.bytes.size()) << c.path;
    EXPECT_TRUE(received.bytes == c.bytes) << c.path;
  }
}

// Counts the occurrences of `part` in a captured log.
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A response whose status is not 2xx is an error page, whatever its body looks like: nothing of
// it reaches the reader and the transfer fails with the status, also with an empty body, and
// also when it answers the request for the rest of a broken transfer.
TEST_F(DownloaderTest, AnErrorStatusFailsTheTransfer) {
  struct Case {
    std::string path;
    std::string status;
    std::string bytes;  // what reached the reader
  } cases[] = {
      {"/missing", "HTTP status 404", ""},
      {"/files/data.bin?status=503", "HTTP status 503", ""},
      {"/files/empty.txt?status=404", "HTTP status 404", ""},
      {"/files/data.bin?status=302", "HTTP status 302", ""},  // a redirect that goes nowhere
      {"/files/data.bin?dropat=150000&validator=etag&rangestatus=404", "(status 404)",
       Data().substr(0, 150000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedStderr log;
    Received received = DownloadAll(Server().url(c.path));
    const std::string text = log.Finish();
    EXPECT_EQ(received.result, -1);
    EXPECT_TRUE(received.bytes == c.bytes) << received.bytes.size();
    EXPECT_EQ(CountOf(text, "Download failed! Error - "), 1) << text;
    EXPECT_NE(text.find(c.status), std::string::npos) << text;
  }
}

// Only http and https are fetched. Anything else, a URL without a scheme above all (libcurl
// would guess a host from it, and a proxy would fetch it), fails without a request: the proxy
// named in the environment, a second test server, is never asked. Redirects are held to the same
// schemes.
TEST_F(DownloaderTest, OnlyHttpAndHttpsURLsAreFetched) {
  TempDir proxyFolder;
  TestHTTPServer proxy(proxyFolder.path(), {"--request-log", proxyFolder / "requests.log"});
  ASSERT_TRUE(proxy.running());
  const std::string port = std::to_string(Server().port());
  ScopedEnvironment environment({{"http_proxy", proxy.url("")},
                                 {"HTTPS_PROXY", proxy.url("")},
                                 {"ALL_PROXY", proxy.url("")},
                                 {"no_proxy", ""},
                                 {"NO_PROXY", ""}});
  for (const std::string& url :
       {std::string(""), std::string("Brindlex-Mac64JRE-version.txt?time=1"),
        "127.0.0.1:" + port + "/files/data.bin", "file://" + (ServedFolder() / "data.bin"),
        "ftp://127.0.0.1:" + port + "/files/data.bin", " http://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    CapturedStderr log;
    Received received = DownloadAll(url);
    const std::string text = log.Finish();
    EXPECT_EQ(received.result, -1);
    EXPECT_EQ(received.bytes, "");
    EXPECT_EQ(CountOf(text, "Download failed! Error - Only http and https URLs are fetched."), 1)
        << text;
  }
  EXPECT_EQ(ReadFile(proxyFolder / "requests.log"), "");

  Received upperCase = DownloadAll("HTTP://127.0.0.1:" + port + "/files/slow.txt");
  EXPECT_EQ(upperCase.result, 0);
  EXPECT_EQ(upperCase.bytes, "twelve bytes");
  Received redirected =
      DownloadAll(Server().url("/redirect?to=file://" + (ServedFolder() / "data.bin")));
  EXPECT_EQ(redirected.result, -1);
  EXPECT_EQ(redirected.bytes, "");
}

// A body past the limit fails the transfer, whether its length is declared (and refused before
// the body), unknown (an endless chunked body) or hidden by a content encoding (a gzip bomb:
// about a megabyte that inflates to a gigabyte); it is not resumed. A body of exactly the limit
// arrives.
TEST_F(DownloaderTest, ABodyPastTheLimitFailsTheTransfer) {
  DownloadLimits limits;
  limits.maxBytes = 4096;
  for (const char* path : {"/files/data.bin?validator=etag",
                           "/files/slow.txt?chunked=1&tail=100000000000&validator=etag",
                           "/files/slow.txt?bomb=1024"}) {
    SCOPED_TRACE(path);
    CapturedStderr log;
    Received received = DownloadAll(Server().url(path), limits);
    const std::string text = log.Finish();
    EXPECT_EQ(received.result, -1);
    EXPECT_LE(received.bytes.size(), 4096u);
    EXPECT_NE(text.find("larger than the 4096 bytes allowed"), std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "asking for the rest"), 0) << text;
  }
  Received atTheLimit = DownloadAll(Server().url("/files/limit.bin?chunked=1"), limits);
  EXPECT_EQ(atTheLimit.result, 0);
  EXPECT_TRUE(atTheLimit.bytes == Data().substr(0, 4096));
}

// A transfer that stays below the low speed for the low-speed time fails like a dropped
// connection: resumed when it can be (here the answer to the range comes at full speed), else a
// failure.
TEST_F(DownloaderTest, ATrickleBelowTheLowSpeedIsCutAndResumed) {
  DownloadLimits limits;
  limits.lowSpeedBytesPerSecond = 1024;
  limits.lowSpeedTime = std::chrono::seconds(1);
  {
    CapturedStderr log;
    Received received = DownloadAll(Server().url("/files/data.bin?trickle=0.05"), limits);
    const std::string text = log.Finish();
    EXPECT_EQ(received.result, -1);
    EXPECT_GT(received.bytes.size(), 0u);
    EXPECT_LT(received.bytes.size(), 1000u);
    EXPECT_NE(text.find("Operation too slow"), std::string::npos) << text;
  }
  CapturedStderr log;
  Received resumed =
      DownloadAll(Server().url("/files/data.bin?trickle=0.05&rangefast=1&validator=etag"), limits);
  const std::string text = log.Finish();
  EXPECT_EQ(resumed.result, 0) << text;
  EXPECT_TRUE(resumed.bytes == Data());
  EXPECT_EQ(CountOf(text, "Operation too slow"), 1) << text;
  EXPECT_EQ(CountOf(text, "asking for the rest (retry 1 of 3)"), 1) << text;
}

// The connection's socket is close-on-exec: a child started while bytes stream in (unpack200
// while a runtime downloads) does not hold it.
TEST_F(DownloaderTest, AChildStartedDuringATransferHoldsNoneOfItsSockets) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, 102400);
  // Three buffers' worth: the download waits for room with its connection open.
  std::thread download([&] { (void)DownloadURL(Server().url("/files/data.bin"), *buffer); });
  std::array<uint8_t, 1000> chunk;
  ASSERT_GT(RBRead(*buffer, chunk), 0);
  const std::string held = DescriptorsOfAChild();
  RBClose(*buffer);  // a consumer that goes away ends the transfer
  download.join();
  EXPECT_NE(held.find("/proc/"), std::string::npos) << held;
  EXPECT_EQ(held.find("socket:"), std::string::npos) << held;
}

TEST_F(DownloaderTest, RefusedConnectionFailsWithOneSystemLogLine) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/file";
  CapturedStderr log;
  Received received = DownloadAll(url);
  std::string text = log.Finish();
  EXPECT_EQ(received.result, -1);
  EXPECT_EQ(received.bytes, "");
  EXPECT_NE(text.find("Converted URL: " + url + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting download from = " + url + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Donwload into! 4\n"), std::string::npos) << text;
  size_t failed = text.find("Download failed! Error - ");
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_EQ(text.find("Download failed! Error - ", failed + 1), std::string::npos) << text;
  std::string line = text.substr(failed, text.find('\n', failed) - failed);
  EXPECT_TRUE(line.ends_with(" (" + url + ")")) << line;
}

TEST_F(DownloaderTest, StalledTransferFailsAfterTenIdleSeconds) {
  Clock::time_point start = Clock::now();
  Received received = DownloadAll(Server().url("/files/data.bin?stall=1000"));
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(received.result, -1);
  EXPECT_TRUE(received.bytes == Data().substr(0, 1000));
  EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
  EXPECT_LT(elapsed, std::chrono::seconds(14));
}

TEST_F(DownloaderTest, TransferOfAByteASecondIsNotCut) {
  Received received = DownloadAll(Server().url("/files/slow.txt?trickle=1"));
  EXPECT_EQ(received.result, 0);
  EXPECT_EQ(received.bytes, "twelve bytes");
}

// A proxy named in the environment never carries a request for this machine: the bytes come from
// the server itself, and the proxy (a second test server, which would answer with a 404 body)
// sees no request, also for a refused loopback port. The user's own no_proxy list does not
// change that.
TEST_F(DownloaderTest, RequestsForThisMachineNeverGoThroughAProxy) {
  TempDir proxyFolder;
  TestHTTPServer proxy(proxyFolder.path(), {"--request-log", proxyFolder / "requests.log"});
  ASSERT_TRUE(proxy.running());
  for (const char* noProxy : {"", "other.invalid"}) {
    ScopedEnvironment environment({{"http_proxy", proxy.url("")},
                                   {"HTTPS_PROXY", proxy.url("")},
                                   {"no_proxy", noProxy},
                                   {"NO_PROXY", noProxy}});
    // The server's own address, and the same address mapped into IPv6.
    for (const std::string& url :
         {Server().url("/files/data.bin"),
          "http://[::ffff:127.0.0.1]:" + std::to_string(Server().port()) + "/files/data.bin"}) {
      Received received = DownloadAll(url);
      EXPECT_EQ(received.result, 0) << noProxy << " " << url;
      EXPECT_TRUE(received.bytes == Data()) << noProxy << " " << url;
    }
    // Loopback hosts where nothing listens: refused here, never answered by the proxy.
    const std::string port = std::to_string(ClosedPort());
    for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): three URLs of a test
      const std::string url = "http://" + host + ":" + port + "/file";
      EXPECT_EQ(DownloadAll(url).result, -1) << host;
    }
  }
  EXPECT_EQ(ReadFile(proxyFolder / "requests.log"), "");
}

// Redirects are followed up to twenty; a longer chain (a loop, in effect) fails there instead of
// running on.
TEST(DownloaderRedirects, FollowingStopsAtTwentyRedirects) {
  TempDir folder;
  const std::string requests = folder / "requests.log";
  TestHTTPServer server(folder.path(), {"--request-log", requests});
  ASSERT_TRUE(server.running());
  Received within = DownloadAll(server.url("/hops?n=20"));
  EXPECT_EQ(within.result, 0);
  EXPECT_EQ(within.bytes, "arrived after the hops\n");
  WriteFile(requests, "");
  CapturedStderr log;
  Received beyond = DownloadAll(server.url("/hops?n=1000"));
  std::string text = log.Finish();
  EXPECT_EQ(beyond.result, -1);
  EXPECT_EQ(beyond.bytes, "");
  EXPECT_NE(text.find("Download failed! Error - Maximum (20) redirects followed"),
            std::string::npos)
      << text;
  std::vector<std::string> paths = SplitString(ReadFile(requests), '\n');
  ASSERT_EQ(paths.size(), 21u);  // the first request and twenty followed
  EXPECT_EQ(paths.back(), "/hops?n=980");
}

// A new response starts the data over: bytes still unread when the transfer begins (left from an
// earlier response) are dropped, and of a redirect with a body of its own only the final
// response's body reaches the reader.
TEST_F(DownloaderTest, ResponseDropsUnreadBytesOfAnEarlierOne) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, 1000);
  ASSERT_EQ(RBWrite(*buffer, AsBytes("stale bytes of an earlier response")), 34);
  ASSERT_EQ(DownloadURL(Server().url("/redirect?to=/files/slow.txt"), *buffer), 0);
  std::string received;
  std::array<uint8_t, 1000> chunk;
  for (int count; (count = RBRead(*buffer, chunk)) > 0;) {
    received.append(reinterpret_cast<const char*>(chunk.data()), count);
  }
  EXPECT_EQ(received, "twelve bytes");
}

// A server whose certificate nobody vouches for is refused.
TEST(DownloaderTLS, UnverifiedCertificateFailsTheTransfer) {
  TempDir folder;
  WriteFile(folder / "data.bin", "secret");
  ASSERT_EQ(RunAndWait({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", folder / "key.pem", "-out", folder / "cert.pem"},
                       true),
            0);
  TestHTTPServer server(folder.path(),
                        {"--tls-cert", folder / "cert.pem", "--tls-key", folder / "key.pem"});
  ASSERT_TRUE(server.running());
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/files/data.bin";
  CapturedStderr log;
  Received received = DownloadAll(url);
  std::string text = log.Finish();
  EXPECT_EQ(received.result, -1);
  EXPECT_EQ(received.bytes, "");
  EXPECT_NE(text.find("Download failed! Error - SSL certificate problem"), std::string::npos)
      << text;
}

// A piece larger than the ring buffer goes in several writes (one write could never fit).
TEST(DownloaderSteps, PieceLargerThanTheBufferArrivesWholeAndInOrder) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, 100);
  std::string piece = TestBytes(250, 2);
  std::string received;
  std::thread consumer([&] {
    std::array<uint8_t, 1000> chunk;
    int count;
    while ((count = RBRead(*buffer, chunk)) > 0) {
      EXPECT_LE(count, 100);
      received.append(reinterpret_cast<const char*>(chunk.data()), count);
    }
  });
  Downloader downloader;
  downloader.setBuffer(buffer.get());
  downloader.connectionDidReceiveData(AsBytes(piece));
  EXPECT_FALSE(downloader.isDone());
  downloader.connectionDidFinishLoading();
  consumer.join();
  EXPECT_TRUE(downloader.isDone());
  EXPECT_EQ(downloader.returnCode(), 0);
  EXPECT_TRUE(received == piece);
}

TEST(DownloaderSteps, NewResponseDropsUnreadBytesOfTheLastOne) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, 100);
  Downloader downloader;
  downloader.setBuffer(buffer.get());
  downloader.connectionDidReceiveData(AsBytes("stale"));
  downloader.connectionDidReceiveResponse();
  downloader.connectionDidReceiveData(AsBytes("fresh"));
  downloader.connectionDidFailWithError("gone", "http://127.0.0.1:1/");
  EXPECT_EQ(downloader.returnCode(), 1);
  std::array<uint8_t, 100> chunk;
  ASSERT_EQ(RBRead(*buffer, chunk), 5);
  EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 5), "fresh");
  EXPECT_EQ(RBRead(*buffer, chunk), -1);  // closed by the failure
}

}  // namespace
