// URL open events: the latest request to open a URL, recorded on the main thread as the events
// arrive and read by the worker thread for the launch. Every recorded text stays valid.
//
// Requests arrive over the session bus (org.freedesktop.Application.Open, served by the main
// loop; see platform/app_bus.h) under the bus name and object path of ui/bundle_identity.h.
// Threads: RegisterURLHandler and RecordURLRequest run as main-thread work; LatestURLRequest on
// any thread. The latest text is replaced as one indivisible step.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What an open request does: stores the URL's UTF-8 text as the latest request (logged, with
// control characters escaped).
void RecordURLRequest(std::string_view url);
// The URLs of one request in turn: each is logged as received, the last is stored.
void RecordURLRequests(std::span<const std::string_view> urls);
// A copy of the latest request, or nullopt (logs "[Brindlex] [URL] Latest request is ...").
std::optional<std::string> LatestURLRequest();

// Where the open requests for this application go once the handler is registered.
enum class URLHandlerState {
  kReceiving,      // to this process
  kOtherInstance,  // to another process that owns the application's bus name
  kNotReceiving,   // nowhere (no session bus, or the bus refused)
};

// Starts receiving open requests for the running application (its bundle is found from the
// executable's location). Without a session bus it logs one line and requests never arrive.
// A process the bus started for a call (DBUS_STARTER_BUS_TYPE is set) first receives that call,
// waiting for it at most kAppBusAnswerTime, so that the URL it brings is there before the launch.
// Call on the main thread before the main loop runs (or from any thread; it hands itself over).
URLHandlerState RegisterURLHandler();
// The same for the application in `bundleFolder` (empty: not in a bundle, `processName` names it).
URLHandlerState RegisterURLHandlerFor(const std::string& bundleFolder,
                                      std::string_view processName);

// The arguments that are URLs of the schemes the bundle declares (the desktop entry starts the
// wrapper with the URL it was opened with): removed from `args` and returned, in order. A scheme
// matches whatever its case.
std::vector<std::string> TakeURLArguments(std::vector<std::string>& args,
                                          const std::vector<std::string>& declaredSchemes);
// Hands the URLs to the other instance that owns the application's bus name; true once it took
// them (it then records them as this process would have).
[[nodiscard]] bool ForwardURLRequests(const std::string& bundleFolder, std::string_view processName,
                                      const std::vector<std::string>& urls);
