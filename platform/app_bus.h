// The application's presence on the session bus: the freedesktop application interface
// (org.freedesktop.Application) under the application's bus name, through which the desktop asks
// a running application to open URIs. Open hands the call's URIs to the caller's function at
// once; Activate is accepted and does nothing else; ActivateAction is answered with an error (no
// actions).
//
// Threads: main-thread work only (see platform/main_loop.h); the connection is served as a
// main-loop source, so the open function runs on the main thread.
#pragma once
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// Longest URI accepted from a caller, and most URIs in one call; a call beyond either limit is
// refused whole.
inline constexpr size_t kMaxOpenUriBytes = size_t{64} * 1024;
inline constexpr size_t kMaxOpenUris = 1000;
// Longest start-up waits for the bus to answer.
inline constexpr std::chrono::milliseconds kAppBusAnswerTime{1000};

enum class AppBusResult {
  kServing,    // connected, name owned, interface exported
  kNoBus,      // no session bus to connect to
  kNoAnswer,   // connected, but the bus did not answer within kAppBusAnswerTime
  kNameTaken,  // connected and exported, but another process owns the name
  kFailed,     // the bus refused the name or the object (invalid, or an error)
};

// The URIs of one Open call, in order; the views are valid during the call only.
using OpenUrisFunction = std::function<void(std::span<const std::string_view> uris)>;

// Connects to the session bus, exports the interface at `objectPath` and requests `busName`,
// waiting at most kAppBusAnswerTime for the bus (a bus that accepts the connection and never
// answers must not hold up start-up). A second call replaces the first connection.
[[nodiscard]] AppBusResult StartAppBus(const std::string& busName, const std::string& objectPath,
                                       OpenUrisFunction onOpen);
// Leaves the bus (releases the name and closes the connection).
void StopAppBus();
// Serves the bus until the first call of the application interface has been handled, at most
// `limit`: a process the bus started for a call (activation) receives that call before it goes
// on. False when none came.
bool WaitForFirstAppBusCall(std::chrono::milliseconds limit);

// The calls below use a connection of their own, made for the call and closed after it, so any
// thread may make them. Each waits at most kAppBusAnswerTime for the bus and the callee.

// Asks the session bus to read its configuration and service folders again (a bus that does not
// watch them learns of a service file just written or removed). False without a bus or answer.
bool ReloadSessionBusConfig();
// Hands the URIs to the process that owns `busName` (Open at `objectPath`, as a desktop sends
// it). True once that process answered without an error.
[[nodiscard]] bool ForwardOpenToOwner(const std::string& busName, const std::string& objectPath,
                                      std::span<const std::string> uris);
