// Installer bundles and update sites read back the way the wrapper reads them: the tail through
// OpenTail and the ring-buffer field readers, every top-level entry through ExtractNextEntry
// (nested archives checked against the tail's key in the extraction chain), the params file
// through OpenParams, Info.plist through the bundle identity reader.
#include "tools/installer_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "platform/handles.h"
#include "platform/png_image.h"
#include "stream/records.h"
#include "stream/ring_buffer.h"
#include "support/test_util.h"
#include "tools/bundle_check.h"
#include "tools/test_bundles.h"
#include "ui/bundle_identity.h"

namespace bundlekit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Both pairs are generated on the first call and kept for the life of the process, so the same
// index gives the same pair everywhere. `which` must be 0 or 1: the fixture signs with pair 0, and
// pair 1 stands for a key that does not belong to the bundle.
const KeyPair& Key(int which = 0) {
  static const KeyPair pairs[2] = {*GenerateKeyPair(kMinKeyBits), *GenerateKeyPair(kMinKeyBits)};
  return pairs[which];
}

// Makes the parent folders first, so a nested path such as "gu/lib/updater.jar" needs no
// preparation; folders that are already there are no error.
void Put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, text);
}

// Looks at the path itself without following a link, so a link whose target is missing still
// counts as existing.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Names in a folder, hidden ones included (a scratch folder left behind shows up here).
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order; sorting lets the tests compare against fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// The tail's static fields in their order, with the reader's maximum for each; a launcher's tail
// has all but "Required Java Version".
struct TailField {
  const char* name;
  std::size_t maximum;
};
// The order is part of the check: the fields come from a stream one after another, and the first
// test takes the public key from index 5. The key is hexadecimal text, two characters for a byte,
// so it needs a larger maximum than the other short fields.
constexpr TailField kTailFields[] = {
    {"App Name", 1024},
    {"App Version", 1024},
    {"JRE Version", 1024},
    {"GU Version", 1024},
    {"Min Splash MS", 1024},
    {"Signature Public Key", 8192},
    {"Can Override Splash", 1024},
    {"Install Type", 1024},
    {"Silent Parameter", 1024},
    {"Required Java Version", 1024},
    {"Update URL", 5000},
};
constexpr const char* kLauncherLeavesOut = "Required Java Version";

// Everything below a folder, relative and sorted, in one line.
std::string Listing(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are listed as well as files, so a file one level down gives two words, as in "lib
    // lib/updater.jar".
    paths.push_back(fs::relative(entry.path(), folder));
  }
  // Sorts by character value, where capitals come before small letters: "BrindlexLaunch" precedes
  // "cacerts", and "Demo.app/Contents" precedes "app.jar". Expected listings must be written in
  // that order.
  std::sort(paths.begin(), paths.end());
  std::string line;
  for (const std::string& path : paths) line += (line.empty() ? "" : " ") + path;
  return line;
}

// What a child process reads back, value by value, for the parent to compare by name: the
// child runs the extraction chain, which ends its process when a signature fails. Each value is
// one "name<TAB>value" line of a file.
class ReadBack {
 public:
  // Only remembers the path. The parent constructs the object before starting the child, so both
  // sides use the same file, which first appears when a value is put.
  explicit ReadBack(std::string path) : path_(std::move(path)) {}

  // In the child.
  void Put(const std::string& name, const std::string& value) const {
    // The file is opened, appended to and closed for each value, so everything put so far is on
    // disk even if the child's process ends in the middle of an extraction. Names must hold no
    // tab, and neither names nor values a line feed.
    std::ofstream(path_, std::ios::app) << name << '\t' << value << '\n';
  }
  // The tail's static fields, each under its name; the values in their order.
  std::vector<std::string> PutTailFields(RingBuffer& tail) const {
    std::vector<std::string> values;
    for (const TailField& field : kTailFields) {
      values.push_back(ReadStringField(tail, field.maximum).value_or("<none>"));
      Put(field.name, values.back());
    }
    return values;
  }

  // In the parent: every expected value, each failure naming its value.
  void Expect(const std::vector<std::pair<std::string, std::string>>& expected) const {
    // A name that was put twice keeps its last value. If the child wrote nothing, the map stays
    // empty and every expected value fails as "<not read>".
    std::map<std::string, std::string> read;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      // Splits at the first tab, so a value may itself contain tabs. An empty value works too: for
      // "App Version" and a tab, the tab is at 11 and the line is 12 long, so substr(12) gives the
      // empty string.
      const std::size_t tab = line.find('\t');
      read[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (const auto& [name, value] : expected) {
      // Asks for the name before using the index operator, which would insert an empty string and
      // make a missing value look like an empty one.
      const std::string actual = read.contains(name) ? read[name] : "<not read>";
      EXPECT_EQ(actual, value) << "read back as \"" << name << "\"";
    }
  }

 private:
  std::string path_;
};

// A PNG image of that size at `path`; returns the path.
std::string Icon(const std::string& path, int width, int height) {
  // Four bytes for each pixel; the cast makes the multiplication run in size_t instead of int. The
  // pixel values do not matter to the tests, only the dimensions and that the file is a real PNG.
  RgbaImage image{width, height,
                  std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0x80)};
  // An expectation and not an assertion, because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns a string.
  EXPECT_TRUE(WritePngImage(path, image));
  return path;
}

class InstallerBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    // The literal is split after "\x7f" because a hexadecimal escape takes every hexadecimal digit
    // that follows, and the "E" of "ELF" is one.
    Put(dir / "wrapper-exe",
        "\x7f"
        "ELF pretend wrapper executable");
    Put(dir / "launcher-exe",
        "\x7f"
        "ELF pretend launcher executable");
    // The updater files cover each way of sorting them into entries: the two plain entries, the
    // launch file and "cacerts" for gu-1, a jar in a sub-folder for gu-2 and another file in a
    // sub-folder for gu-3.
    Put(dir / "gu/BrindlexLaunch", "launch");
    Put(dir / "gu/lzma64", "tool");
    Put(dir / "gu/nativesplash.png", "png");
    Put(dir / "gu/cacerts", "certs");
    Put(dir / "gu/lib/updater.jar", "jar");
    Put(dir / "gu/res/strings.txt", "strings");
    Put(dir / "jre/bin/java", "java");
    Put(dir / "jre/lib/modules", "modules");
    Put(dir / "app/app.jar", "app jar");

    // The helper supplies what is not set here, including the versions that the first test reads
    // back: application 3, runtime 17 and updater 5.
    bundle = OfflineBundle({
        .wrapperExecutable = dir / "wrapper-exe",
        .privateKeyDer = Key().privateKeyDer,
        .updaterFolder = dir / "gu",
        .runtimeHome = dir / "jre",
        .applicationFolder = dir / "app",
        .appName = "Demo",
        .jreName = "TestJRE",
    });
    // The update URL from the params file, and a launcher bundle for the application.
    bundle.tail.updateUrl = "D";
    // Inserted at the front, so it is read back as parameter 1 and the helper's jre_name as
    // parameter 2.
    bundle.params.insert(bundle.params.begin(), {"update_url", "http://127.0.0.1:1/site"});
    // The launcher's bundle name stays empty, so its folder takes the default made from the app
    // name, "Demo.app".
    bundle.launcher.executable = dir / "launcher-exe";
    bundle.bundleIdentifier = "com.example.demo";
  }

  TempDir dir{"/tmp", "installer-bundle-test"};
  InstallerBundle bundle;
};

TEST_F(InstallerBundleTest, TailParamsAndPlistReadBackInTheFlowsOrder) {
  std::vector<std::string> progressDone;
  // The sink is also called while an archive is in progress; only the final call for each is
  // recorded. The name arrives as a string_view, so it is copied into a string.
  bundle.progress = [&](const ArchiveProgress& p) {
    if (p.done) progressDone.emplace_back(p.archive);
  };
  const std::string app = dir / "Demo.app";
  std::string error;
  ASSERT_TRUE(WriteInstallerBundle(bundle, app, &error)) << error;
  // Shows the nested archives completed in the tail's order. The two plain entries, "lzma64" and
  // "nativesplash.png", are not compressed archives and report nothing.
  EXPECT_EQ(progressDone, (std::vector<std::string>{"gu-1.p2.l2", "gu-2.p2.l2", "gu-3.p2.l2",
                                                    "jre.p2.l2", "app-1.p2.l2", "app-2.p2.l2"}));
  EXPECT_EQ(InfoPlistString(app, "CFBundleName"), "Demo");
  EXPECT_EQ(InfoPlistString(app, "CFBundleIdentifier"), "com.example.demo");
  EXPECT_FALSE(Exists(app + "/Contents/Resources/Tail"));
  struct stat info {};
  ASSERT_EQ(stat((app + "/Contents/MacOS/wrapper").c_str(), &info), 0);
  // The mask removes the file type bits. The copied wrapper must be executable whatever mode its
  // source file had.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  const std::string gu = dir / "gu-out", jre = dir / "jre-out", appOut = dir / "app-out";
  const ReadBack read(dir / "read-back");
  ChildResult child = RunInChild([&] {
    UseTomMath();
    const std::string macos = app + "/Contents/MacOS";
    auto params = OpenParams(macos, MakeParamsMarker());
    // The count stands before the name and value pairs, so it has to be read first; the loop then
    // reads exactly as many pairs as the description holds.
    read.Put("params count", std::to_string(ReadLongField(*params)));
    for (std::size_t i = 1; i <= bundle.params.size(); ++i) {
      const std::string name = ReadStringField(*params).value_or("<none>");
      read.Put("param " + std::to_string(i),
               name + "=" + ReadStringField(*params, kParamValueMax).value_or("<none>"));
    }
    auto tail = OpenTail(macos + "/wrapper", macos, MakeTailMarker());
    // Reading the fields is also what brings the stream to the first entry, so it cannot be moved
    // behind the extraction.
    const std::vector<std::string> fields = read.PutTailFields(*tail);
    // Index 5 is "Signature Public Key". Taking the key from the tail, not from the test's own
    // pair, shows that the bundle carries what is needed to check its nested archives; it is set
    // before the first of them is reached.
    SetLoadedPublicKey(LoadPublicKey(*FromHex(fields[5])));
    // Each entry into the folder the flow extracts its group into, each arriving whole.
    const std::string folders[] = {gu, gu, gu, gu, gu, jre, appOut, appOut};
    // The repeated names in the list do no harm: creating a folder that exists succeeds.
    for (const std::string& folder : folders) fs::create_directories(folder);
    for (std::size_t i = 0; i < std::size(folders); ++i) {
      // The exit status tells which entry failed: 32 means index 2, the third entry, "gu-1.p2.l2".
      if (ExtractNextEntry(*tail, folders[i]) != NextEntry::kWhole) return 30 + static_cast<int>(i);
      // Lists the whole folder after each entry, so within a group the expected listings grow from
      // entry to entry.
      read.Put("after entry " + std::to_string(i + 1), Listing(folders[i]));
    }
    // The stream must be used up after the eighth entry; a field that could still be read would
    // mean surplus data in the tail.
    read.Put("after the last entry", ReadStringField(*tail) ? "another field" : "the end");
    return 0;
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  // In the listing after entry 4 the folder "res" is already there, although its only file,
  // "res/strings.txt", arrives with entry 5.
  read.Expect({
      {"params count", "2"},
      {"param 1", "update_url=http://127.0.0.1:1/site"},
      {"param 2", "jre_name=TestJRE"},
      {"App Name", "Demo"},
      {"App Version", "3"},
      {"JRE Version", "17"},
      {"GU Version", "5"},
      {"Min Splash MS", "0"},
      // The signing key's public half.
      {"Signature Public Key", ToHex(Key().publicKeyDer)},
      {"Can Override Splash", "1"},
      {"Install Type", "perm_user"},
      {"Silent Parameter", ""},
      {"Required Java Version", "11"},
      {"Update URL", "D"},
      // The updater's two plain files, then its top-level files with the launch file, its jars
      // below sub-folders and the rest.
      {"after entry 1", "lzma64"},
      {"after entry 2", "lzma64 nativesplash.png"},
      {"after entry 3", "BrindlexLaunch cacerts lzma64 nativesplash.png"},
      {"after entry 4", "BrindlexLaunch cacerts lib lib/updater.jar lzma64 nativesplash.png res"},
      {"after entry 5",
       "BrindlexLaunch cacerts lib lib/updater.jar lzma64 nativesplash.png res res/strings.txt"},
      {"after entry 6",
       "Contents Contents/Home Contents/Home/bin Contents/Home/bin/java Contents/Home/lib "
       "Contents/Home/lib/modules Contents/MacOS Contents/MacOS/libjvm.so"},
      // The application's files, then its launcher bundle.
      {"after entry 7", "app.jar"},
      {"after entry 8",
       "Demo.app Demo.app/Contents Demo.app/Contents/Info.plist Demo.app/Contents/MacOS "
       "Demo.app/Contents/MacOS/launcher app.jar"},
      {"after the last entry", "the end"},
  });
  // The listings prove only names; these checks prove that contents arrive unchanged.
  EXPECT_EQ(ReadFile(gu + "/nativesplash.png"), "png");
  EXPECT_EQ(ReadFile(gu + "/res/strings.txt"), "strings");
  EXPECT_EQ(ReadFile(jre + "/Contents/Home/bin/java"), "java");
  EXPECT_EQ(ReadFile(jre + "/Contents/Home/lib/modules"), "modules");
  // Extraction alone leaves the placeholder as a text file; turning it into a link belongs to the
  // later runtime preparation.
  EXPECT_THAT(ReadFile(jre + "/Contents/MacOS/libjvm.so"), HasSubstr("replaced by a link"));
  EXPECT_EQ(ReadFile(appOut + "/app.jar"), "app jar");

  // The launcher bundle: the launcher followed by a ten-field tail naming the same master folder.
  const std::string launcherBundle = appOut + "/Demo.app";
  EXPECT_EQ(InfoPlistString(launcherBundle, "CFBundleName"), "Demo");
  UniqueFile launcher(std::fopen((launcherBundle + "/Contents/MacOS/launcher").c_str(), "rb"));
  ASSERT_TRUE(launcher);
  // Leaves the file at the first field, from where the loop reads on. The result must be above
  // zero because the launcher's own bytes come before the marker.
  ASSERT_GT(FindMarker(launcher.get(), MakeTailMarker(), "Tail"), 0);
  std::map<std::string, std::string> fields;
  for (const TailField& field : kTailFields) {
    // The launcher's tail has no such field. Reading it anyway would take the update URL for the
    // Java version and leave nothing for "Update URL". The string_view makes this a comparison of
    // characters, not of pointers.
    if (field.name == std::string_view(kLauncherLeavesOut)) continue;
    fields[field.name] = ReadFileStringField(launcher.get(), field.maximum);
  }
  EXPECT_EQ(fields["App Name"], "Demo");
  EXPECT_EQ(fields["Install Type"], "perm_user");
  EXPECT_EQ(fields["Update URL"], "D");
  // The launcher's tail ends with its last field; unlike the wrapper's, no entries follow.
  EXPECT_EQ(std::fgetc(launcher.get()), EOF);
}

TEST_F(InstallerBundleTest, TailAsResourceLeavesTheExecutableAsBuilt) {
  bundle.tailAsResource = true;
  // A version may be given only together with its folder, so the runtime and the application are
  // each cleared as a pair, and the launcher goes because it needs an application. The updater
  // folder and its version stay.
  bundle.runtimeHome.clear();
  bundle.tail.jreVersion.clear();
  bundle.applicationFolder.clear();
  bundle.tail.appVersion.clear();
  bundle.launcher.executable.clear();
  const std::string app = dir / "Online.app";
  std::string error;
  ASSERT_TRUE(WriteInstallerBundle(bundle, app, &error)) << error;
  // With the tail in a file of its own, nothing is appended to the executable, so it equals its
  // source byte for byte.
  EXPECT_EQ(ReadFile(app + "/Contents/MacOS/wrapper"), ReadFile(dir / "wrapper-exe"));
  const ReadBack read(dir / "read-back");
  ChildResult child = RunInChild([&] {
    const std::string macos = app + "/Contents/MacOS";
    auto tail = OpenTail(macos + "/wrapper", macos, MakeTailMarker());
    // The returned values are not needed, but the call is: it moves the stream past the fields to
    // the entries.
    read.PutTailFields(*tail);
    fs::create_directories(dir / "out");
    for (int i = 0; i < 5; ++i) {
      if (ExtractNextEntry(*tail, dir / "out") != NextEntry::kWhole) return 3;
    }
    read.Put("after the updater", ReadStringField(*tail) ? "another field" : "the end");
    return 0;
  });
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  // The message shows that the executable was searched first and the tail then found by the
  // fallback, through the same OpenTail call as for an appended tail.
  EXPECT_THAT(child.output, HasSubstr("No tail found. Trying"));
  // Five updater entries, then the end: no runtime, no application.
  read.Expect({{"App Name", "Demo"},
               {"App Version", ""},
               {"JRE Version", ""},
               {"after the updater", "the end"}});
  EXPECT_TRUE(Exists(dir / "out/BrindlexLaunch"));
}

TEST_F(InstallerBundleTest, ARuntimeArchivePackedOnceIsTheRuntimeEntry) {
  const std::string archive = dir / "runtime.p2.l2";
  std::string error;
  // The archive is signed with the fixture's key because the bundle stores it as it stands and
  // does not sign it again.
  ASSERT_TRUE(WriteRuntimeArchive(dir / "jre", Key().privateKeyDer, Compression::kXz, 0, archive,
                                  {}, &error))
      << error;
  // The runtime comes either from a home or from an archive, so the home is cleared. The tail's
  // JRE version stays, since an archive counts as a runtime too.
  bundle.runtimeHome.clear();
  bundle.runtimeArchive = archive;
  ASSERT_TRUE(WriteInstallerBundle(bundle, dir / "Demo.app", &error)) << error;
  const ReadBack read(dir / "read-back");
  ChildResult child = RunInChild([&] {
    UseTomMath();
    const std::string macos = dir / "Demo.app/Contents/MacOS";
    auto tail = OpenTail(macos + "/wrapper", macos, MakeTailMarker());
    read.PutTailFields(*tail);
    SetLoadedPublicKey(LoadPublicKey(Key().publicKeyDer));
    fs::create_directories(dir / "gu-out");
    fs::create_directories(dir / "jre-out");
    for (int i = 0; i < 5; ++i) {
      // The updater's entries must be taken from the stream before the runtime entry can be
      // reached; status 4 stands for a failure here and 39 for one in the runtime.
      if (ExtractNextEntry(*tail, dir / "gu-out") != NextEntry::kWhole) return 4;
    }
    if (ExtractNextEntry(*tail, dir / "jre-out") != NextEntry::kWhole) return 39;
    return 0;
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  read.Expect({{"JRE Version", "17"}});
  EXPECT_EQ(ReadFile(dir / "jre-out/Contents/Home/bin/java"), "java");
  EXPECT_TRUE(Exists(dir / "jre-out/Contents/MacOS/libjvm.so"));

  // Not a compressed archive: refused before anything is written.
  bundle.runtimeArchive = dir / "jre/bin/java";
  // Uses a new target name, because "Demo.app" exists by now and would be refused for that reason
  // instead.
  EXPECT_FALSE(WriteInstallerBundle(bundle, dir / "Other.app", &error));
  EXPECT_FALSE(Exists(dir / "Other.app"));
}

TEST_F(InstallerBundleTest, BadDescriptionsFailAndLeaveNothing) {
  struct Case {
    const char* what;
    // Receives the case's own copies of the description and of the scratch folder, so it can spoil
    // either a field or a file.
    std::function<void(InstallerBundle&, const TempDir&)> change;
    const char* message;
  };
  // Each case starts from the valid description and spoils one thing, so the expected part of the
  // message points to the check that refused it.
  const Case cases[] = {
      {"no launch file", [](auto&, auto& d) { fs::remove(d / "gu/BrindlexLaunch"); },
       "no file \"BrindlexLaunch\""},
      {"no lzma tool", [](auto&, auto& d) { fs::remove(d / "gu/lzma64"); }, "no file \"lzma64\""},
      {"runtime without java", [](auto&, auto& d) { fs::remove(d / "jre/bin/java"); },
       "no bin/java"},
      {"runtime version without home", [](auto& b, auto&) { b.runtimeHome.clear(); },
       "runtime version"},
      {"runtime without updater",
       [](auto& b, auto&) {
         // The updater's folder and version are cleared together; what remains wrong is then a
         // runtime and an application without an updater.
         b.updaterFolder.clear();
         b.tail.guVersion.clear();
       },
       "needs the updater"},
      {"app folder without version", [](auto& b, auto&) { b.tail.appVersion.clear(); },
       "app version"},
      {"updater version not a number", [](auto& b, auto&) { b.tail.guVersion = "5a"; },
       "whole number"},
      {"app name with a dash", [](auto& b, auto&) { b.tail.appName = "My-App"; }, "app name"},
      {"jre_name with a slash",
       [](auto& b, auto&) {
         // Added behind the valid jre_name that the list already holds, so looking only at the
         // first one would miss it.
         b.params.push_back({"jre_name", "../x"});
       },
       "jre_name"},
      {"other key in the tail",
       [](auto& b, auto&) { b.tail.signaturePublicKey = ToHex(Key(1).publicKeyDer); },
       "does not match"},
      {"public key but unsigned",
       [](auto& b, auto&) {
         // The key itself is the right one. Without a private key the archives would be unsigned
         // while the tail announces a key to check them with.
         b.tail.signaturePublicKey = ToHex(Key().publicKeyDer);
         b.privateKeyDer.clear();
       },
       "no signing key"},
      {"missing wrapper", [](auto& b, auto& d) { b.wrapperExecutable = d / "nothing"; }, "nothing"},
      {"output exists", [](auto&, auto& d) { fs::create_directory(d / "Out.app"); }, "exists"},
      {"icon not a PNG", [](auto& b, auto& d) { b.desktop.iconFiles = {d / "app/app.jar"}; },
       "is not a PNG file"},
      {"icon too small",
       [](auto& b, auto& d) { b.desktop.iconFiles = {Icon(d / "small.png", 8, 8)}; },
       "8x8 pixels; icons are 16 to 1024"},
      {"icon too large",
       [](auto& b, auto& d) { b.desktop.iconFiles = {Icon(d / "large.png", 2048, 64)}; },
       "2048x64"},
      {"two icons of one size",
       [](auto& b, auto& d) {
         // Icons are stored under names made from their size, so both of these would become
         // "icon_32x32.png".
         b.desktop.iconFiles = {Icon(d / "a.png", 32, 32), Icon(d / "b.png", 32, 32)};
       },
       "two icons are 32x32"},
      {"not a scheme",
       [](auto& b, auto&) {
         // A valid scheme comes first, so the check has to go through the whole list and name the
         // one that fails.
         b.desktop.urlSchemes = {"demo", "my app"};
       },
       "'my app' is not a URL scheme"},
      {"the browser's scheme", [](auto& b, auto&) { b.desktop.urlSchemes = {"HTTPS"}; },
       "belongs to the user's browser"},
      {"unregistered category",
       [](auto& b, auto&) {
         b.desktop.categories = {"Utility", "Tools"};
       },
       "'Tools' is not a registered"},
      {"reserved category", [](auto& b, auto&) { b.desktop.categories = {"Screensaver"}; },
       "reserved"},
      {"two-line comment", [](auto& b, auto&) { b.desktop.comment = "a\nb"; }, "one line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d{"/tmp", "installer-bundle-case"};
    // Copies the contents of the fixture's folder into the case's own, so a file removed by one
    // case is still there for the next. The paths in the copied description must then be pointed
    // at the new folder, or the change would not affect what is built.
    fs::copy(dir.path(), d.path(), fs::copy_options::recursive);
    InstallerBundle b = bundle;
    b.wrapperExecutable = d / "wrapper-exe";
    b.updaterFolder = d / "gu";
    b.runtimeHome = d / "jre";
    b.applicationFolder = d / "app";
    b.launcher.executable = d / "launcher-exe";
    c.change(b, d);
    // Taken after the change, because some cases create files themselves, such as "Out.app" or an
    // icon. The comparison at the end then shows only what the failed call left, a hidden scratch
    // folder included.
    const std::vector<std::string> before = Names(d.path());
    std::string error;
    EXPECT_FALSE(WriteInstallerBundle(b, d / "Out.app", &error));
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(Names(d.path()), before);
  }
}

TEST_F(InstallerBundleTest, DesktopDeclarationsReadBackAsTheInstallationReadsThem) {
  // 16 is the smallest size accepted, so the second icon tests the lower limit.
  bundle.desktop.iconFiles = {Icon(dir / "big.png", 256, 256), Icon(dir / "small.png", 16, 16)};
  bundle.desktop.urlSchemes = {"demo", "demo+x"};
  // "X-Demo_Tools" passes although it is not a registered category: the "X-" prefix marks one as
  // an extension, where plain "Tools" is refused.
  bundle.desktop.categories = {"Development", "X-Demo_Tools"};
  // "&", "<" and ">" have to be escaped in the XML, and the reader must give back the original
  // text.
  bundle.desktop.comment = "Tom & Jerry <demo>";
  const std::string app = dir / "Demo.app";
  std::string error;
  ASSERT_TRUE(WriteInstallerBundle(bundle, app, &error)) << error;
  EXPECT_EQ(InfoPlistURLSchemes(app), (std::vector<std::string>{"demo", "demo+x"}));
  EXPECT_EQ(InfoPlistStrings(app, "BXDesktopCategories"),
            (std::vector<std::string>{"Development", "X-Demo_Tools"}));
  EXPECT_EQ(InfoPlistString(app, "BXDesktopComment"), "Tom & Jerry <demo>");
  EXPECT_EQ(InfoPlistString(app, "CFBundleIconFile"), "AppIcon");
  EXPECT_EQ(InfoPlistString(app, "CFBundleName"), "Demo");
  const std::string iconSet = app + "/" + std::string(kIconSetFolder);
  // The stored names come from the pixel sizes, not from "big.png" and "small.png".
  EXPECT_EQ(Names(iconSet), (std::vector<std::string>{"icon_16x16.png", "icon_256x256.png"}));
  EXPECT_EQ(ReadFile(iconSet + "/icon_256x256.png"), ReadFile(dir / "big.png"));
  // Without declarations the bundle holds no icon folder and its Info.plist none of the keys.
  bundle.desktop = {};
  ASSERT_TRUE(WriteInstallerBundle(bundle, dir / "Plain.app", &error)) << error;
  EXPECT_FALSE(Exists(dir / "Plain.app/Contents/Resources/AppIcon.iconset"));
  EXPECT_TRUE(InfoPlistURLSchemes(dir / "Plain.app").empty());
  // nullopt means that the key is absent, which is different from a key with an empty value.
  EXPECT_EQ(InfoPlistString(dir / "Plain.app", "CFBundleIconFile"), std::nullopt);
}

TEST_F(InstallerBundleTest, UpdateSiteHoldsTheVersionFileAndASignedRuntimeArchive) {
  UpdateSite site;
  site.jreName = "TestJRE";
  site.jreVersion = "8";
  site.runtimeHome = dir / "jre";
  site.privateKeyDer = Key().privateKeyDer;
  const std::string out = dir / "site";
  std::string error;
  ASSERT_TRUE(WriteUpdateSite(site, out, &error)) << error;
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Brindlex-TestJRE-8-archive.p2.l2",
                                                  "Brindlex-TestJRE-version.txt"}));
  // The version file is the version and one line feed, nothing else.
  EXPECT_EQ(ReadFile(out + "/Brindlex-TestJRE-version.txt"), "8\n");
  ChildResult child = RunInChild([&] {
    UseTomMath();
    fs::create_directories(dir / "runtime");
    std::string why;
    return ExtractArchiveFile(out + "/Brindlex-TestJRE-8-archive.p2.l2", Key().publicKeyDer,
                              dir / "runtime", "", &why)
               ? 0
               : 3;
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_EQ(ReadFile(dir / "runtime/Contents/Home/bin/java"), "java");
  EXPECT_TRUE(Exists(dir / "runtime/Contents/MacOS/libjvm.so"));
  // Signed with another key, the archive is refused by the extraction chain.
  ChildResult other = RunInChild([&] {
    UseTomMath();
    fs::create_directories(dir / "runtime2");
    return ExtractArchiveFile(out + "/Brindlex-TestJRE-8-archive.p2.l2", Key(1).publicKeyDer,
                              dir / "runtime2")
               ? 0
               : 3;
  });
  // Status 1 and not the lambda's 3: on a wrong signature the extraction chain ends the process
  // itself, so ExtractArchiveFile never returns here.
  EXPECT_EQ(other.exitStatus, 1) << other.output;

  // A site from an archive packed before holds that archive as it is.
  UpdateSite fromArchive = site;
  fromArchive.runtimeHome.clear();
  fromArchive.runtimeArchive = out + "/Brindlex-TestJRE-8-archive.p2.l2";
  ASSERT_TRUE(WriteUpdateSite(fromArchive, dir / "site-again", &error)) << error;
  // The archive has the same file name in both sites because the runtime's name and version are
  // unchanged; equal bytes show that it was copied and not packed again.
  EXPECT_EQ(ReadFile(dir / "site-again/Brindlex-TestJRE-8-archive.p2.l2"),
            ReadFile(fromArchive.runtimeArchive));

  // The target exists now: refused, and nothing beside it.
  const std::vector<std::string> before = Names(dir.path());
  EXPECT_FALSE(WriteUpdateSite(site, out, &error));
  EXPECT_THAT(error, HasSubstr("exists"));
  // A "-" would make the version folder names ambiguous, since they are split at that character.
  // The target "site2" is new, so only the name can be the reason for the refusal.
  site.jreName = "Test-JRE";
  EXPECT_FALSE(WriteUpdateSite(site, dir / "site2", &error));
  // Covers both refused calls: neither "site2" nor a scratch folder may be left behind.
  EXPECT_EQ(Names(dir.path()), before);
}

}  // namespace
}  // namespace bundlekit
