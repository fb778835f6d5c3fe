// The URL downloader over libcurl. One easy handle per transfer, driven by a multi handle so that
// the calling thread serves it in bounded turns and can watch the idle time between them (libcurl
// has no idle time-out of its own: its low-speed limit averages over a window and cuts a steady
// byte-a-second transfer). All callbacks run inside curl_multi_perform on the calling thread.
// Proxies named in the environment are honoured, except for this machine's own addresses.
#include "net/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/system_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Followed redirects stop here, so that a redirect loop fails instead of running forever.
constexpr long kMaxRedirects = 20;
// How many bytes libcurl hands over per write callback.
constexpr long kReceivePieceBytes = 64 * 1024;

// This machine's own addresses. A proxy named in the environment is used for other hosts, but a
// request for this machine (the sentinel update URL among them) must not be sent anywhere else.
constexpr std::string_view kLoopbackHosts = "127.0.0.0/8,::1,localhost";

// The environment's no_proxy list (as libcurl would read it) with the loopback hosts added.
std::string NoProxyHosts() {
  const char* own = std::getenv("no_proxy");
  if (!own) own = std::getenv("NO_PROXY");
  std::string_view list = own ? own : "";
  if (list == "*") return "*";  // libcurl reads "*" as "no proxy at all" only on its own
  std::string hosts(kLoopbackHosts);
  if (!list.empty()) hosts.append(",").append(list);
  return hosts;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Downloader::Transfer {
  Downloader* owner = nullptr;
  std::string url;
  std::string noProxyHosts = NoProxyHosts();
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool attached = false;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  // Between a status line and the blank line that ends its header block (trailers of a chunked
  // body come without a status line and are not a new response).
  bool inResponseHead = false;
  // When a byte last arrived, or the write of the last piece into the ring buffer returned:
  // time spent waiting for the consumer is not idle time of the connection.
  Clock::time_point lastActivity = Clock::now();

  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  static size_t OnData(char* bytes, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    size_t length = size * count;
    transfer->owner->connectionDidReceiveData(
        std::span(reinterpret_cast<const uint8_t*>(bytes), length));
    transfer->lastActivity = Clock::now();
    return length;  // never refuse: dropped data must not end the transfer as a failure
  }

  static size_t OnHeader(char* bytes, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    size_t length = size * count;
    std::string_view line(bytes, length);
    transfer->lastActivity = Clock::now();
    if (line.starts_with("HTTP/")) {
      transfer->inResponseHead = true;
    } else if (transfer->inResponseHead && (line == "\r\n" || line == "\n")) {
      transfer->inResponseHead = false;
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) transfer->owner->connectionDidReceiveResponse();  // not 1xx interim
    }
    return length;
  }

  // Every option of the request; false when libcurl refuses one.
  bool configure() {
    auto set = [this](CURLoption option, auto value) {
      return curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    return set(CURLOPT_URL, url.c_str()) && set(CURLOPT_ERRORBUFFER, errorText.data()) &&
           set(CURLOPT_WRITEFUNCTION, &Transfer::OnData) && set(CURLOPT_WRITEDATA, this) &&
           set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) && set(CURLOPT_HEADERDATA, this) &&
           set(CURLOPT_BUFFERSIZE, kReceivePieceBytes) && set(CURLOPT_NOSIGNAL, 1L) &&
           set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
           set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
           set(CURLOPT_NOPROXY, noProxyHosts.c_str()) &&
           set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(kDownloadIdleTimeout.count())) &&
           set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L);
  }
};

Downloader::Downloader() = default;
Downloader::~Downloader() = default;

void Downloader::connectionDidReceiveResponse() {
  if (buffer_) RBReset(*buffer_);
}

void Downloader::setBuffer(RingBuffer* buffer) { buffer_ = buffer; }

void Downloader::connectionDidReceiveData(std::span<const uint8_t> data) {
  if (!buffer_) return;
  // capacity never changes after the buffer is made, so it is read without its lock.
  const size_t piece = static_cast<size_t>(std::max(buffer_->capacity, 1));
  while (!data.empty()) {
    auto part = data.first(std::min(piece, data.size()));
    if (RBWrite(*buffer_, part) < 0) return;  // closed: the consumer wants no more
    data = data.subspan(part.size());
  }
}

void Downloader::connectionDidFinishLoading() {
  if (buffer_) RBClose(*buffer_);
  returnCode_ = 0;
}

void Downloader::connectionDidFailWithError(std::string_view description,
                                            std::string_view failingURL) {
  SystemLog("Download failed! Error - %.*s (%.*s)", static_cast<int>(description.size()),
            description.data(), static_cast<int>(failingURL.size()), failingURL.data());
  if (buffer_) RBClose(*buffer_);
  returnCode_ = 1;
}

void Downloader::startDownloadingURL(const std::string& url) {
  SystemLog("Starting download from = %s\n", url.c_str());
  returnCode_ = -1;
  InitCurlOnce();
  transfer_ = std::make_unique<Transfer>();
  transfer_->owner = this;
  transfer_->url = url;
  transfer_->easy = curl_easy_init();
  transfer_->multi = curl_multi_init();
  bool started = transfer_->easy && transfer_->multi && transfer_->configure() &&
                 curl_multi_add_handle(transfer_->multi, transfer_->easy) == CURLM_OK;
  if (!started) {
    transfer_.reset();
    connectionDidFailWithError("The download could not be started.", url);
    return;
  }
  transfer_->attached = true;
  transfer_->lastActivity = Clock::now();
}

void Downloader::runUntil(Clock::time_point deadline) {
  while (transfer_ && !isDone()) {
    int running = 0;
    CURLMcode served = curl_multi_perform(transfer_->multi, &running);
    if (served != CURLM_OK) {
      std::string url = transfer_->url;
      transfer_.reset();
      connectionDidFailWithError(curl_multi_strerror(served), url);
      return;
    }
    std::optional<CURLcode> ended;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer_->multi, &queued)) {
      if (message->msg == CURLMSG_DONE) ended = message->data.result;
    }
    if (ended) {
      finish(*ended);
      return;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point idleEnd = transfer_->lastActivity + kDownloadIdleTimeout;
    if (now >= idleEnd) {
      finish(CURLE_OPERATION_TIMEDOUT, "The request timed out.");
      return;
    }
    if (now >= deadline) return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, idleEnd) - now);
    curl_multi_poll(transfer_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// Reports the end of the transfer and releases its handles (and so its connection). A failure
// is described by `description`, else by libcurl's message for it.
void Downloader::finish(int curlResult, const char* description) {
  auto result = static_cast<CURLcode>(curlResult);
  std::unique_ptr<Transfer> transfer = std::move(transfer_);
  if (result == CURLE_OK) {
    connectionDidFinishLoading();
    return;
  }
  if (!description) {
    description = transfer->errorText[0] != '\0' ? transfer->errorText.data()
                                                  : curl_easy_strerror(result);
  }
  char* effectiveURL = nullptr;
  curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effectiveURL);
  connectionDidFailWithError(description, effectiveURL ? effectiveURL : transfer->url.c_str());
}

int DownloadURL(const std::string& url, RingBuffer& buffer) {
  Downloader downloader;
  downloader.setBuffer(&buffer);
  SystemLog("Converted URL: %s\n", url.c_str());
  downloader.startDownloadingURL(url);
  while (!downloader.isDone()) {
    SystemLog("Donwload into! 4\n");
    downloader.runUntil(Clock::now() + std::chrono::milliseconds(100));
  }
  return downloader.returnCode() == 0 ? 0 : -1;
}
