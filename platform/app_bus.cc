// The freedesktop application interface served through sd-bus on the main loop.
// Threads: main-thread work only; sd-bus connections are not shared between threads.
#include "platform/app_bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/main_loop.h"
#include "platform/system_log.h"

namespace {

constexpr char kInterface[] = "org.freedesktop.Application";

struct AppBus {
  sd_bus* bus = nullptr;
  sd_bus_slot* objectSlot = nullptr;
  MainLoopSourceId source = 0;
  OpenUrisFunction onOpen;
  int callsHandled = 0;  // calls of the application interface answered so far
};

AppBus& Bus() {
  static auto* appBus = new AppBus();  // never destroyed: see main_loop.cc
  return *appBus;
}

// Flushing waits, without a time limit, for the bus to take what is queued: only for a bus that
// has answered.
void Close(AppBus& appBus, bool flush = true) {
  if (appBus.source) RemoveMainLoopSource(appBus.source);
  sd_bus_slot_unref(appBus.objectSlot);
  if (flush) {
    sd_bus_flush_close_unref(appBus.bus);
  } else {
    sd_bus_close_unref(appBus.bus);
  }
  appBus = AppBus();
}

// Open(as uris, a{sv} platform_data). Every URI is checked before any is handed on, so a refused
// call has no effect at all; the texts are handed on as views into the message, uncopied.
int HandleOpen(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  auto* appBus = static_cast<AppBus*>(userdata);
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s");
  if (r < 0) return r;
  std::vector<std::string_view> uris;
  const char* uri = nullptr;
  // sd-bus has already refused strings that are not valid UTF-8 or hold a NUL.
  while ((r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &uri)) > 0) {
    if (uris.size() == kMaxOpenUris) {
      SystemLog("[Brindlex] [URL] Refused a request to open more than %zu URLs at once\n",
                kMaxOpenUris);
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "More than %zu URIs",
                               kMaxOpenUris);
    }
    size_t length = std::strlen(uri);
    if (length > kMaxOpenUriBytes) {
      SystemLog("[Brindlex] [URL] Refused a request to open a URL of %zu bytes (at most %zu)\n",
                length, kMaxOpenUriBytes);
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "URI longer than %zu bytes",
                               kMaxOpenUriBytes);
    }
    uris.emplace_back(uri, length);
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(message);
  if (r < 0) return r;
  // The platform data (startup notification ids and the like) means nothing to us.
  if (appBus->onOpen && !uris.empty()) appBus->onOpen(uris);
  ++appBus->callsHandled;
  return sd_bus_reply_method_return(message, "");
}

int HandleActivate(sd_bus_message* message, void* userdata, sd_bus_error*) {
  ++static_cast<AppBus*>(userdata)->callsHandled;
  return sd_bus_reply_method_return(message, "");
}

int HandleActivateAction(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  ++static_cast<AppBus*>(userdata)->callsHandled;
  const char* action = nullptr;
  int r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &action);
  if (r < 0) return r;
  return sd_bus_error_setf(error, SD_BUS_ERROR_NOT_SUPPORTED, "No action named '%s'",
                           action ? action : "");
}

const sd_bus_vtable kApplicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", HandleActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Open", "asa{sv}", "", HandleOpen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", HandleActivateAction,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

PollRequest PrepareBus() {
  AppBus& appBus = Bus();
  if (!appBus.bus) return {};
  int fd = sd_bus_get_fd(appBus.bus);
  int events = sd_bus_get_events(appBus.bus);
  if (fd < 0 || events < 0) return {};
  PollRequest request{fd, static_cast<short>(events), -1};
  uint64_t deadline = 0;  // CLOCK_MONOTONIC microseconds, UINT64_MAX for none
  if (sd_bus_get_timeout(appBus.bus, &deadline) >= 0 && deadline != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    uint64_t waitMs = deadline > nowUs ? (deadline - nowUs + 999) / 1000 : 0;
    request.timeoutMs = static_cast<int>(std::min<uint64_t>(waitMs, 60000));
  }
  return request;
}

void ServeBus(short) {
  AppBus& appBus = Bus();
  while (appBus.bus) {
    int r = sd_bus_process(appBus.bus, nullptr);
    if (r < 0) {
      SystemLog("[Brindlex] [URL] Lost the session bus (%s); URL open events are off\n",
                std::strerror(-r));
      Close(appBus);
      return;
    }
    if (r == 0) return;
  }
}

// The bus's answer to the name request.
struct NameRequest {
  bool answered = false;
  AppBusResult result = AppBusResult::kFailed;
};

int HandleNameReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* request = static_cast<NameRequest*>(userdata);
  request->answered = true;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const int error = sd_bus_message_get_errno(reply);
    // Refused names and objects are ours to fix; anything else (a broken connection) is no bus.
    request->result = error == EINVAL || error == EACCES || error == EPERM ? AppBusResult::kFailed
                                                                           : AppBusResult::kNoBus;
    return 0;
  }
  // RequestName's reply codes: 1 primary owner, 2 queued, 3 exists, 4 already the owner.
  uint32_t code = 0;
  if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &code) < 0) return 0;
  request->result = code == 1 || code == 4 ? AppBusResult::kServing : AppBusResult::kNameTaken;
  return 0;
}

}  // namespace

AppBusResult StartAppBus(const std::string& busName, const std::string& objectPath,
                         OpenUrisFunction onOpen) {
  AppBus& appBus = Bus();
  Close(appBus);
  // Connecting does not wait for the bus: the greeting and the name request are answered later.
  int r = sd_bus_open_user(&appBus.bus);
  if (r < 0) {
    appBus.bus = nullptr;
    return AppBusResult::kNoBus;
  }
  appBus.onOpen = std::move(onOpen);
  r = sd_bus_add_object_vtable(appBus.bus, &appBus.objectSlot, objectPath.c_str(), kInterface,
                               kApplicationVtable, &appBus);
  if (r < 0) {
    Close(appBus);
    return AppBusResult::kFailed;
  }
  NameRequest request;
  sd_bus_slot* requestSlot = nullptr;
  r = sd_bus_request_name_async(appBus.bus, &requestSlot, busName.c_str(), 0, HandleNameReply,
                                &request);
  if (r < 0) {
    Close(appBus);
    return r == -EINVAL ? AppBusResult::kFailed : AppBusResult::kNoBus;
  }
  // The first answer tells whether there is a bus behind the address at all.
  const auto deadline = std::chrono::steady_clock::now() + kAppBusAnswerTime;
  while (!request.answered && r >= 0) {
    // Calls that arrive meanwhile are served too, but never past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    r = sd_bus_process(appBus.bus, nullptr);
    if (r == 0) r = sd_bus_wait(appBus.bus, static_cast<uint64_t>(left.count()));
  }
  sd_bus_slot_unref(requestSlot);  // drops a reply still to come; `request` goes out of scope
  if (!request.answered) {
    Close(appBus, false);
    return r < 0 ? AppBusResult::kNoBus : AppBusResult::kNoAnswer;
  }
  if (request.result != AppBusResult::kServing && request.result != AppBusResult::kNameTaken) {
    Close(appBus);
    return request.result;
  }
  appBus.source = AddMainLoopSource({PrepareBus, ServeBus});
  return request.result;
}

void StopAppBus() { Close(Bus()); }

bool WaitForFirstAppBusCall(std::chrono::milliseconds limit) {
  AppBus& appBus = Bus();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (appBus.bus && appBus.callsHandled == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = sd_bus_process(appBus.bus, nullptr);
    if (r == 0) r = sd_bus_wait(appBus.bus, static_cast<uint64_t>(left.count()));
    if (r < 0) break;
  }
  return appBus.callsHandled > 0;
}

namespace {

// A session bus connection for one call, closed when it goes.
struct CallConnection {
  sd_bus* bus = nullptr;
  CallConnection() {
    if (sd_bus_open_user(&bus) < 0) bus = nullptr;
  }
  ~CallConnection() { sd_bus_flush_close_unref(bus); }
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;
};

constexpr uint64_t kCallTimeoutUs =
    std::chrono::duration_cast<std::chrono::microseconds>(kAppBusAnswerTime).count();

}  // namespace

bool ReloadSessionBusConfig() {
  CallConnection connection;
  if (!connection.bus) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(connection.bus, &call, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "ReloadConfig");
  if (r >= 0) r = sd_bus_call(connection.bus, call, kCallTimeoutUs, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r >= 0;
}

bool ForwardOpenToOwner(const std::string& busName, const std::string& objectPath,
                        std::span<const std::string> uris) {
  CallConnection connection;
  if (!connection.bus) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(connection.bus, &call, busName.c_str(), objectPath.c_str(),
                                         kInterface, "Open");
  if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "s");
  for (const std::string& uri : uris) {
    if (r >= 0) r = sd_bus_message_append_basic(call, SD_BUS_TYPE_STRING, uri.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_call(connection.bus, call, kCallTimeoutUs, &error, &reply);
  if (r < 0) {
    SystemLog("[Brindlex] [URL] Could not hand the URL request to %s: %s\n", busName.c_str(),
              error.message ? error.message : std::strerror(-r));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r >= 0;
}
