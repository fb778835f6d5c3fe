// URL open events: the latest request to open a URL, recorded on the main thread as the events
// arrive and read by the worker thread for the launch. Every recorded text stays valid.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// What an open request does: stores the URL's UTF-8 text as the latest request (logged).
void RecordURLRequest(std::string_view url);
// A copy of the latest request, or nullopt (logs "[Brindlex] [URL] Latest request is ...").
std::optional<std::string> LatestURLRequest();
