// URL open events: the process-wide latest request to open a URL, and the registration that
// makes the session bus deliver requests to RecordURLRequest.
// Threads: RecordURLRequest runs on the main thread (the bus's Open handler, served by the main
// loop); LatestURLRequest runs on the worker thread. The latest text is one immutable string held
// by a shared pointer that is replaced under a lock of its own (held only to copy or replace the
// pointer), so a reader sees either the earlier or the later text, and a text a reader holds stays
// valid however many requests follow.
#include "ui/url_events.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/app_bus.h"
#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "support/text.h"
#include "ui/bundle_identity.h"
#include "ui/desktop_registration.h"

namespace {

struct LatestText {
  std::mutex mutex;
  std::shared_ptr<const std::string> text;  // guarded by mutex

  void Replace(std::shared_ptr<const std::string> next) {
    std::lock_guard lock(mutex);
    text.swap(next);
  }  // the earlier text is released outside the lock, by `next`
  std::shared_ptr<const std::string> Get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

LatestText& Latest() {
  // Never destroyed: the main loop may still record a request while the worker runs exit().
  static auto* latest = new LatestText();
  return *latest;
}

}  // namespace

void RecordURLRequests(std::span<const std::string_view> urls) {
  if (urls.empty()) return;
  // Each request of the call is received in turn and replaces the one before it, so only the
  // last is stored; the others are logged and pass.
  for (std::string_view url : urls) {
    SystemLog("[Brindlex] [URL] Request received to open URL %s\n", EscapeForLog(url).c_str());
  }
  auto text = std::make_shared<const std::string>(urls.back());
  Latest().Replace(text);
  SystemLog("[Brindlex] [URL] Converted URL to '%s'\n", EscapeForLog(*text).c_str());
}

void RecordURLRequest(std::string_view url) { RecordURLRequests({&url, 1}); }

std::optional<std::string> LatestURLRequest() {
  std::shared_ptr<const std::string> text = Latest().Get();
  if (!text) {
    SystemLog("[Brindlex] [URL] Latest request is NULL\n");
    return std::nullopt;
  }
  SystemLog("[Brindlex] [URL] Latest request is '%s'\n", EscapeForLog(*text).c_str());
  return *text;
}

URLHandlerState RegisterURLHandlerFor(const std::string& bundleFolder,
                                      std::string_view processName) {
  const std::string busName = ApplicationBusName(bundleFolder, processName);
  const std::string objectPath = ApplicationObjectPath(busName);
  SystemLog("[Wrapper] Registering shared apple event manager handler\n");
  URLHandlerState state = URLHandlerState::kNotReceiving;
  RunOnMainThread([&] {
    switch (StartAppBus(busName, objectPath, RecordURLRequests)) {
      case AppBusResult::kServing:
        SystemLog("[Brindlex] [URL] Receiving URL open requests as %s at %s\n", busName.c_str(),
                  objectPath.c_str());
        state = URLHandlerState::kReceiving;
        if (const char* starter = getenv("DBUS_STARTER_BUS_TYPE"); starter && *starter) {
          // Started by the bus for a call: it is delivered once the name is ours.
          if (!WaitForFirstAppBusCall(kAppBusAnswerTime)) {
            SystemLog(
                "[Brindlex] [URL] Started by the session bus, but no call came within %lld "
                "ms\n",
                static_cast<long long>(kAppBusAnswerTime.count()));
          }
        }
        break;
      case AppBusResult::kNameTaken:
        SystemLog(
            "[Brindlex] [URL] The bus name %s belongs to another process; URL open requests "
            "go there\n",
            busName.c_str());
        state = URLHandlerState::kOtherInstance;
        break;
      case AppBusResult::kNoAnswer:
        SystemLog(
            "[Brindlex] [URL] The session bus did not answer within %lld ms; URL open "
            "requests are not received\n",
            static_cast<long long>(kAppBusAnswerTime.count()));
        break;
      case AppBusResult::kNoBus:
        SystemLog("[Brindlex] [URL] No session bus; URL open requests are not received\n");
        break;
      case AppBusResult::kFailed:
        SystemLog(
            "[Brindlex] [URL] The session bus refused %s at %s; URL open requests are not "
            "received\n",
            busName.c_str(), objectPath.c_str());
        break;
    }
  });
  return state;
}

URLHandlerState RegisterURLHandler() {
  return RegisterURLHandlerFor(MainBundleFolder(), program_invocation_short_name);
}

std::vector<std::string> TakeURLArguments(std::vector<std::string>& args,
                                          const std::vector<std::string>& declaredSchemes) {
  std::vector<std::string> schemes;
  for (const std::string& declared : declaredSchemes) {
    if (std::optional<std::string> scheme = NormalizedUrlScheme(declared))
      schemes.push_back(*scheme);
  }
  std::vector<std::string> urls;
  if (schemes.empty()) return urls;
  std::erase_if(args, [&](const std::string& arg) {
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) return false;
    const std::optional<std::string> scheme = NormalizedUrlScheme(arg.substr(0, colon));
    if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end()) {
      return false;
    }
    urls.push_back(arg);
    return true;
  });
  return urls;
}

bool ForwardURLRequests(const std::string& bundleFolder, std::string_view processName,
                        const std::vector<std::string>& urls) {
  const std::string busName = ApplicationBusName(bundleFolder, processName);
  if (!ForwardOpenToOwner(busName, ApplicationObjectPath(busName), urls)) return false;
  for (const std::string& url : urls) {
    SystemLog("[Brindlex] [URL] Handed the request to open URL %s to the running instance\n",
              EscapeForLog(url).c_str());
  }
  return true;
}
