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

// No byte for this long ends a transfer as a failure (a slow but steady transfer goes on);
// connecting has the same limit.
inline constexpr std::chrono::seconds kDownloadIdleTimeout{10};

// A transfer that breaks after some bytes of its body is asked again for the rest: a Range
// request from the first byte not yet delivered, guarded by If-Range with the first response's
// strong ETag (or else its Last-Modified date), at most this many times, after a short pause.
// Only a 206 answer that starts exactly there is taken; anything else (the whole resource again,
// a changed resource, no validator, an encoded body) ends the transfer as a failure.
inline constexpr int kDownloadResumeRetries = 3;
inline constexpr std::chrono::milliseconds kDownloadResumePause{500};

// One transfer. returnCode: -1 while it runs, 0 once it finished, 1 once it failed; it changes
// exactly once, and both end steps close the ring buffer first.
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
  // Writes the piece in order, in writes of at most the buffer's capacity. Once the buffer is
  // closed by its consumer's side the rest is dropped, and the transfer still runs to its end.
  void connectionDidReceiveData(std::span<const uint8_t> data);
  void connectionDidFinishLoading();
  void connectionDidFailWithError(std::string_view description, std::string_view failingURL);
  bool isDone() const { return returnCode_ != -1; }
  // Starts the transfer; a transfer that cannot even be set up fails at once. No response is
  // ever cached (libcurl keeps no cache), so there is nothing to refuse to store.
  void startDownloadingURL(const std::string& url);
  // One turn: serves the transfer (and a pending resumption) until the deadline or its end,
  // whichever comes first.
  void runUntil(std::chrono::steady_clock::time_point deadline);
  int returnCode() const { return returnCode_; }

 private:
  struct Transfer;  // the libcurl handles and what their callbacks keep
  // A request for the URL, from `resumeFrom` on with the validator when it is not 0.
  void begin(const std::string& url, int64_t resumeFrom);
  void finish(int curlResult, const char* description = nullptr);
  // Whether a broken transfer may be asked again for the rest.
  bool canResume() const;

  int returnCode_ = -1;
  RingBuffer* buffer_ = nullptr;
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
  int64_t delivered_ = 0;   // body bytes of the current resource written into the buffer
  std::string validator_;   // the first response's strong ETag or Last-Modified; empty: none
  bool resumable_ = false;  // the first response was a whole, unencoded 200
  int retries_ = 0;
  std::optional<std::chrono::steady_clock::time_point> resumeAt_;
};

// Moves the URL into the ring buffer; 0 when the transfer finished, -1 when it failed. The ring
// buffer is closed in both cases. An HTTP error status is not a failure: its body is the data.
[[nodiscard]] int DownloadURL(const std::string& url, RingBuffer& buffer);
