// The URL downloader over libcurl. One easy handle per transfer, driven by a multi handle so that
// the calling thread serves it in bounded turns and can watch the idle time between them (libcurl
// has no idle time-out of its own); libcurl's low-speed limit, which averages over a window,
// ends a transfer that trickles. All callbacks run inside curl_multi_perform on the calling
// thread. Only http and https are spoken. Proxies named in the environment are honoured, except
// for this machine's own addresses. A transfer that breaks is resumed with Range/If-Range when
// its first response allows it.
#include "net/downloader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "net/curl_library.h"
#include "platform/system_log.h"
#include "support/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Followed redirects stop here, so that a redirect loop fails instead of running forever.
constexpr long kMaxRedirects = 20;
// How many bytes libcurl hands over per write callback.
constexpr long kReceivePieceBytes = 64L * 1024;

// This machine's own addresses. A proxy named in the environment is used for other hosts, but a
// request for this machine (the sentinel update URL among them) must not be sent anywhere else.
// IPv4 loopback addresses also appear mapped into IPv6 ("[::ffff:127.0.0.1]"); this libcurl
// matches an IPv6 entry only as written, so the usual form is listed beside the range.
constexpr std::string_view kLoopbackHosts =
    "127.0.0.0/8,::1,::ffff:127.0.0.0/104,::ffff:127.0.0.1,localhost";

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

// The value of a header line when it has the given name (compared without case), trimmed.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return std::nullopt;
    }
  }
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  return value;
}

// The first byte position of a "Content-Range: bytes S-E/T" value, or -1.
int64_t ContentRangeStart(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return -1;
  value.remove_prefix(kUnit.size());
  int64_t start = 0;
  std::size_t digits = 0;
  for (; digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]));
       ++digits) {
    if (start > (INT64_MAX - 9) / 10) return -1;
    start = start * 10 + (value[digits] - '0');
  }
  return digits > 0 && digits < value.size() && value[digits] == '-' ? start : -1;
}

}  // namespace

struct Downloader::Transfer {
  explicit Transfer(const CurlLibrary& library) : curl(library) {}
  const CurlLibrary& curl;
  Downloader* owner = nullptr;
  std::string url;
  std::string noProxyHosts = NoProxyHosts();
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool attached = false;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  // A resumption asks for the bytes from here on (0: the whole resource).
  int64_t resumeFrom = 0;
  curl_slist* requestHeaders = nullptr;
  // The response whose head is being read.
  std::string etag, lastModified, contentEncoding;
  bool hasLocation = false;
  int64_t rangeStart = -1;
  // The answer to a resumption was not the rest of the same resource: its body is not taken.
  bool refused = false;
  long refusedStatus = 0;
  // The final response's status was not 2xx: its body is an error page, not the resource.
  long errorStatus = 0;
  // The body went past the limit; the consumer closed the ring buffer.
  bool tooLarge = false;
  bool consumerGone = false;
  // Between a status line and the blank line that ends its header block (trailers of a chunked
  // body come without a status line and are not a new response).
  bool inResponseHead = false;
  // When a byte last arrived, or the write of the last piece into the ring buffer returned:
  // time spent waiting for the consumer is not idle time of the connection.
  Clock::time_point lastActivity = Clock::now();

  ~Transfer() {
    if (attached) curl.multi_remove_handle(multi, easy);
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
    if (requestHeaders) curl.slist_free_all(requestHeaders);
  }

  static size_t OnData(char* bytes, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    size_t length = size * count;
    // Returning less than the length ends the transfer.
    if (transfer->refused || transfer->errorStatus != 0) return 0;  // not the resource's bytes
    Downloader& owner = *transfer->owner;
    const int64_t limit = owner.limits_.maxBytes;
    if (limit >= 0 && owner.delivered_ + static_cast<int64_t>(length) > limit) {
      transfer->tooLarge = true;
      return 0;
    }
    if (!owner.connectionDidReceiveData(
            std::span(reinterpret_cast<const uint8_t*>(bytes), length))) {
      transfer->consumerGone = true;
      return 0;
    }
    owner.delivered_ += static_cast<int64_t>(length);
    transfer->lastActivity = Clock::now();
    return length;
  }

  // The head of a final response (not 1xx, not a redirect that is followed) has been read.
  void OnResponse(long status) {
    Downloader& owner = *this->owner;
    const bool encoded = !contentEncoding.empty() && contentEncoding != "identity";
    if (resumeFrom > 0) {
      // Only the rest of the same resource continues the bytes already delivered.
      if (status != 206 || rangeStart != resumeFrom || encoded) {
        refused = true;
        refusedStatus = status;
      }
      return;
    }
    owner.connectionDidReceiveResponse();
    owner.delivered_ = 0;
    if (status < 200 || status > 299) {
      errorStatus = status;
      return;
    }
    // If-Range compares strongly: a weak ETag cannot guard a range.
    owner.validator_ = !etag.empty() && !etag.starts_with("W/") ? etag : lastModified;
    owner.resumable_ = status == 200 && !encoded;
  }

  static size_t OnHeader(char* bytes, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    size_t length = size * count;
    std::string_view line(bytes, length);
    transfer->lastActivity = Clock::now();
    if (line.starts_with("HTTP/")) {
      transfer->inResponseHead = true;
      transfer->etag.clear();
      transfer->lastModified.clear();
      transfer->contentEncoding.clear();
      transfer->hasLocation = false;
      transfer->rangeStart = -1;
    } else if (transfer->inResponseHead && (line == "\r\n" || line == "\n")) {
      transfer->inResponseHead = false;
      long status = 0;
      transfer->curl.easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      char* redirect = nullptr;
      transfer->curl.easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &redirect);
      // Every redirect with a target is followed (or fails the transfer); libcurl may name the
      // target only after this callback.
      const bool followed =
          status >= 300 && status < 400 && (transfer->hasLocation || redirect != nullptr);
      if (status >= 200 && !followed)
        transfer->OnResponse(status);  // not 1xx interim
      else if (status >= 200)
        transfer->owner->connectionDidReceiveResponse();
    } else if (transfer->inResponseHead) {
      if (auto value = HeaderValue(line, "ETag")) transfer->etag = *value;
      if (auto value = HeaderValue(line, "Last-Modified")) transfer->lastModified = *value;
      if (auto value = HeaderValue(line, "Content-Encoding")) transfer->contentEncoding = *value;
      if (auto value = HeaderValue(line, "Location")) transfer->hasLocation = !value->empty();
      if (auto value = HeaderValue(line, "Content-Range")) {
        transfer->rangeStart = ContentRangeStart(*value);
      }
    }
    return length;
  }

  // Every option of the request; false when libcurl refuses one.
  bool configure() {
    auto set = [this](CURLoption option, auto value) {
      return curl.easy_setopt(easy, option, value) == CURLE_OK;
    };
    const DownloadLimits& limits = owner->limits_;
    return set(CURLOPT_URL, url.c_str()) && set(CURLOPT_ERRORBUFFER, errorText.data()) &&
           set(CURLOPT_WRITEFUNCTION, &Transfer::OnData) && set(CURLOPT_WRITEDATA, this) &&
           set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) && set(CURLOPT_HEADERDATA, this) &&
           set(CURLOPT_BUFFERSIZE, kReceivePieceBytes) && set(CURLOPT_NOSIGNAL, 1L) &&
           set(CURLOPT_PROTOCOLS_STR, kDownloadProtocols) && set(CURLOPT_FOLLOWLOCATION, 1L) &&
           set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
           set(CURLOPT_REDIR_PROTOCOLS_STR, kDownloadProtocols) &&
           set(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond) &&
           set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count())) &&
           // A declared length past the limit fails before the body; the body is counted too.
           (limits.maxBytes < 0 ||
            set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes))) &&
           // Every content encoding libcurl can decode is accepted and delivered decoded (some
           // object stores send gzip whatever the request asks for).
           set(CURLOPT_ACCEPT_ENCODING, "") && set(CURLOPT_NOPROXY, noProxyHosts.c_str()) &&
           set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(kDownloadIdleTimeout.count())) &&
           set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) && configureResume();
  }

  bool configureResume() {
    if (resumeFrom == 0) return true;
    const std::string range = std::to_string(resumeFrom) + "-";
    const std::string ifRange = "If-Range: " + owner->validator_;
    requestHeaders = curl.slist_append(nullptr, ifRange.c_str());
    return requestHeaders != nullptr &&
           curl.easy_setopt(easy, CURLOPT_RANGE, range.c_str()) == CURLE_OK &&
           curl.easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders) == CURLE_OK;
  }
};

Downloader::Downloader() = default;
Downloader::~Downloader() = default;

void Downloader::connectionDidReceiveResponse() {
  if (buffer_) RBReset(*buffer_);
}

void Downloader::setBuffer(RingBuffer* buffer) { buffer_ = buffer; }

bool Downloader::connectionDidReceiveData(std::span<const uint8_t> data) {
  if (!buffer_) return true;
  // capacity never changes after the buffer is made, so it is read without its lock.
  const size_t piece = static_cast<size_t>(std::max(buffer_->capacity, 1));
  while (!data.empty()) {
    auto part = data.first(std::min(piece, data.size()));
    if (RBWrite(*buffer_, part) < 0) return false;  // closed: the consumer wants no more
    data = data.subspan(part.size());
  }
  return true;
}

void Downloader::connectionDidFinishLoading() {
  if (buffer_) RBClose(*buffer_);
  returnCode_ = 0;
}

void Downloader::connectionDidFailWithError(std::string_view description,
                                            std::string_view failingURL) {
  SystemLog("Download failed! Error - %.*s (%.*s)", static_cast<int>(description.size()),
            description.data(), static_cast<int>(failingURL.size()), failingURL.data());
  Log("[Streamer] [Downloader] ***** Download failed: %.*s\n", static_cast<int>(description.size()),
      description.data());
  if (buffer_) RBClose(*buffer_);
  returnCode_ = 1;
}

void Downloader::stopForConsumer() {
  transfer_.reset();
  resumeAt_.reset();
  SystemLog("Download stopped after %lld bytes: the reader needs no more (%s)\n",
            static_cast<long long>(delivered_), url_.c_str());
  connectionDidFinishLoading();
}

void Downloader::startDownloadingURL(const std::string& url, const DownloadLimits& limits) {
  SystemLog("Starting download from = %s\n", url.c_str());
  returnCode_ = -1;
  limits_ = limits;
  url_ = url;
  delivered_ = 0;
  validator_.clear();
  resumable_ = false;
  retries_ = 0;
  resumeAt_.reset();
  if (!IsFetchableURL(url)) {
    connectionDidFailWithError("Only http and https URLs are fetched.", url);
    return;
  }
  begin(url, 0);
}

void Downloader::begin(const std::string& url, int64_t resumeFrom) {
  std::string unavailable;
  const CurlLibrary* curl = LoadCurl(&unavailable);
  if (curl == nullptr) {
    connectionDidFailWithError(("libcurl cannot be loaded: " + unavailable).c_str(), url);
    return;
  }
  transfer_ = std::make_unique<Transfer>(*curl);
  transfer_->owner = this;
  transfer_->url = url;
  transfer_->resumeFrom = resumeFrom;
  transfer_->easy = curl->easy_init();
  transfer_->multi = curl->multi_init();
  bool started = transfer_->easy && transfer_->multi && transfer_->configure() &&
                 curl->multi_add_handle(transfer_->multi, transfer_->easy) == CURLM_OK;
  if (!started) {
    transfer_.reset();
    connectionDidFailWithError("The download could not be started.", url);
    return;
  }
  transfer_->attached = true;
  transfer_->lastActivity = Clock::now();
}

void Downloader::runUntil(Clock::time_point deadline) {
  while (!isDone()) {
    if (buffer_ && RBIsClosed(*buffer_)) {
      stopForConsumer();
      return;
    }
    if (!transfer_) {
      if (!resumeAt_) return;
      Clock::time_point now = Clock::now();
      if (now < *resumeAt_) {
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min(deadline, *resumeAt_) - now);
        continue;
      }
      resumeAt_.reset();
      begin(url_, delivered_);
      continue;
    }
    int running = 0;
    CURLMcode served = transfer_->curl.multi_perform(transfer_->multi, &running);
    if (served != CURLM_OK) {
      std::string url = transfer_->url;
      const char* reason = transfer_->curl.multi_strerror(served);
      transfer_.reset();
      connectionDidFailWithError(reason, url);
      return;
    }
    std::optional<CURLcode> ended;
    int queued = 0;
    while (CURLMsg* message = transfer_->curl.multi_info_read(transfer_->multi, &queued)) {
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
    transfer_->curl.multi_poll(transfer_->multi, nullptr, 0, static_cast<int>(wait.count()),
                               nullptr);
  }
}

// Reports the end of the transfer and releases its handles (and so its connection). A failure
// is described by `description`, else by libcurl's message for it.
void Downloader::finish(int curlResult, const char* description) {
  auto result = static_cast<CURLcode>(curlResult);
  std::unique_ptr<Transfer> transfer = std::move(transfer_);
  // What the response was decides before how the transfer ended: an error page or a refused
  // resumption with an empty body ends "successfully" as far as libcurl is concerned.
  std::string refusal;
  if (transfer->errorStatus != 0) {
    refusal = "The server answered with HTTP status " + std::to_string(transfer->errorStatus) + ".";
  } else if (transfer->refused) {
    refusal = "The server did not send the rest of the same resource (status " +
              std::to_string(transfer->refusedStatus) + ").";
  } else if (transfer->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    refusal =
        "The response is larger than the " + std::to_string(limits_.maxBytes) + " bytes allowed.";
  } else if (transfer->consumerGone) {
    stopForConsumer();
    return;
  } else if (result == CURLE_OK) {
    connectionDidFinishLoading();
    return;
  }
  if (!refusal.empty()) description = refusal.c_str();
  if (!description) {
    description = transfer->errorText[0] != '\0' ? transfer->errorText.data()
                                                 : transfer->curl.easy_strerror(result);
  }
  if (refusal.empty() && canResume()) {
    ++retries_;
    SystemLog("Download broke off after %lld bytes (%s); asking for the rest (retry %d of %d)\n",
              static_cast<long long>(delivered_), description, retries_, kDownloadResumeRetries);
    resumeAt_ = Clock::now() + kDownloadResumePause;
    return;
  }
  char* effectiveURL = nullptr;
  transfer->curl.easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effectiveURL);
  connectionDidFailWithError(description, effectiveURL ? effectiveURL : transfer->url.c_str());
}

bool Downloader::canResume() const {
  return resumable_ && !validator_.empty() && delivered_ > 0 && retries_ < kDownloadResumeRetries &&
         buffer_ != nullptr && !RBIsClosed(*buffer_);
}

bool IsFetchableURL(std::string_view url) {
  auto startsWithScheme = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return startsWithScheme("http://") || startsWithScheme("https://");
}

int DownloadURL(const std::string& url, RingBuffer& buffer, const DownloadLimits& limits) {
  Downloader downloader;
  downloader.setBuffer(&buffer);
  SystemLog("Converted URL: %s\n", url.c_str());
  downloader.startDownloadingURL(url, limits);
  while (!downloader.isDone()) {
    SystemLog("Donwload into! 4\n");
    downloader.runUntil(Clock::now() + std::chrono::milliseconds(100));
  }
  return downloader.returnCode() == 0 ? 0 : -1;
}
