// The standard application menu of a Java desktop application. Linux has no global menu bar, so
// the menu is plain data: the item titles of the standard menu, each used as a format whose "%@"
// receives the application's display name (RetitleMenuItem of ui/bundle_identity.h). The wrapper
// and the launcher load it on their main thread; no shared state.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AppMenu {
  std::vector<std::string> itemTitles;  // the first menu's items, in order
};

// The titles of the standard menu as shipped, before retitling.
std::span<const std::string_view> DefaultAppMenuTitles();
// The standard menu with every item retitled with `appName`.
AppMenu MakeDefaultAppMenu(std::string_view appName);
