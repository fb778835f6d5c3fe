// The default applications of a mimeapps.list file (freedesktop MIME Applications Associations
// standard): which desktop entry opens each MIME type, "x-scheme-handler/<scheme>" for the
// links of a URL scheme. Edits change only the lines they are about and keep every other byte of
// the file, so that what a user or another program wrote there survives an install and a
// removal. Pure text; no shared state, any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The value of `type` in [Default Applications] as it stands ("a.desktop;b.desktop;"), or nullopt.
std::optional<std::string> DefaultApplicationsValue(std::string_view text, std::string_view type);
// The first desktop entry the value names ("xdg-mime query default"), or nullopt.
std::optional<std::string> DefaultApplication(std::string_view text, std::string_view type);

// Sets `value` as the value of `type` in [Default Applications] (the key is added at the end of
// the group, the group at the end of the file when missing).
std::string SetDefaultApplicationsValue(std::string_view text, std::string_view type,
                                        std::string_view value);
// Removes the key of `type` from [Default Applications]; a group left without a line of its own
// goes with it.
std::string RemoveDefaultApplicationsKey(std::string_view text, std::string_view type);
