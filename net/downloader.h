// The URL downloader: one transfer of a URL into a RingBuffer over libcurl, driven on the calling
// thread in 0.1-second turns (the stand-in for a run loop). Every delegate step, and so every
// write into the ring buffer, happens on that thread; the buffer's consumer is another thread.
// Nothing is collected in memory: each received piece goes straight into the ring buffer, and
// the transfer waits while the buffer is full.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream/ring_buffer.h"

// No byte for this long ends a transfer as a failure; connecting has the same limit.
inline constexpr std::chrono::seconds kDownloadIdleTimeout{10};

// Only these schemes are fetched, redirects included. A URL without a scheme (an empty update
// URL gives one) is never handed to libcurl, which would guess a host from it.
inline constexpr const char* kDownloadProtocols = "http,https";

// What one transfer may take besides the idle time-out. The defaults are those of every
// download; tests shorten them.
struct DownloadLimits {
  // A transfer slower than this many bytes a second for lowSpeedTime fails, and is resumed like
  // a dropped connection: a site that trickles a byte now and then must not hold an install (and
  // the user at its splash) for ever.
  long lowSpeedBytesPerSecond = 1024;
  std::chrono::seconds lowSpeedTime{30};
  // The most body bytes (as delivered, after any content decoding) a response may have; a
  // larger one fails the transfer and is not resumed. -1: no limit.
  int64_t maxBytes = -1;
};

// A transfer that breaks after some bytes of its body (a dropped connection, the idle time-out,
// the low-speed limit) is asked again for the rest: a Range
// request from the first byte not yet delivered, guarded by If-Range with the first response's
// strong ETag (or else its Last-Modified date), at most this many times, after a short pause.
// Only a 206 answer that starts exactly there is taken; anything else (the whole resource again,
// a changed resource, an error status, no validator, an encoded body) ends the transfer as a
// failure.
inline constexpr int kDownloadResumeRetries = 3;
inline constexpr std::chrono::milliseconds kDownloadResumePause{500};

// One transfer. returnCode: -1 while it runs, 0 once it finished, 1 once it failed; it changes
// exactly once, and both end steps close the ring buffer first. A response with a status other
// than 2xx is a failure (its body is not data), and so is one larger than the limit. A consumer
// that closes the ring buffer has all it wants: the transfer stops there (also while the server
// keeps sending, or keeps silent) and counts as finished.
class Downloader {
 public:
  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // A new response starts (also after a redirect): unread bytes of an earlier one are dropped.
  void connectionDidReceiveResponse();
  // The ring buffer is borrowed, not owned.
  void setBuffer(RingBuffer* buffer);
  // Writes the piece in order, in writes of at most the buffer's capacity; false once the
  // buffer is closed by its consumer's side (the rest is dropped).
  bool connectionDidReceiveData(std::span<const uint8_t> data);
  void connectionDidFinishLoading();
  // Logs why (to the system log, and to the log, so that the log file tells too) before the
  // ring buffer is closed: its consumer may end the process once it sees the end.
  void connectionDidFailWithError(std::string_view description, std::string_view failingURL);
  bool isDone() const { return returnCode_ != -1; }
  // Starts the transfer; a transfer that cannot even be set up, or a URL that is not http or
  // https, fails at once without a request. No response is ever cached (libcurl keeps no
  // cache), so there is nothing to refuse to store.
  void startDownloadingURL(const std::string& url, const DownloadLimits& limits = {});
  // One turn: serves the transfer (and a pending resumption) until the deadline or its end,
  // whichever comes first.
  void runUntil(std::chrono::steady_clock::time_point deadline);
  int returnCode() const { return returnCode_; }

 private:
  struct Transfer;  // the libcurl handles and what their callbacks keep
  // A request for the URL, from `resumeFrom` on with the validator when it is not 0.
  void begin(const std::string& url, int64_t resumeFrom);
  void finish(int curlResult, const char* description = nullptr);
  // The consumer closed the ring buffer: the transfer ends as finished.
  void stopForConsumer();
  // Whether a broken transfer may be asked again for the rest.
  bool canResume() const;

  int returnCode_ = -1;
  DownloadLimits limits_;
  RingBuffer* buffer_ = nullptr;
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
  int64_t delivered_ = 0;   // body bytes of the current resource written into the buffer
  std::string validator_;   // the first response's strong ETag or Last-Modified; empty: none
  bool resumable_ = false;  // the first response was a whole, unencoded 200
  int retries_ = 0;
  std::optional<std::chrono::steady_clock::time_point> resumeAt_;
};

// True for an http or https URL (the scheme in any case).
bool IsFetchableURL(std::string_view url);

// Moves the URL into the ring buffer; 0 when the transfer finished (or its consumer closed the
// buffer), -1 when it failed. The ring buffer is closed in both cases.
[[nodiscard]] int DownloadURL(const std::string& url, RingBuffer& buffer,
                              const DownloadLimits& limits = {});
