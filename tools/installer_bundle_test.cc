// Installer bundles and update sites read back the way the wrapper reads them: the tail through
// OpenTail and the ring-buffer field readers, every top-level entry through ExtractNextEntry
// (nested archives checked against the tail's key in the extraction chain), the params file
// through OpenParams, Info.plist through the bundle identity reader.
#include "tools/installer_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "platform/handles.h"
#include "stream/records.h"
#include "stream/ring_buffer.h"
#include "support/test_util.h"
#include "tools/bundle_check.h"
#include "ui/bundle_identity.h"

namespace bundlekit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const KeyPair& Key(int which = 0) {
  static const KeyPair pairs[2] = {*GenerateKeyPair(kMinKeyBits), *GenerateKeyPair(kMinKeyBits)};
  return pairs[which];
}

void Put(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, text);
}

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Names in a folder, hidden ones included (a scratch folder left behind shows up here).
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class InstallerBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    Put(dir / "wrapper-exe",
        "\x7f"
        "ELF pretend wrapper executable");
    Put(dir / "launcher-exe",
        "\x7f"
        "ELF pretend launcher executable");
    Put(dir / "gu/BrindlexLaunch", "launch");
    Put(dir / "gu/lzma64", "tool");
    Put(dir / "gu/nativesplash.png", "png");
    Put(dir / "gu/cacerts", "certs");
    Put(dir / "gu/lib/updater.jar", "jar");
    Put(dir / "gu/res/strings.txt", "strings");
    Put(dir / "jre/bin/java", "java");
    Put(dir / "jre/lib/modules", "modules");
    Put(dir / "app/app.jar", "app jar");

    bundle.wrapperExecutable = dir / "wrapper-exe";
    bundle.tail.appName = "Demo";
    bundle.tail.appVersion = "3";
    bundle.tail.jreVersion = "17";
    bundle.tail.guVersion = "5";
    bundle.tail.installType = "perm_user";
    bundle.tail.updateUrl = "D";
    bundle.params = {{"update_url", "http://127.0.0.1:1/site"}, {"jre_name", "TestJRE"}};
    bundle.privateKeyDer = Key().privateKeyDer;
    bundle.updaterFolder = dir / "gu";
    bundle.runtimeHome = dir / "jre";
    bundle.applicationFolder = dir / "app";
    bundle.launcher.executable = dir / "launcher-exe";
    bundle.bundleIdentifier = "com.example.demo";
    bundle.preset = 0;
  }

  TempDir dir{"/tmp", "installer-bundle-test"};
  InstallerBundle bundle;
};

TEST_F(InstallerBundleTest, TailParamsAndPlistReadBackInTheFlowsOrder) {
  std::vector<std::string> progressDone;
  bundle.progress = [&](const ArchiveProgress& p) {
    if (p.done) progressDone.emplace_back(p.archive);
  };
  const std::string app = dir / "Demo.app";
  std::string error;
  ASSERT_TRUE(WriteInstallerBundle(bundle, app, &error)) << error;
  EXPECT_EQ(progressDone, (std::vector<std::string>{"gu-1.p2.l2", "gu-2.p2.l2", "gu-3.p2.l2",
                                                    "jre.p2.l2", "app-1.p2.l2", "app-2.p2.l2"}));
  EXPECT_EQ(InfoPlistString(app, "CFBundleName"), "Demo");
  EXPECT_EQ(InfoPlistString(app, "CFBundleIdentifier"), "com.example.demo");
  EXPECT_FALSE(Exists(app + "/Contents/Resources/Tail"));
  struct stat info {};
  ASSERT_EQ(stat((app + "/Contents/MacOS/wrapper").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // Extracting in a child: a signature that fails ends the process there.
  const std::string gu = dir / "gu-out", jre = dir / "jre-out", appOut = dir / "app-out";
  ChildResult child = RunInChild([&] {
    UseTomMath();
    const std::string macos = app + "/Contents/MacOS";
    auto params = OpenParams(macos, MakeParamsMarker());
    if (ReadLongField(*params) != 2) return 10;
    for (const Param& p : bundle.params) {
      if (ReadStringField(*params) != p.name) return 11;
      if (ReadStringField(*params, kParamValueMax) != p.value) return 12;
    }
    auto tail = OpenTail(macos + "/wrapper", macos, MakeTailMarker());
    std::vector<std::string> fields;
    for (std::size_t max : {1024, 1024, 1024, 1024, 1024, 8192, 1024, 1024, 1024, 1024, 5000}) {
      fields.push_back(ReadStringField(*tail, max).value_or("<none>"));
    }
    if (fields[0] != "Demo" || fields[1] != "3" || fields[2] != "17" || fields[3] != "5" ||
        fields[10] != "D") {
      return 13;
    }
    // The tail's key is the signing key's public half.
    if (fields[5] != ToHex(Key().publicKeyDer)) return 14;
    SetLoadedPublicKey(LoadPublicKey(*FromHex(fields[5])));
    fs::create_directories(gu);
    fs::create_directories(jre);
    fs::create_directories(appOut);
    ExtractNextEntry(*tail, gu);
    if (!Exists(gu + "/lzma64") || Exists(gu + "/nativesplash.png")) return 20;
    ExtractNextEntry(*tail, gu);
    ExtractNextEntry(*tail, gu);  // the launch file and the other top-level files
    if (!Exists(gu + "/BrindlexLaunch") || !Exists(gu + "/cacerts") || Exists(gu + "/lib"))
      return 21;
    ExtractNextEntry(*tail, gu);  // the jars
    if (!Exists(gu + "/lib/updater.jar") || Exists(gu + "/res/strings.txt")) return 22;
    ExtractNextEntry(*tail, gu);  // the rest
    ExtractNextEntry(*tail, jre);
    ExtractNextEntry(*tail, appOut);
    if (Exists(appOut + "/Demo.app")) return 23;
    ExtractNextEntry(*tail, appOut);
    // Nothing follows the eight entries.
    if (ReadStringField(*tail).has_value()) return 24;
    return 0;
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_EQ(ReadFile(gu + "/nativesplash.png"), "png");
  EXPECT_EQ(ReadFile(gu + "/res/strings.txt"), "strings");
  EXPECT_EQ(ReadFile(jre + "/Contents/Home/bin/java"), "java");
  EXPECT_EQ(ReadFile(jre + "/Contents/Home/lib/modules"), "modules");
  EXPECT_THAT(ReadFile(jre + "/Contents/MacOS/libjvm.so"), HasSubstr("replaced by a link"));
  EXPECT_EQ(ReadFile(appOut + "/app.jar"), "app jar");

  // The launcher bundle: the launcher followed by a ten-field tail naming the same master folder.
  const std::string launcherBundle = appOut + "/Demo.app";
  EXPECT_EQ(InfoPlistString(launcherBundle, "CFBundleName"), "Demo");
  UniqueFile launcher(std::fopen((launcherBundle + "/Contents/MacOS/launcher").c_str(), "rb"));
  ASSERT_TRUE(launcher);
  ASSERT_GT(FindMarker(launcher.get(), MakeTailMarker(), "Tail"), 0);
  std::vector<std::string> fields;
  for (int i = 0; i < 10; ++i) {
    fields.push_back(ReadFileStringField(launcher.get(), i == 5 ? 8192 : i == 9 ? 5000 : 1024));
  }
  EXPECT_EQ(fields[0], "Demo");
  EXPECT_EQ(fields[7], "perm_user");
  EXPECT_EQ(fields[9], "D");  // the update URL directly after the silent parameter
  EXPECT_EQ(std::fgetc(launcher.get()), EOF);
}

TEST_F(InstallerBundleTest, TailAsResourceLeavesTheExecutableAsBuilt) {
  bundle.tailAsResource = true;
  bundle.runtimeHome.clear();
  bundle.tail.jreVersion.clear();
  bundle.applicationFolder.clear();
  bundle.tail.appVersion.clear();
  bundle.launcher.executable.clear();
  const std::string app = dir / "Online.app";
  std::string error;
  ASSERT_TRUE(WriteInstallerBundle(bundle, app, &error)) << error;
  EXPECT_EQ(ReadFile(app + "/Contents/MacOS/wrapper"), ReadFile(dir / "wrapper-exe"));
  ChildResult child = RunInChild([&] {
    const std::string macos = app + "/Contents/MacOS";
    auto tail = OpenTail(macos + "/wrapper", macos, MakeTailMarker());
    if (ReadStringField(*tail) != "Demo") return 1;
    for (int i = 0; i < 10; ++i) (void)ReadStringField(*tail, 8192);
    // Five updater entries, then the end: no runtime, no application.
    fs::create_directories(dir / "out");
    for (int i = 0; i < 5; ++i) ExtractNextEntry(*tail, dir / "out");
    return ReadStringField(*tail).has_value() ? 2 : 0;
  });
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("No tail found. Trying"));
  EXPECT_TRUE(Exists(dir / "out/BrindlexLaunch"));
}

TEST_F(InstallerBundleTest, ARuntimeArchivePackedOnceIsTheRuntimeEntry) {
  const std::string archive = dir / "runtime.p2.l2";
  std::string error;
  ASSERT_TRUE(WriteRuntimeArchive(dir / "jre", Key().privateKeyDer, Compression::kXz, 0, archive,
                                  {}, &error))
      << error;
  bundle.runtimeHome.clear();
  bundle.runtimeArchive = archive;
  ASSERT_TRUE(WriteInstallerBundle(bundle, dir / "Demo.app", &error)) << error;
  ChildResult child = RunInChild([&] {
    UseTomMath();
    const std::string macos = dir / "Demo.app/Contents/MacOS";
    auto tail = OpenTail(macos + "/wrapper", macos, MakeTailMarker());
    for (std::size_t max : {1024, 1024, 1024, 1024, 1024, 8192, 1024, 1024, 1024, 1024, 5000}) {
      (void)ReadStringField(*tail, max);
    }
    SetLoadedPublicKey(LoadPublicKey(Key().publicKeyDer));
    fs::create_directories(dir / "gu-out");
    fs::create_directories(dir / "jre-out");
    for (int i = 0; i < 5; ++i) ExtractNextEntry(*tail, dir / "gu-out");
    ExtractNextEntry(*tail, dir / "jre-out");
    return 0;
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_EQ(ReadFile(dir / "jre-out/Contents/Home/bin/java"), "java");
  EXPECT_TRUE(Exists(dir / "jre-out/Contents/MacOS/libjvm.so"));

  // Not a compressed archive: refused before anything is written.
  bundle.runtimeArchive = dir / "jre/bin/java";
  EXPECT_FALSE(WriteInstallerBundle(bundle, dir / "Other.app", &error));
  EXPECT_FALSE(Exists(dir / "Other.app"));
}

TEST_F(InstallerBundleTest, BadDescriptionsFailAndLeaveNothing) {
  struct Case {
    const char* what;
    std::function<void(InstallerBundle&, const TempDir&)> change;
    const char* message;
  };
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
         b.params.push_back({"jre_name", "../x"});
       },
       "jre_name"},
      {"other key in the tail",
       [](auto& b, auto&) { b.tail.signaturePublicKey = ToHex(Key(1).publicKeyDer); },
       "does not match"},
      {"public key but unsigned",
       [](auto& b, auto&) {
         b.tail.signaturePublicKey = ToHex(Key().publicKeyDer);
         b.privateKeyDer.clear();
       },
       "no signing key"},
      {"missing wrapper", [](auto& b, auto& d) { b.wrapperExecutable = d / "nothing"; }, "nothing"},
      {"output exists", [](auto&, auto& d) { fs::create_directory(d / "Out.app"); }, "exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d{"/tmp", "installer-bundle-case"};
    fs::copy(dir.path(), d.path(), fs::copy_options::recursive);
    InstallerBundle b = bundle;
    b.wrapperExecutable = d / "wrapper-exe";
    b.updaterFolder = d / "gu";
    b.runtimeHome = d / "jre";
    b.applicationFolder = d / "app";
    b.launcher.executable = d / "launcher-exe";
    c.change(b, d);
    const std::vector<std::string> before = Names(d.path());
    std::string error;
    EXPECT_FALSE(WriteInstallerBundle(b, d / "Out.app", &error));
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(Names(d.path()), before);
  }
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
  EXPECT_EQ(other.exitStatus, 1) << other.output;

  // A site from an archive packed before holds that archive as it is.
  UpdateSite fromArchive = site;
  fromArchive.runtimeHome.clear();
  fromArchive.runtimeArchive = out + "/Brindlex-TestJRE-8-archive.p2.l2";
  ASSERT_TRUE(WriteUpdateSite(fromArchive, dir / "site-again", &error)) << error;
  EXPECT_EQ(ReadFile(dir / "site-again/Brindlex-TestJRE-8-archive.p2.l2"),
            ReadFile(fromArchive.runtimeArchive));

  // The target exists now: refused, and nothing beside it.
  const std::vector<std::string> before = Names(dir.path());
  EXPECT_FALSE(WriteUpdateSite(site, out, &error));
  EXPECT_THAT(error, HasSubstr("exists"));
  site.jreName = "Test-JRE";
  EXPECT_FALSE(WriteUpdateSite(site, dir / "site2", &error));
  EXPECT_EQ(Names(dir.path()), before);
}

}  // namespace
}  // namespace bundlekit
