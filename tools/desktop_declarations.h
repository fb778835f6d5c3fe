// What an installer bundle declares for the Linux desktop, as a macOS bundle does in its
// Info.plist and resources: its icon images, the URL schemes it opens, its menu categories and a
// comment. The installation registers them (ui/desktop_registration.h reads them back):
//   Info.plist  CFBundleIconFile "AppIcon", CFBundleURLTypes (one type: CFBundleURLName is the
//               bundle identifier, CFBundleURLSchemes the schemes), BXDesktopCategories (an array
//               of strings), BXDesktopComment
//   Contents/Resources/AppIcon.iconset/icon_<w>x<h>.png  each icon as given
// The installation makes the icon theme's sizes from the images, so one image of 256 pixels or
// more serves; smaller hand-drawn ones may be given beside it. Caller's thread; no state.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "tools/bundle_writer.h"

namespace bundlekit {

struct DesktopDeclarations {
  std::vector<std::string> iconFiles;  // PNG files, 16 to 1024 pixels a side, each size once
  std::vector<std::string> urlSchemes;
  std::vector<std::string> categories;  // registered freedesktop categories, or "X-..." ones
  std::string comment;                  // one line; empty: none
};

inline constexpr std::string_view kIconSetFolder = "Contents/Resources/AppIcon.iconset";
inline constexpr int kMinIconSide = 16;
inline constexpr int kMaxIconSide = 1024;

// Every declaration checked, with a one-line reason for the first that is refused: an icon that
// is not a PNG file or has a side outside 16..1024 pixels, two icons of one size, a URL scheme
// that is not a scheme name or belongs to the browser or file manager (http, https, file), a
// category the freedesktop Desktop Menu standard does not register (or one it reserves), a
// comment of more than one line.
[[nodiscard]] bool CheckDesktopDeclarations(const DesktopDeclarations& desktop, std::string* error);
// The PNG file's size from its header; false when it is not a PNG file.
bool PngSize(const Bytes& file, int* width, int* height);
// Text for an Info.plist <string>: XML's special characters as entity references.
std::string XmlEscaped(std::string_view text);
// The Info.plist keys of the declarations (each line tab-indented, ending in a line feed).
std::string DesktopPlistKeys(const DesktopDeclarations& desktop, std::string_view bundleIdentifier);
// The iconset's file name of an icon of that size ("icon_256x256.png").
std::string IconSetFileName(int width, int height);

}  // namespace bundlekit
