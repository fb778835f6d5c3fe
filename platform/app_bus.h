// The application's presence on the session bus: the freedesktop application interface
// (org.freedesktop.Application) under the application's bus name, through which the desktop asks
// a running application to open URIs. Open hands each URI to the caller's function; Activate is
// accepted and does nothing else; ActivateAction is answered with an error (no actions).
//
// Threads: main-thread work only (see platform/main_loop.h); the connection is served as a
// main-loop source, so the open function runs on the main thread.
#pragma once
#include <functional>
#include <string>
#include <string_view>

// Longest URI accepted from a caller; a call carrying a longer one is refused whole.
inline constexpr size_t kMaxOpenUriBytes = 64 * 1024;

enum class AppBusResult {
  kServing,     // connected, name owned, interface exported
  kNoBus,       // no session bus to connect to
  kNameTaken,   // connected and exported, but another process owns the name
  kFailed,      // the bus refused the name or the object (invalid, or an error)
};

// Connects to the session bus, exports the interface at `objectPath` and requests `busName`.
// A second call replaces the first connection.
[[nodiscard]] AppBusResult StartAppBus(const std::string& busName, const std::string& objectPath,
                                       std::function<void(std::string_view uri)> onOpen);
// Leaves the bus (releases the name and closes the connection).
void StopAppBus();
