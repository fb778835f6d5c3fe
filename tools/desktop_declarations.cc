// Checks and Info.plist text of the desktop declarations. The category list is the freedesktop
// Desktop Menu standard's (main and additional categories); the reserved ones need an
// environment the installation cannot name, so they are refused.
#include "tools/desktop_declarations.h"

#include <algorithm>
#include <set>

#include "support/text.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

// Decides whether an installer's icons, URL schemes, menu categories and comment are acceptable,
// and turns them into Info.plist text. The check stops at the first refusal and leaves its reason
// in the caller's error string; the text builder checks nothing itself, so the check has to run
// before it. PngSize and IconSetFileName serve both this check and the bundle writer, so both
// derive the same icon name from the same file. No state is kept between calls.
constexpr std::string_view kRegisteredCategories[] = {
    // Main categories.
    "AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
    "Office", "Science", "Settings", "System", "Utility",
    // Additional categories.
    "Building", "Debugger", "IDE", "GUIDesigner", "Profiling", "RevisionControl", "Translation",
    "Calendar", "ContactManagement", "Database", "Dictionary", "Chart", "Email", "Finance",
    "FlowChart", "PDA", "ProjectManagement", "Presentation", "Spreadsheet", "WordProcessor",
    "2DGraphics", "VectorGraphics", "RasterGraphics", "3DGraphics", "Scanning", "OCR",
    "Photography", "Publishing", "Viewer", "TextTools", "DesktopSettings", "HardwareSettings",
    "Printing", "PackageManager", "Dialup", "InstantMessaging", "Chat", "IRCClient", "Feed",
    "FileTransfer", "HamRadio", "News", "P2P", "RemoteAccess", "Telephony", "TelephonyTools",
    "VideoConference", "WebBrowser", "WebDevelopment", "Midi", "Mixer", "Sequencer", "Tuner", "TV",
    "AudioVideoEditing", "Player", "Recorder", "DiscBurning", "ActionGame", "AdventureGame",
    "ArcadeGame", "BoardGame", "BlocksGame", "CardGame", "KidsGame", "LogicGame", "RolePlaying",
    "Shooter", "Simulation", "SportsGame", "StrategyGame", "Art", "Construction", "Music",
    "Languages", "ArtificialIntelligence", "Astronomy", "Biology", "Chemistry", "ComputerScience",
    "DataVisualization", "Economy", "Electricity", "Geography", "Geology", "Geoscience", "History",
    "Humanities", "ImageProcessing", "Literature", "Maps", "Math", "NumericalAnalysis",
    "MedicalSoftware", "Physics", "Robotics", "Spirituality", "Sports", "ParallelComputing",
    "Amusement", "Archiving", "Compression", "Electronics", "Emulator", "Engineering", "FileTools",
    "FileManager", "TerminalEmulator", "Filesystem", "Monitor", "Security", "Accessibility",
    "Calculator", "Clock", "TextEditor", "Documentation", "Adult", "Core", "KDE", "GNOME", "XFCE",
    "DDE", "GTK", "Qt", "Motif", "Java", "ConsoleOnly"};
constexpr std::string_view kReservedCategories[] = {"Screensaver", "TrayIcon", "Applet", "Shell"};
// Schemes whose handler a user chose for everything they open.
constexpr std::string_view kTakenSchemes[] = {"http", "https", "file"};

// At least one character must follow the prefix: "X-Tools" passes, while the bare "X-" has size 2
// and fails. The explicit ranges keep the result independent of the C locale; a space or a
// non-ASCII byte fails.
bool IsExtensionCategory(std::string_view category) {
  if (category.size() <= 2 || !category.starts_with("X-")) return false;
  return std::all_of(category.begin(), category.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The caller must make sure that at + 3 lies inside the buffer. Each byte is widened to uint32_t
// before its shift, since a byte promoted to int would reach the sign bit at << 24. The bytes 00
// 00 01 00 give 256.
uint32_t BigEndian32(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
         uint32_t{bytes[at + 3]};
}

}  // namespace

// Goes through the input once and appends to a separate string, so the ampersand of an entity just
// written is not escaped again. Input that already contains entities is taken literally, and its
// ampersands are escaped too.
std::string XmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reads the size from fixed offsets without decoding the image: 8 bytes of signature, 4 of chunk
// length, 4 of type, then the width at 16 and the height at 20, hence the minimum of 24 bytes.
// That size test comes first and short-circuits the rest, so shorter input is never indexed. On
// false, width and height are left untouched.
bool PngSize(const Bytes& file, int* width, int* height) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The signature, then the IHDR chunk first: length 13, type, width, height.
  if (file.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin()) ||
      BigEndian32(file, 8) != 13 ||
      std::string_view(reinterpret_cast<const char*>(&file[12]), 4) != "IHDR") {
    return false;
  }
  const uint32_t w = BigEndian32(file, 16), h = BigEndian32(file, 20);
  // Keeps both casts to int in range. A zero side passes here; CheckDesktopDeclarations refuses it
  // through kMinIconSide.
  if (w > 1u << 30 || h > 1u << 30) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

std::string IconSetFileName(int width, int height) {
  return "icon_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
}

bool CheckDesktopDeclarations(const DesktopDeclarations& desktop, std::string* error) {
  std::set<std::string> sizes;
  for (const std::string& path : desktop.iconFiles) {
    std::optional<Bytes> bytes = ReadWholeFile(path, error);
    if (!bytes) return false;
    int width = 0, height = 0;
    if (!PngSize(*bytes, &width, &height))
      return Fail(error, "the icon " + path + " is not a PNG file");
    if (std::min(width, height) < kMinIconSide || std::max(width, height) > kMaxIconSide) {
      return Fail(error, "the icon " + path + " is " + std::to_string(width) + "x" +
                             std::to_string(height) + " pixels; icons are " +
                             std::to_string(kMinIconSide) + " to " + std::to_string(kMaxIconSide) +
                             " pixels a side");
    }
    // The file name stands for the size: 256x128 and 128x256 differ, while two 256x256 images both
    // give icon_256x256.png and would land on one file in the bundle.
    if (!sizes.insert(IconSetFileName(width, height)).second) {
      return Fail(error, "two icons are " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels; give each size once");
    }
  }
  for (const std::string& scheme : desktop.urlSchemes) {
    std::optional<std::string> name = NormalizedUrlScheme(scheme);
    if (!name) {
      return Fail(error, "'" + scheme +
                             "' is not a URL scheme name (a letter, then letters, digits, '+', "
                             "'-' or '.')");
    }
    if (std::find(std::begin(kTakenSchemes), std::end(kTakenSchemes), *name) !=
        std::end(kTakenSchemes)) {
      return Fail(error, "the URL scheme '" + scheme +
                             "' belongs to the user's browser or file manager; an installer "
                             "does not take it over");
    }
  }
  for (const std::string& category : desktop.categories) {
    // Tested before the registered list, which lacks these names too; without this step they would
    // be refused with the less exact reason that they are not registered.
    if (std::find(std::begin(kReservedCategories), std::end(kReservedCategories), category) !=
        std::end(kReservedCategories)) {
      return Fail(error, "the category '" + category + "' is reserved for desktop environments");
    }
    // The comparison is exact, case included: "Utility" passes and "utility" does not.
    if (!IsExtensionCategory(category) &&
        std::find(std::begin(kRegisteredCategories), std::end(kRegisteredCategories), category) ==
            std::end(kRegisteredCategories)) {
      return Fail(error, "'" + category +
                             "' is not a registered desktop menu category (such as Development, "
                             "Office or Utility; names of your own begin with X-)");
    }
  }
  if (desktop.comment.find_first_of("\r\n") != std::string::npos) {
    return Fail(error, "the comment must be one line");
  }
  return true;
}

// Each group of keys appears only when its declaration is not empty, so an empty
// DesktopDeclarations gives an empty string. The result is a fragment: the enclosing dict comes
// from InfoPlistText.
std::string DesktopPlistKeys(const DesktopDeclarations& desktop,
                             std::string_view bundleIdentifier) {
  std::string keys;
  // AppIcon is the folder name in kIconSetFolder without its extension, so the two have to change
  // together.
  if (!desktop.iconFiles.empty())
    keys += "\t<key>CFBundleIconFile</key>\n\t<string>AppIcon</string>\n";
  if (!desktop.urlSchemes.empty()) {
    keys += "\t<key>CFBundleURLTypes</key>\n\t<array>\n\t\t<dict>\n";
    keys += "\t\t\t<key>CFBundleURLName</key>\n\t\t\t<string>" + XmlEscaped(bundleIdentifier) +
            "</string>\n";
    keys += "\t\t\t<key>CFBundleURLSchemes</key>\n\t\t\t<array>\n";
    for (const std::string& scheme : desktop.urlSchemes) {
      keys += "\t\t\t\t<string>" + XmlEscaped(scheme) + "</string>\n";
    }
    keys += "\t\t\t</array>\n\t\t</dict>\n\t</array>\n";
  }
  if (!desktop.categories.empty()) {
    keys += "\t<key>BXDesktopCategories</key>\n\t<array>\n";
    for (const std::string& category : desktop.categories) {
      keys += "\t\t<string>" + XmlEscaped(category) + "</string>\n";
    }
    keys += "\t</array>\n";
  }
  if (!desktop.comment.empty()) {
    keys +=
        "\t<key>BXDesktopComment</key>\n\t<string>" + XmlEscaped(desktop.comment) + "</string>\n";
  }
  return keys;
}

}  // namespace bundlekit
