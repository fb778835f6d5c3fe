// URL open events: the process-wide latest request to open a URL.
// Threads: RecordURLRequest runs on the main thread (the D-Bus Open handler, served by the main
// loop); LatestURLRequest runs on the worker thread. The latest text is one immutable string held
// by a shared pointer that is swapped as one indivisible step, so a reader sees either the earlier
// or the later text, and a text a reader holds stays valid however many requests follow.
#include "ui/url_events.h"

#include <atomic>
#include <memory>

#include "platform/system_log.h"

namespace {

std::atomic<std::shared_ptr<const std::string>>& LatestText() {
  // Never destroyed: the main loop may still record a request while the worker runs exit().
  static auto* latest = new std::atomic<std::shared_ptr<const std::string>>();
  return *latest;
}

}  // namespace

void RecordURLRequest(std::string_view url) {
  auto text = std::make_shared<const std::string>(url);
  SystemLog("[Brindlex] [URL] Request received to open URL %s\n", text->c_str());
  LatestText().store(text);
  SystemLog("[Brindlex] [URL] Converted URL to '%s'\n", text->c_str());
}

std::optional<std::string> LatestURLRequest() {
  std::shared_ptr<const std::string> text = LatestText().load();
  if (!text) {
    SystemLog("[Brindlex] [URL] Latest request is NULL\n");
    return std::nullopt;
  }
  SystemLog("[Brindlex] [URL] Latest request is '%s'\n", text->c_str());
  return *text;
}
