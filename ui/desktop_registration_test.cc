/*
 * Registers small made-up application bundles with the desktop, inside a temporary directory, and
 * checks the files and URL scheme defaults that appear and later go away. The fixture points the
 * XDG variables and HOME into that directory before a test body runs, so that folders looked up
 * through the environment land there. A test builds a bundle with MakeBundle, describes it as a
 * DesktopInstall, registers it, and in most cases removes it again by the path of its record
 * alone. Results are checked through FilesBelow snapshots compared before and after, the text of
 * single files, and the answer of xdg-mime.
 */
#include "ui/desktop_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/mime_apps.h"
#include "platform/png_image.h"
#include "support/file_ops.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests below spell this identifier out in file names (the .desktop entry, the icons, the
// D-Bus service), so a change here has to be repeated in their expectations.
constexpr char kId[] = "com.example.Demo";

// Every file below a folder with its content (folders themselves are left out: the desktop's
// shared folders may stay behind, empty).
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  // Keyed by full path, so two snapshots are equal only when the same files hold the same bytes.
  std::map<std::string, std::string> files;
  std::error_code code;
  // With the error code a missing root gives the end iterator, and so an empty map instead of an
  // exception.
  for (auto it = fs::recursive_directory_iterator(root, code); it != fs::end(it); ++it) {
    if (it->is_regular_file()) files[it->path().string()] = ReadFile(it->path().string());
  }
  return files;
}

// Gives each test a private set of desktop folders and puts the environment back afterwards; the
// variables belong to the whole process and would otherwise leak into the next test.
class DesktopRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "data" and "config" stand for the user's own folders, "system" for the share folder of all
    // users; the registration record goes into master/BXApps.
    for (const char* sub : {"data", "config", "home", "system", "master/BXApps"}) {
      fs::create_directories(dir_ / sub);
    }
    Set("XDG_DATA_HOME", dir_ / "data");
    Set("XDG_CONFIG_HOME", dir_ / "config");
    // This one folder replaces the machine's usual list, so applications installed on the machine
    // running the test can't answer a query for a scheme.
    Set("XDG_DATA_DIRS", dir_ / "system");
    Set("HOME", dir_ / "home");
    // No socket is made at this path, so a program started by a test can't reach the session bus
    // of whoever runs it.
    Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus"));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // An empty optional means the variable was not set before. It is unset again, since a
      // variable set to "" is not the same as a missing one.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    // Only the first Set of a name saves the old value; a second one would save the test's own
    // value as the original.
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      // Copied into a string before setenv runs, because the pointer from getenv may not outlive a
      // change of that variable.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

  // A bundle in the master folder declaring `schemes`, with one icon of `iconSide` pixels (none
  // when 0).
  // Its wrapper writes the arguments it was started with to "started" beside the bundle.
  std::string MakeBundle(const std::vector<std::string>& schemes, int iconSide = 256,
                         const std::string& id = kId,
                         const std::string& folder = "master/Demo.app") {
    std::string bundle = dir_ / folder;
    // Tests build a second version at the same path. Without this the 512 pixel icon of the first
    // would still lie beside the 64 pixel icon of the next.
    fs::remove_all(bundle);
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    // Each argument is written in its own brackets, so one argument "a b" gives "[a b]" and two
    // give "[a][b]". From Contents/MacOS, three levels up is the folder that holds the bundle:
    // master/Demo.app writes master/started.
    WriteFile(bundle + "/Contents/MacOS/wrapper",
              "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$(dirname \"$0\")/../../../started\"\n");
    // The desktop entry starts this script directly, which needs the execute bit.
    fs::permissions(bundle + "/Contents/MacOS/wrapper", fs::perms(0755));
    std::string types;
    for (const std::string& scheme : schemes) types += "<string>" + scheme + "</string>";
    // The name is written with "&amp;" so that a test can see it decoded to "Demo & Co" in the
    // entry. The schemes and the id are inserted as they are and must hold no XML special
    // characters.
    WriteFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
              "<key>CFBundleName</key><string>Demo &amp; Co</string>\n"
              "<key>CFBundleIdentifier</key><string>" +
                  id +
                  "</string>\n"
                  "<key>CFBundleIconFile</key><string>AppIcon</string>\n"
                  "<key>BXDesktopComment</key><string>Shows the demo</string>\n"
                  "<key>BXDesktopCategories</key><array><string>Development</string>"
                  "<string>IDE</string></array>\n"
                  "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>" +
                  types + "</array></dict></array>\n</dict></plist>\n");
    // With 0 the plist still names AppIcon but no such icon exists, which is the case that leads
    // to the generic icon.
    if (iconSide > 0) {
      fs::create_directories(bundle + "/Contents/Resources/AppIcon.iconset");
      RgbaImage icon{iconSide, iconSide, {}};
      // One opaque colour, four bytes per pixel: a side of 256 gives 256 * 256 * 4 = 262144 bytes.
      for (int i = 0; i < iconSide * iconSide; ++i)
        icon.rgba.insert(icon.rgba.end(), {20, 90, 200, 255});
      // An EXPECT, because the ASSERT macros return without a value and can't be used in a
      // function that returns a string.
      EXPECT_TRUE(WritePngImage(bundle + "/Contents/Resources/AppIcon.iconset/icon_" +
                                    std::to_string(iconSide) + "x" + std::to_string(iconSide) +
                                    ".png",
                                icon));
    }
    return bundle;
  }

  // The record path is the same for every bundle. That is how registering a second version meets
  // the record of the first, and why the record of an early install still serves to remove a later
  // one.
  DesktopInstall Install(const std::string& bundle, bool allUsers = false) const {
    return {bundle, bundle + "/Contents/MacOS/wrapper", dir_ / "master/BXApps/DesktopRegistration",
            allUsers, dir_ / "data"};
  }

  // xdg-mime's answer in this test's environment.
  static std::string QueryDefault(const std::string& scheme) {
    // The text equals no entry name a test expects, so without xdg-mime the comparisons fail and
    // say why.
    if (!fs::exists("/usr/bin/xdg-mime")) return "(no xdg-mime)";
    return ReadCommandOutput(
               {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/" + scheme})
        .value_or("(did not start)");
  }

  std::string Data(const std::string& path) const { return dir_ / ("data/" + path); }

  TempDir dir_{"/tmp", "desktop-registration-test"};
  // The values from before the first Set of each name; an empty optional marks a variable that was
  // not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DesktopRegistrationTest, RegistersAValidEntryIconsServiceAndSchemeDefaults) {
  // The second scheme has capitals, "-" and "+": the entry and the query below expect it as
  // "demo-two+x".
  const std::string bundle = MakeBundle({"demo", "Demo-Two+x"});
  const DesktopInstall install = Install(bundle);
  ASSERT_TRUE(RegisterOnDesktop(install));
  EXPECT_TRUE(IsRegisteredOnDesktop(install.record));

  const std::string entry = Data("applications/com.example.Demo.desktop");
  const std::string text = ReadFile(entry);
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(RunAndWait({"/usr/bin/desktop-file-validate", entry}), 0) << text;
  }
  // The line breaks in the expected texts pin whole lines, so "Name=" can't match the end of a
  // longer key.
  EXPECT_THAT(text, HasSubstr("\nName=Demo & Co\n"));
  EXPECT_THAT(text, HasSubstr("\nComment=Shows the demo\n"));
  EXPECT_THAT(text, HasSubstr("\nIcon=com.example.Demo\n"));
  EXPECT_THAT(text, HasSubstr("\nExec=" + install.executable + " %u\n"));
  EXPECT_THAT(text, HasSubstr("\nCategories=Development;IDE;\n"));
  EXPECT_THAT(text, HasSubstr("\nMimeType=x-scheme-handler/demo;x-scheme-handler/demo-two+x;\n"));
  // A second Exec line, apart from the one that opens a URL: it starts the same wrapper with the
  // argument that asks for removal.
  EXPECT_THAT(text, HasSubstr("\nExec=" + install.executable + " BXREMOVE_INSTALLATION\n"));

  // All sizes are made from the single 256 pixel icon of the bundle. 512 is missing below because
  // it would be larger than that source.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    RgbaImage icon;
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    ASSERT_TRUE(ReadPngImage(Data("icons/hicolor/" + name + "/apps/com.example.Demo.png"), icon))
        << name;
    EXPECT_EQ(icon.width, size);
    EXPECT_EQ(icon.height, size);
  }
  EXPECT_FALSE(fs::exists(Data("icons/hicolor/512x512")));
  EXPECT_EQ(ReadFile(Data("dbus-1/services/com.example.Demo.service")),
            "[D-BUS Service]\nName=com.example.Demo\nExec=" + install.executable + "\n");
  EXPECT_EQ(QueryDefault("demo"), "com.example.Demo.desktop");
  EXPECT_EQ(QueryDefault("demo-two+x"), "com.example.Demo.desktop");

  // A second registration of the same bundle changes nothing.
  const auto before = FilesBelow(dir_.path());
  ASSERT_TRUE(RegisterOnDesktop(install));
  // The snapshots cover the whole temporary directory, so the record too must come out byte for
  // byte the same.
  EXPECT_EQ(FilesBelow(dir_.path()), before);
}

// The entry of a bundle whose path holds blanks, quotes and "%" starts it with the URL, as GLib
// reads the entry (it looks the program up before it expands "%%": env starts it).
TEST_F(DesktopRegistrationTest, AnEntryForAPathWithBlanksQuotesAndPercentStartsTheWrapper) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio";
  // The first path holds the characters that need quoting or escaping in an Exec line; the second
  // is the plain case for comparison.
  for (const char* folder : {"my apps/it's \"100%\"/Demo.app", "plain/Demo.app"}) {
    SCOPED_TRACE(folder);
    const std::string bundle = MakeBundle({"demo"}, 0, kId, folder);
    const DesktopInstall install{bundle, bundle + "/Contents/MacOS/wrapper",
                                 dir_ / "master/BXApps/DesktopRegistration", false, dir_ / "data"};
    ASSERT_TRUE(RegisterOnDesktop(install));
    const std::string entry = Data("applications/com.example.Demo.desktop");
    if (fs::exists("/usr/bin/desktop-file-validate")) {
      EXPECT_EQ(RunAndWait({"/usr/bin/desktop-file-validate", entry}), 0) << ReadFile(entry);
    }
    const std::string started = fs::path(bundle).parent_path() / "started";
    // Leftover output must not satisfy the wait below.
    fs::remove(started);
    // "%41" in the URL is an encoded "A"; it has to arrive undecoded and must not be taken for a
    // field code of the entry.
    ASSERT_EQ(RunAndWait({"/usr/bin/gio", "launch", entry, "demo://x?y=%41"}), 0)
        << ReadFile(entry);
    // The launch can return before the wrapper has written its file, so this waits up to 100 * 50
    // ms = 5 seconds.
    for (int i = 0; i < 100 && !fs::exists(started); ++i) usleep(50 * 1000);
    EXPECT_EQ(ReadFile(started), "[demo://x?y=%41]") << ReadFile(entry);
    // Unregistered here so that the next folder starts without a record or an entry.
    ASSERT_TRUE(UnregisterFromDesktop(install.record));
  }
}

TEST_F(DesktopRegistrationTest, RemovalGivesBackExactlyWhatWasThere) {
  // What a user had before the install: another handler for the scheme, other defaults and a
  // comment, and other applications' files in the same folders.
  const std::string list = dir_ / "config/mimeapps.list";
  // The comment line, the second section and the unrelated text/plain default are there to show
  // that the list is edited in place and not written anew.
  WriteFile(list,
            "[Default Applications]\n# chosen by hand\nx-scheme-handler/demo=other.desktop;\n"
            "text/plain=editor.desktop\n\n[Added Associations]\ntext/plain=editor.desktop;\n");
  fs::create_directories(Data("applications"));
  // Gives the handler named in the list an entry of its own, and puts a foreign file into the
  // folder the registration also writes to.
  WriteFile(Data("applications/other.desktop"),
            "[Desktop Entry]\nType=Application\nName=O\nExec=/bin/true %u\n");
  const auto before = FilesBelow(dir_ / "config");
  const auto dataBefore = FilesBelow(dir_ / "data");

  const DesktopInstall install = Install(MakeBundle({"demo", "fresh"}));
  ASSERT_TRUE(RegisterOnDesktop(install));
  EXPECT_EQ(QueryDefault("demo"), "com.example.Demo.desktop");
  // "demo" had a handler to replace and "fresh" had none, so the removal has to restore the one
  // and delete the other.
  EXPECT_EQ(QueryDefault("fresh"), "com.example.Demo.desktop");

  ASSERT_TRUE(UnregisterFromDesktop(install.record));
  EXPECT_FALSE(fs::exists(install.record));
  // Equal snapshots mean that other.desktop is back, the line for "fresh" is gone, and comment and
  // order are kept.
  EXPECT_EQ(FilesBelow(dir_ / "config"), before);
  EXPECT_EQ(FilesBelow(dir_ / "data"), dataBefore);
  EXPECT_EQ(QueryDefault("demo"), "other.desktop");
  // Nothing left to do: a second removal succeeds and changes nothing.
  EXPECT_TRUE(UnregisterFromDesktop(install.record));
  EXPECT_EQ(FilesBelow(dir_ / "config"), before);
}

TEST_F(DesktopRegistrationTest, ADefaultTheUserChangedSinceStaysTheUsers) {
  const DesktopInstall install = Install(MakeBundle({"demo"}));
  ASSERT_TRUE(RegisterOnDesktop(install));
  const std::string list = dir_ / "config/mimeapps.list";
  // Stands for a user picking another application after the install. The default no longer names
  // this bundle's entry, so the removal has no claim on it.
  WriteFile(list, "[Default Applications]\nx-scheme-handler/demo=chosen.desktop;\n");
  ASSERT_TRUE(UnregisterFromDesktop(install.record));
  EXPECT_EQ(ReadFile(list), "[Default Applications]\nx-scheme-handler/demo=chosen.desktop;\n");
}

TEST_F(DesktopRegistrationTest, ANewerVersionDropsWhatItNoLongerDeclares) {
  const std::string list = dir_ / "config/mimeapps.list";
  WriteFile(list, "[Default Applications]\nx-scheme-handler/old=before.desktop;\n");
  // The 512 pixel source yields the largest icon size, which the smaller icon of the next version
  // then has to take away.
  const DesktopInstall install = Install(MakeBundle({"old", "kept"}, 512));
  ASSERT_TRUE(RegisterOnDesktop(install));
  ASSERT_TRUE(fs::exists(Data("icons/hicolor/512x512/apps/com.example.Demo.png")));

  // Version 2: one scheme less, a smaller icon, and (re-registered twice) the default the first
  // version replaced is still the one given back at the end.
  ASSERT_TRUE(RegisterOnDesktop(Install(MakeBundle({"kept", "new"}, 64))));
  ASSERT_TRUE(RegisterOnDesktop(Install(MakeBundle({"kept", "new"}, 64))));
  // The earlier handler comes back as soon as the new version stops declaring the scheme, not only
  // at the final removal.
  EXPECT_EQ(DefaultApplication(ReadFile(list), "x-scheme-handler/old"), "before.desktop");
  EXPECT_EQ(QueryDefault("kept"), "com.example.Demo.desktop");
  EXPECT_EQ(QueryDefault("new"), "com.example.Demo.desktop");
  EXPECT_FALSE(fs::exists(Data("icons/hicolor/512x512/apps/com.example.Demo.png")));
  EXPECT_FALSE(fs::exists(Data("icons/hicolor/128x128/apps/com.example.Demo.png")));
  EXPECT_TRUE(fs::exists(Data("icons/hicolor/64x64/apps/com.example.Demo.png")));

  // Without an icon the entry names the theme's generic one.
  ASSERT_TRUE(RegisterOnDesktop(Install(MakeBundle({"kept"}, 0))));
  EXPECT_THAT(ReadFile(Data("applications/com.example.Demo.desktop")),
              HasSubstr("\nIcon=application-x-executable\n"));
  EXPECT_FALSE(fs::exists(Data("icons/hicolor/64x64/apps/com.example.Demo.png")));

  // This is the record of the first version's install; the path is shared, so it now describes the
  // last registration.
  ASSERT_TRUE(UnregisterFromDesktop(install.record));
  // "kept" and "new" had no handler before, so no line for them may stay behind.
  EXPECT_EQ(ReadFile(list), "[Default Applications]\nx-scheme-handler/old=before.desktop;\n");
  EXPECT_TRUE(FilesBelow(dir_ / "data").empty());
}

TEST_F(DesktopRegistrationTest, ARegistrationCutOffBeforeItsEntryIsUndoneByTheRemoval) {
  // A folder where the entry must go makes its write fail after everything else was done.
  fs::create_directories(Data("applications/com.example.Demo.desktop"));
  const DesktopInstall install = Install(MakeBundle({"demo"}));
  EXPECT_FALSE(RegisterOnDesktop(install));
  // The service file and the scheme default are already in place at this point, yet a registration
  // without its entry must not count as one.
  EXPECT_FALSE(IsRegisteredOnDesktop(install.record));
  ASSERT_TRUE(fs::exists(Data("dbus-1/services/com.example.Demo.service")));
  ASSERT_EQ(DefaultApplication(ReadFile(dir_ / "config/mimeapps.list"), "x-scheme-handler/demo"),
            "com.example.Demo.desktop");

  // The folder is empty, so a plain remove clears the way.
  fs::remove(Data("applications/com.example.Demo.desktop"));
  // The removal gets only the record's path, so the record must already list what was done when
  // the entry fails.
  EXPECT_TRUE(UnregisterFromDesktop(install.record));
  EXPECT_FALSE(fs::exists(Data("dbus-1/services/com.example.Demo.service")));
  EXPECT_FALSE(fs::exists(Data("icons/hicolor/48x48/apps/com.example.Demo.png")));
  // The registration had created this list, so it is deleted and not left behind empty.
  EXPECT_FALSE(fs::exists(dir_ / "config/mimeapps.list"));
  EXPECT_FALSE(fs::exists(install.record));
}

TEST_F(DesktopRegistrationTest, AnInstallForAllUsersWritesIntoTheSystemShareFolder) {
  const DesktopInstall install = Install(MakeBundle({"demo"}), /*allUsers=*/true);
  ASSERT_TRUE(RegisterOnDesktop(install));
  const std::string system = dir_ / "system";
  EXPECT_TRUE(fs::exists(system + "/applications/com.example.Demo.desktop"));
  EXPECT_TRUE(fs::exists(system + "/icons/hicolor/48x48/apps/com.example.Demo.png"));
  EXPECT_TRUE(fs::exists(system + "/dbus-1/services/com.example.Demo.service"));
  EXPECT_EQ(QueryDefault("demo"), "com.example.Demo.desktop");
  // The user's data folder is still passed in the install, but with allUsers set nothing may be
  // written there or into the user's list.
  EXPECT_TRUE(FilesBelow(dir_ / "data").empty());
  EXPECT_FALSE(fs::exists(dir_ / "config/mimeapps.list"));
  struct stat info {};
  ASSERT_EQ(stat((system + "/icons/hicolor/48x48/apps").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits. 0755 lets other users
  // read the icons in a folder the registration made itself.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  ASSERT_TRUE(UnregisterFromDesktop(install.record));
  EXPECT_TRUE(FilesBelow(system).empty());
}

TEST_F(DesktopRegistrationTest, ExistingCachesAreBroughtUpToDateAndNoneIsMade) {
  if (!fs::exists("/usr/bin/update-desktop-database")) GTEST_SKIP() << "no desktop-file-utils";
  const DesktopInstall install = Install(MakeBundle({"demo"}));
  ASSERT_TRUE(RegisterOnDesktop(install));
  EXPECT_FALSE(fs::exists(Data("applications/mimeinfo.cache")));
  ASSERT_TRUE(UnregisterFromDesktop(install.record));

  // A cache with only its header is enough: that the file exists decides whether it is updated.
  WriteFile(Data("applications/mimeinfo.cache"), "[MIME Cache]\n");
  ASSERT_TRUE(RegisterOnDesktop(install));
  EXPECT_THAT(ReadFile(Data("applications/mimeinfo.cache")),
              HasSubstr("x-scheme-handler/demo=com.example.Demo.desktop;"));
  ASSERT_TRUE(UnregisterFromDesktop(install.record));
  // The cache was there before, so it is rebuilt without the entry.
  EXPECT_THAT(ReadFile(Data("applications/mimeinfo.cache")),
              Not(HasSubstr("com.example.Demo.desktop")));
}

}  // namespace
