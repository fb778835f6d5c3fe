/*
 * Checks the bundle identity functions from the bottom up: finding the bundle folder, reading
 * Info.plist values, then the display name, bus name and object path built on them. The pure text
 * functions run on tables of cases; the rest get real bundle folders written to disk by a shared
 * fixture, since the functions open Contents/Info.plist themselves. Folder names count as input
 * too, because the display name and the fallback bus name can come from them.
 */
#include "ui/bundle_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/test_util.h"

namespace {

// GoogleTest builds a new fixture object for each TEST_F, so bundles made through `root_` belong
// to one test.
class BundleFolders : public ::testing::Test {
 protected:
  // A bundle folder with an Info.plist holding `dictBody` (or none when it is null).
  std::string MakeBundle(const std::string& name, const char* dictBody) {
    std::string bundle = root_ / name;
    // Also creates Contents, which the stream below needs because std::ofstream makes no folders.
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    if (dictBody) {
      // The unnamed stream is closed at the end of this statement, so the file is complete before
      // a test reads it.
      std::ofstream(bundle + "/Contents/Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
          << dictBody << "\n</dict>\n</plist>\n";
    }
    return bundle;
  }
  TempDir root_;
};

// Both parent folders must match: Resources fails the "MacOS" check and Other the "Contents"
// check. The "/x/Plain" row shows that the ".app" ending isn't required.
TEST(BundleIdentity, BundleFolderOfExecutable) {
  struct Case {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/opt/My App.app/Contents/MacOS/wrapper", "/opt/My App.app"},
      {"/x/Plain/Contents/MacOS/launcher", "/x/Plain"},
      {"/x/App.app/Contents/Resources/wrapper", ""},
      {"/x/App.app/Other/MacOS/wrapper", ""},
      {"/usr/bin/wrapper", ""},
      {"wrapper", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BundleFolderOfExecutable(c.executable), c.bundle) << c.executable;
}

// The reader consumes the nested dictionary as one value, so its "Wrong" never becomes a top-level
// entry, and the commented-out name is skipped. &#233; is U+00E9, giving the bytes C3 A9; &#x263A;
// gives E2 98 BA.
TEST_F(BundleFolders, InfoPlistStringsComeFromTheTopLevelDictionary) {
  std::string bundle = MakeBundle(
      "A.app",
      "  <key>Nested</key>\n  <dict><key>CFBundleName</key><string>Wrong</string></dict>\n"
      "  <!-- <key>CFBundleName</key><string>Commented</string> -->\n"
      "  <key>CFBundleVersion</key><integer>3</integer>\n"
      "  <key>CFBundleName</key>\n  <string>Tom &amp; Jerry &#233;&#x263A;</string>\n"
      "  <key>Empty</key><string/>");
  EXPECT_EQ(InfoPlistString(bundle, "CFBundleName"), "Tom & Jerry \xC3\xA9\xE2\x98\xBA");
  // An empty element is a string that is present, so the result is "" and not nullopt.
  EXPECT_EQ(InfoPlistString(bundle, "Empty"), "");
  EXPECT_EQ(InfoPlistString(bundle, "CFBundleVersion"), std::nullopt);  // not a string
  EXPECT_EQ(InfoPlistString(bundle, "Missing"), std::nullopt);
  EXPECT_EQ(InfoPlistString(MakeBundle("B.app", nullptr), "CFBundleName"), std::nullopt);
  EXPECT_EQ(InfoPlistString("", "CFBundleName"), std::nullopt);
  // A closing tag without a name is skipped like any other stray tag.
  std::string stray = MakeBundle("C.app", "  </><key>CFBundleName</key></ ><string>Stray</string>");
  // The stray tag between key and value leaves the pending key in place, so the string is still
  // paired with it.
  EXPECT_EQ(InfoPlistString(stray, "CFBundleName"), "Stray");
}

// The second "second" is dropped and the first keeps its place. The plain string among the URL
// types and the schemes value that isn't an array add nothing, without ending the search.
TEST_F(BundleFolders, InfoPlistArraysAndTheDeclaredUrlSchemes) {
  std::string bundle = MakeBundle(
      "Schemes.app",
      "  <key>BXDesktopCategories</key>\n"
      "  <array><string>Development</string><integer>4</integer><string>IDE</string></array>\n"
      "  <key>CFBundleURLTypes</key>\n  <array>\n"
      "    <dict><key>CFBundleURLName</key><string>com.example.a</string>\n"
      "      <key>CFBundleURLSchemes</key><array><string>first</string>"
      "<string>second</string></array></dict>\n"
      "    <string>not a dictionary</string>\n"
      "    <dict><key>CFBundleURLSchemes</key><array><string>second</string><!-- x -->"
      "<string>third</string></array></dict>\n"
      "    <dict><key>CFBundleURLSchemes</key><string>not an array</string></dict>\n"
      "  </array>\n"
      "  <key>CFBundleName</key><array><string>not a string</string></array>");
  EXPECT_EQ(InfoPlistURLSchemes(bundle), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(InfoPlistStrings(bundle, "BXDesktopCategories"),
            (std::vector<std::string>{"Development", "IDE"}));
  EXPECT_EQ(InfoPlistStrings(bundle, "CFBundleName"), (std::vector<std::string>{"not a string"}));
  EXPECT_EQ(InfoPlistString(bundle, "CFBundleName"), std::nullopt);
  EXPECT_TRUE(InfoPlistStrings(bundle, "Missing").empty());
  EXPECT_TRUE(InfoPlistURLSchemes(MakeBundle("None.app", nullptr)).empty());
  // A file cut off inside the array still gives what came before the cut.
  std::string cut = MakeBundle("Cut.app", nullptr);
  std::ofstream(cut + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
         "<array><string>kept</string><string>cut";
  // With no closing tag, the last string takes the rest of the text, and every enclosing array and
  // dictionary then returns what it has collected.
  EXPECT_EQ(InfoPlistURLSchemes(cut), (std::vector<std::string>{"kept", "cut"}));
}

// An empty CFBundleName counts as missing. A folder named just ".app" keeps its name, since
// removing the suffix would leave nothing.
TEST_F(BundleFolders, BundleNameFromInfoPlistElseFolderElseProcess) {
  EXPECT_EQ(
      BundleName(MakeBundle("Named.app", "<key>CFBundleName</key><string>Shown Name</string>"),
                 "proc"),
      "Shown Name");
  EXPECT_EQ(
      BundleName(MakeBundle("NoName.app", "<key>CFBundleIdentifier</key><string>a.b</string>"),
                 "proc"),
      "NoName");
  EXPECT_EQ(
      BundleName(MakeBundle("EmptyName.app", "<key>CFBundleName</key><string></string>"), "proc"),
      "EmptyName");
  EXPECT_EQ(BundleName(MakeBundle("Bare", nullptr), "proc"), "Bare");
  EXPECT_EQ(BundleName(MakeBundle(".app", nullptr), "proc"), ".app");
  EXPECT_EQ(BundleName("", "proc"), "proc");
}

// Only "%@", "%1$@" and "%%" are special, so "%d" and a lone "%" at the end pass through
// unchanged.
TEST(BundleIdentity, MenuTitlesReceiveTheBundleName) {
  struct Case {
    const char* title;
    const char* expected;
  } cases[] = {
      {"About %@", "About Demo"},
      {"Quit", "Quit"},
      {"Hide %@ now", "Hide Demo now"},
      {"%1$@ Help", "Demo Help"},
      {"100%% %@", "100% Demo"},
      {"%d and %", "%d and %"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RetitleMenuItem(c.title, "Demo"), c.expected) << c.title;
}

// "a..b" splits into two elements but has two dots, and a valid name has exactly one dot fewer
// than elements.
TEST(BundleIdentity, ValidBusNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"com.example.App", true},
      {"org.my-app.x_1", true},
      {"a.b", true},
      {"single", false},
      {"a..b", false},
      {".a.b", false},
      {"a.b.", false},
      {"com.2x.App", false},
      {"com.ex ample.App", false},
      {":1.42", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidBusName(c.name), c.valid) << c.name;
  // "a." plus 253 letters is 255 bytes, the longest name accepted; one more is refused.
  EXPECT_TRUE(IsValidBusName("a." + std::string(253, 'b')));
  EXPECT_FALSE(IsValidBusName("a." + std::string(254, 'b')));
}

// Replacement works on bytes, so the two-byte "\xC3\xA9" becomes two underscores. A hyphen is
// legal in the bus name and changes only in the object path.
TEST_F(BundleFolders, BusNameAndObjectPathFromTheIdentifier) {
  struct Case {
    const char* identifier;
    const char* busName;
    const char* objectPath;
  } cases[] = {
      {"com.example.MyApp", "com.example.MyApp", "/com/example/MyApp"},
      {"com.example.my-app", "com.example.my-app", "/com/example/my_app"},
      {"com.example.2d", "com.example._2d", "/com/example/_2d"},
      {"com.ex ample.Caf\xC3\xA9", "com.ex_ample.Caf__", "/com/ex_ample/Caf__"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bundle = MakeBundle(
        "Id" + std::to_string(n++) + ".app",
        (std::string("<key>CFBundleIdentifier</key><string>") + c.identifier + "</string>")
            .c_str());
    std::string busName = ApplicationBusName(bundle, "proc");
    EXPECT_EQ(busName, c.busName) << c.identifier;
    EXPECT_EQ(ApplicationObjectPath(busName), c.objectPath) << c.identifier;
  }
}

// The underscore is itself escaped (5F), which keeps "My_App" apart from "My App" (20). In "2048"
// only the leading digit is escaped: "2" is 0x32, giving "_32" and then "048". The identifier
// "single" has one element, so it can't serve as a bus name.
TEST_F(BundleFolders, BusNameWithoutAnIdentifierComesFromTheEscapedName) {
  struct Case {
    std::string bundle;
    const char* process;
    const char* busName;
  } cases[] = {
      {MakeBundle("My App.app", nullptr), "proc", "com.brindlex.Bundle.My_20App"},
      {MakeBundle("My_App.app", nullptr), "proc", "com.brindlex.Bundle.My_5FApp"},
      {MakeBundle("2048.app", "<key>CFBundleIdentifier</key><string>single</string>"), "proc",
       "com.brindlex.Bundle._32048"},
      {MakeBundle("Caf\xC3\xA9.app", nullptr), "proc", "com.brindlex.Bundle.Caf_C3_A9"},
      {"", "ui_tests", "com.brindlex.Bundle.ui_5Ftests"},
  };
  for (const Case& c : cases) {
    std::string busName = ApplicationBusName(c.bundle, c.process);
    EXPECT_EQ(busName, c.busName) << c.bundle;
    EXPECT_TRUE(IsValidBusName(busName)) << busName;
    // Offsets 3, 12 and 19 are the three dots of "com.brindlex.Bundle."; the escaped element holds
    // no dot or hyphen.
    EXPECT_EQ(
        ApplicationObjectPath(busName),
        "/" + std::string(c.busName).replace(3, 1, "/").replace(12, 1, "/").replace(19, 1, "/"));
  }
  // Long names stay within the bus's limit and distinct.
  std::string longA = MakeBundle(std::string(200, 'x') + "a.app", nullptr);
  std::string longB = MakeBundle(std::string(200, 'x') + "b.app", nullptr);
  // Letters need no escaping, so each name is the 20-byte prefix plus 201 letters, 221 bytes,
  // differing in the last one.
  std::string nameA = ApplicationBusName(longA, "p"), nameB = ApplicationBusName(longB, "p");
  EXPECT_TRUE(IsValidBusName(nameA)) << nameA;
  EXPECT_LE(nameA.size(), 255u);
  EXPECT_NE(nameA, nameB);
}

}  // namespace
