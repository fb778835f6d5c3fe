// The EXTRACT path on real bundles made by bundlekit (a stand-in executable carries the tail: the
// flow only reads the file) with a small stand-in runtime, run in children because the flow ends
// the process; and the splash image override.
#include "install/extraction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "install/decision.h"
#include "install/run_extractor.h"
#include "support/test_util.h"
#include "support/text.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(OverrideSplashImageTest, OnlyAnAllowedNonEmptyImageIsWritten) {
  const std::vector<uint8_t> image = {'n', 'e', 'w'};
  struct Case {
    const char* name;
    std::optional<std::string_view> allow;
    std::optional<std::vector<uint8_t>> image;
    bool written;
  } cases[] = {
      {"allowed", "1", image, true},
      {"true is not 1", "true", image, false},
      {"no allow field", std::nullopt, image, false},
      {"no image", "1", std::nullopt, false},
      {"empty image", "1", std::vector<uint8_t>{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "nativesplash.png", "old");
    CapturedStdout out;
    OverrideSplashImage(c.allow, c.image, dir / "nativesplash.png");
    const std::string log = out.Finish();
    EXPECT_EQ(ReadFile(dir / "nativesplash.png"), c.written ? "new" : "old");
    EXPECT_EQ(
        log.find("[Extractor] Authorised to override the splash image.\n") != std::string::npos,
        c.allow == "1");
  }
  // A path that cannot be written (below a regular file): nothing is written, nothing fails.
  TempDir dir;
  WriteFile(dir / "file", "x");
  CapturedStdout out;
  OverrideSplashImage("1", image, dir / "file/nativesplash.png");
  EXPECT_THAT(out.Finish(), HasSubstr("[Extractor] Overwriting splash image at "));
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater: its launch file, tool, splash image and files in a sub-folder.
    WriteFile(updater_ / "BrindlexLaunch", "launch");
    WriteFile(updater_ / "lzma64", "#!/bin/sh\n");
    WriteFile(updater_ / "nativesplash.png", "native");
    fs::create_directories(updater_ / "lib");
    WriteFile(updater_ / "lib/gu.jar", "jar");
    // A stand-in runtime whose java makes the shared archive when asked to dump it, so that
    // the file shows that the regeneration ran on the extracted runtime.
    for (const char* folder : {"bin", "lib/server"}) fs::create_directories(runtime_ / folder);
    WriteFile(runtime_ / "bin/java",
              "#!/bin/sh\n[ \"$1\" = -Xshare:dump ] && : > \"$(dirname "
              "\"$0\")/../lib/server/classes.jsa\"\n");
    fs::permissions(runtime_ / "bin/java", fs::perms(0755));
    WriteFile(runtime_ / "lib/modules", "modules");
    WriteFile(runtime_ / "lib/server/libjvm.so", "not a library");
    WriteFile(app_ / "app.txt", "the application");
  }

  std::string Bundle(const std::string& name, const std::vector<bundlekit::Param>& params,
                     const std::string& canOverride = "1", bool runtime = true,
                     const bundlekit::Bytes& privateKey = {}) {
    bundlekit::InstallerBundle bundle;
    bundle.wrapperExecutable = "/bin/true";
    bundle.tail.appName = "Demo";
    bundle.tail.appVersion = "2";
    bundle.tail.jreVersion = runtime ? "3" : "";
    bundle.tail.guVersion = "5";
    bundle.tail.minSplashMs = "0";
    bundle.tail.canOverrideSplash = canOverride;
    bundle.tail.installType = installType_;
    bundle.tail.silentParameter = "--silent";
    bundle.tail.updateUrl = "http://127.0.0.1:0/";
    bundle.params = params;
    bundle.privateKeyDer = privateKey;
    bundle.updaterFolder = updater_.path();
    if (runtime) bundle.runtimeHome = runtime_.path();
    bundle.applicationFolder = app_.path();
    bundle.preset = 0;
    const std::string out = dir_ / name;
    std::string error;
    EXPECT_TRUE(bundlekit::WriteInstallerBundle(bundle, out, &error)) << error;
    return out + "/Contents/MacOS/wrapper";
  }

  ChildResult Run(const std::string& executable, const std::vector<std::string>& args,
                  bool prepareOnly) {
    return RunInChild([&] {
      setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
      RunExtractor(executable, args, prepareOnly);
    });
  }

  std::vector<std::string> TempFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(master_)) {
      if (entry.path().filename().string().starts_with("BrindlexTemp-")) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  TempDir dir_, updater_, runtime_, app_, data_;
  std::string installType_ = "perm_user";
  std::string master_ = data_ / "Brindlex-Demo";
};

TEST_F(ExtractTest, PrepareOnlyInstallsEverythingAndLaunchesNothing) {
  const std::string image = "dynamic splash";
  const std::string exe =
      Bundle("App.app",
             {{"jre_name", "TestJRE"}, {"splash_image", bundlekit::Base64Encode(AsBytes(image))}});
  const ChildResult child = Run(exe, {"BXPREPARE_FOR_LAUNCH_ONLY"}, true);
  const std::string& out = child.output;
  ASSERT_EQ(child.exitStatus, 0) << out;
  EXPECT_THAT(out, HasSubstr("[Extractor] Note: No latest GU version exists\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Will now run latest GU Brindlex-Brindlex-5-complete\n"));
  EXPECT_THAT(out, Not(HasSubstr("+++ Start: Launching")));
  EXPECT_THAT(out, Not(HasSubstr("ShowSplash")));

  const std::string gu = master_ + "/Brindlex-Brindlex-5-complete";
  EXPECT_EQ(ReadFile(gu + "/BrindlexLaunch"), "launch");
  EXPECT_EQ(ReadFile(gu + "/lib/gu.jar"), "jar");
  EXPECT_EQ(ReadFile(gu + "/nativesplash.png"), image);
  // The tool is executable, and writable by others only in an install for all users.
  EXPECT_EQ(ModeOf(gu + "/lzma64"), 0755u);

  const std::string jre = master_ + "/Brindlex-TestJRE-3-complete";
  EXPECT_TRUE(IsUsableJRE(jre));
  EXPECT_TRUE(fs::exists(jre + "/lib/server/classes.jsa"));
  EXPECT_EQ(ModeOf(jre + "/bin"), 0755u);
  EXPECT_TRUE(fs::is_symlink(jre + ".plugin/Contents/Home"));
  EXPECT_EQ(ReadFile(master_ + "/Brindlex-Demo-2-complete/app.txt"), "the application");
  EXPECT_THAT(TempFolders(), IsEmpty());

  // Everything is installed now: the next run goes the RUN way.
  const ChildResult again = Run(exe, {"BXPREPARE_FOR_LAUNCH_ONLY"}, true);
  EXPECT_EQ(again.exitStatus, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("[Extractor] Latest App version is newer or same as our "
                                      "version so will just run\n"));
  EXPECT_THAT(again.output, HasSubstr("[Extractor] Running without extraction now\n"));
  EXPECT_THAT(again.output, Not(HasSubstr("+++ Start: Launching")));
}

// Every folder and file of an installation, for all users ("perm_all", in "/opt") as for one,
// is writable by its installer alone (folders 0755, files 0644 or 0755), even under a creation
// mask that takes nothing away. "/opt" is a folder of the test's own, bound over it in a private
// mount namespace of the child.
TEST_F(ExtractTest, NothingInstalledIsWritableByOtherUsers) {
  const std::string opt = data_ / "opt";
  fs::create_directories(opt);
  for (const char* type : {"perm_all", "perm_user"}) {
    SCOPED_TRACE(type);
    installType_ = type;
    const std::string exe = Bundle(std::string(type) + ".app", {{"jre_name", "TestJRE"}});
    const ChildResult child = RunInChild([&]() -> int {
      umask(0);
      setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
      if (installType_ == "perm_all" &&
          (unshare(CLONE_NEWNS) != 0 ||
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           mount(opt.c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0)) {
        return 77;
      }
      // The desktop registration of an install for all users goes here, not into the system's.
      setenv("XDG_DATA_DIRS", (data_ / "system").c_str(), 1);
      RunExtractor(exe, {"BXPREPARE_FOR_LAUNCH_ONLY"}, true);
    });
    if (child.exitStatus == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(child.exitStatus, 0) << child.output;
    const std::string master = installType_ == "perm_all" ? opt + "/Brindlex-Demo" : master_;
    if (installType_ == "perm_all") {
      EXPECT_THAT(child.output, HasSubstr("[Extractor] Shared dir is /opt\n"));
    }
    EXPECT_TRUE(IsUsableJRE(master + "/Brindlex-TestJRE-3-complete"));
    EXPECT_EQ(ModeOf(master), 0755u);
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(master)) {
      if (entry.is_symlink()) continue;
      const mode_t mode = ModeOf(entry.path());
      const bool expected = entry.is_directory() ? mode == 0755u : mode == 0644u || mode == 0755u;
      EXPECT_TRUE(expected) << entry.path() << " has mode " << std::oct << mode;
      ++checked;
    }
    EXPECT_GT(checked, 20);
    EXPECT_EQ(ModeOf(master + "/Brindlex-Brindlex-5-complete/lzma64"), 0755u);
    EXPECT_EQ(ModeOf(master + "/Brindlex-TestJRE-3-complete/bin"), 0755u);
    // What nothing runs is not executable: the updater's launch file and the runtime's files.
    EXPECT_EQ(ModeOf(master + "/Brindlex-Brindlex-5-complete/BrindlexLaunch"), 0644u);
    EXPECT_EQ(ModeOf(master + "/Brindlex-TestJRE-3-complete/lib/modules"), 0644u);
  }
}

// The splash is shown only on a run that is neither silent nor prepare-only. (The stand-in
// runtime cannot start the updater, so the launch fails after it was attempted.)
TEST_F(ExtractTest, TheSplashIsShownOnlyWhenNotHidden) {
  struct Case {
    const char* name;
    std::vector<bundlekit::Param> params;
    std::vector<std::string> args;
    bool prepareOnly, shown;
  } cases[] = {
      {"normal", {}, {"a"}, false, true},
      {"silent parameter", {}, {"a", "--silent"}, false, false},
      {"show_no_ui", {{"show_no_ui", "true"}}, {}, false, false},
      {"prepare-only", {}, {"BXPREPARE_FOR_LAUNCH_ONLY"}, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(master_);
    const ChildResult child =
        Run(Bundle("App" + std::to_string(i++) + ".app", c.params), c.args, c.prepareOnly);
    // The stand-in runtime has no VM library and its bin folder no application executable:
    // a start that launches, launches nothing, and says so with status 1.
    EXPECT_EQ(child.exitStatus, c.prepareOnly ? 0 : 1) << child.output;
    EXPECT_EQ(child.output.find("ShowSplash") != std::string::npos, c.shown);
    EXPECT_EQ(child.output.find("+++ Start: Launching") != std::string::npos, !c.prepareOnly);
    EXPECT_TRUE(fs::exists(master_ + "/Brindlex-Demo-2-complete/app.txt"));
  }
}

// An update that ships the same runtime version again replaces the installed runtime whole,
// so that its bundle and its folder hold the same install.
TEST_F(ExtractTest, ReinstallingTheSameRuntimeVersionReplacesIt) {
  WriteFile(runtime_ / "lib/first", "1");
  ChildResult child = Run(Bundle("First.app", {{"jre_name", "TestJRE"}}), {}, true);
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  fs::remove(runtime_ / "lib/first");
  WriteFile(runtime_ / "lib/second", "2");
  WriteFile(app_ / "app.txt", "the application, again");
  child = Run(Bundle("Second.app", {{"jre_name", "TestJRE"}}), {},
              true);  // the app version is the same: row 9, RUN
  EXPECT_THAT(child.output, HasSubstr("[Extractor] Running without extraction now\n"));
  fs::remove_all(master_ + "/Brindlex-Demo-2-complete");  // now row 7: extracts everything
  child = Run(Bundle("Third.app", {{"jre_name", "TestJRE"}}), {}, true);
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  const std::string jre = master_ + "/Brindlex-TestJRE-3-complete";
  EXPECT_THAT(child.output, HasSubstr("[Extractor] Removing the runtime folder of an earlier "
                                      "install of this version: " +
                                      jre + "\n"));
  EXPECT_TRUE(fs::exists(jre + "/lib/second"));
  EXPECT_FALSE(fs::exists(jre + "/lib/first"));
  EXPECT_TRUE(IsUsableJRE(jre));
  EXPECT_TRUE(fs::is_symlink(jre + ".plugin/Contents/Home"));
  EXPECT_EQ(ReadFile(master_ + "/Brindlex-Demo-2-complete/app.txt"), "the application, again");
  EXPECT_THAT(TempFolders(), IsEmpty());
}

TEST_F(ExtractTest, TheNativeSplashStaysUnlessTheTailAllowsTheOverride) {
  const std::string exe =
      Bundle("App.app", {{"splash_image", bundlekit::Base64Encode(AsBytes("dynamic"))}}, "true");
  const ChildResult child = Run(exe, {}, true);
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_EQ(ReadFile(master_ + "/Brindlex-Brindlex-5-complete/nativesplash.png"), "native");
}

TEST_F(ExtractTest, AnArchiveThatFailsItsSignatureCheckInstallsNothing) {
  // Signed with one key while the tail carries another of the same size (put in place of the
  // signing key's hex text: the tail itself is not signed).
  const std::optional<bundlekit::KeyPair> signer = bundlekit::GenerateKeyPair(2048);
  const std::optional<bundlekit::KeyPair> other = bundlekit::GenerateKeyPair(2048);
  ASSERT_TRUE(signer && other);
  const std::string exe = Bundle("App.app", {}, "1", true, signer->privateKeyDer);
  std::string bytes = ReadFile(exe);
  const std::string signerHex = bundlekit::ToHex(signer->publicKeyDer);
  const std::string otherHex = bundlekit::ToHex(other->publicKeyDer);
  ASSERT_EQ(signerHex.size(), otherHex.size());
  const std::size_t at = bytes.find(signerHex);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, signerHex.size(), otherHex);
  WriteFile(exe, bytes);
  const ChildResult child = Run(exe, {}, true);
  EXPECT_EQ(child.exitStatus, 1) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[Unarchiver] ERROR - unable to verify signature"));
  EXPECT_FALSE(fs::exists(master_ + "/Brindlex-Brindlex-5-complete"));
  for (const std::string& temp : TempFolders()) {
    EXPECT_FALSE(fs::exists(master_ + "/" + temp + "/BrindlexLaunch")) << temp;
  }
}

TEST_F(ExtractTest, FailuresBeforeTheUpdaterIsInPlaceEndWithStatus1) {
  // A wrapper without an updater and nothing installed: just a launcher with nothing to launch.
  bundlekit::TailFields fields;
  fields.appName = "Demo";
  fields.installType = "perm_user";
  fs::create_directories(dir_ / "Launcher.app/Contents/Resources");
  fs::create_directories(dir_ / "Launcher.app/Contents/MacOS");
  ASSERT_TRUE(bundlekit::WriteTail(fields, {}, false, "/bin/true",
                                   dir_ / "Launcher.app/Contents/MacOS/wrapper"));
  const std::optional<bundlekit::Bytes> params = bundlekit::BuildParams({});
  ASSERT_TRUE(params);
  ASSERT_TRUE(bundlekit::WriteFileAtomically(
      dir_ / "Launcher.app/Contents/Resources/" + std::string(bundlekit::kParamsFileName),
      *params));
  ChildResult child = Run(dir_ / "Launcher.app/Contents/MacOS/wrapper", {}, false);
  EXPECT_EQ(child.exitStatus, 1);
  EXPECT_THAT(child.output, HasSubstr("[Extractor] No VedezazIruvide embedded, we are just a "
                                      "launcher\n"));
  EXPECT_THAT(child.output, HasSubstr("[Extractor] Unable to run (we are just a launcher)\n"));

  // The master folder's place is taken by a file: the updater's temporary folder cannot be made.
  fs::remove_all(master_);
  WriteFile(master_, "in the way");
  child = Run(Bundle("App.app", {}), {}, false);
  EXPECT_EQ(child.exitStatus, 1) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[Extractor] Unable to create GU Temp folder - assuming "
                                      "elevation required\n"));
  EXPECT_THAT(child.output, HasSubstr("[Extractor] Performing elevated setup and launch\n"));
}

}  // namespace
