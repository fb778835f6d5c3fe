// The standard application menu and its retitling with the application's name.
#include "ui/app_menu.h"

#include "ui/bundle_identity.h"

namespace {

// The application menu of a Java application as the system framework ships it: "%@" marks
// where the application's name goes.
constexpr std::string_view kDefaultTitles[] = {
    "About %@", "Preferences...", "Services", "Hide %@", "Hide Others", "Show All", "Quit %@",
};

}  // namespace

std::span<const std::string_view> DefaultAppMenuTitles() { return kDefaultTitles; }

AppMenu MakeDefaultAppMenu(std::string_view appName) {
  AppMenu menu;
  for (std::string_view title : kDefaultTitles) {
    menu.itemTitles.push_back(RetitleMenuItem(title, appName));
  }
  return menu;
}
