// DownloadURL against the test HTTP server on 127.0.0.1: what reaches the ring buffer, the
// result, the system-log lines, the idle time-out, and the delegate steps on their own.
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
Received DownloadAll(const std::string& url, int capacity = 102400) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, capacity);
  Received received;
  std::thread consumer([&] {
    std::array<uint8_t, 4096> chunk;
    int count;
    while ((count = RBRead(*buffer, chunk)) > 0) {
      received.bytes.append(reinterpret_cast<const char*>(chunk.data()), count);
    }
  });
  received.result = DownloadURL(url, *buffer);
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
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class DownloaderTest : public ServedFolderTest {
 protected:
  static void SetUpTestSuite() {
    WriteFile(ServedFolder() / "data.bin", Data());
    WriteFile(ServedFolder() / "slow.txt", "twelve bytes");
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
      // An error status is data, not a failure.
      {"/missing", 0, missingBody},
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

// Environment variables set for one scope, the old values put back after it. Only while the test
// runs alone (no other thread reads the environment).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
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
      EXPECT_EQ(DownloadAll("http://" + host + ":" + port + "/file").result, -1) << host;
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
