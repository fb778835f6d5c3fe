// Bundle preparation on real runtimes laid out as installed bundles, and the helpers.
#include "jre/jre_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launch/jni_launch.h"
#include "tests/java/java_fixtures.h"

namespace {

using java_fixtures::kClasses;
using java_fixtures::kRuntime;
using java_fixtures::RunInChild;
using java_fixtures::TempDir;
using java_fixtures::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Yields the permission bits of the file a path leads to, with links followed. A failed stat gives
// 0, so a missing file fails a comparison with 0755 like a wrong mode does.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Lays the test runtime out at `to`, keeping its symbolic links as links. The parent is created
// first because fs::copy makes the last folder of the path but not those above it.
void CopyRuntime(const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(kRuntime, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Taking the execute bits away here means that a later 0755 on this file can only come from the
  // preparation.
  chmod((to + "/lib/jspawnhelper").c_str(), 0644);
}

TEST(PrepareJREBundleTest, JREBundleWithRelativeExecutableLinkLaunches) {
  TempDir dir;
  const std::string bundle = dir / "Brindlex-Mac64JRE-5-complete.plugin";
  CopyRuntime(bundle + "/Contents/Home");
  WriteText(bundle + "/Contents/Home/.hidden", "x");
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_symlink("../Home/lib/server/libjvm.so", bundle + "/Contents/MacOS/libjvm.so");
  // A second entry after it in name order: the preparation and the loader both take the first.
  WriteText(bundle + "/Contents/MacOS/zz-readme", "not the executable");

  // The child's output holds both the log lines and this printf, so the returned path and the
  // logged steps are checked from one string.
  auto result = RunInChild([&] {
    std::printf("plain=%s\n", PrepareJREBundle(bundle).c_str());
    return 0;
  });
  const std::string plain = dir / "Brindlex-Mac64JRE-5-complete";
  EXPECT_THAT(result.output, HasSubstr("plain=" + plain + "\n"));
  EXPECT_THAT(result.output, HasSubstr("[LNS] Got executable name: libjvm.so\n"));
  EXPECT_THAT(result.output, HasSubstr("[LNS] Got target path: ../Home/lib/server/libjvm.so\n"));
  EXPECT_THAT(result.output, HasSubstr("[LNS] Detected JRE bundle\n"));
  EXPECT_THAT(result.output, HasSubstr("[LNS] Running ln -s \"" + plain + "\" \"" + bundle +
                                       "/Contents/Home\"\n"));
  // symlink_status does not follow links, so this fails if the plain folder held a link to java
  // and not the file itself.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plain + "/bin/java")));
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/Home"), plain);
  // A hidden file is not carried over to the plain folder, and it does not keep Contents/Home from
  // being replaced by the link either.
  EXPECT_FALSE(fs::exists(plain + "/.hidden"));
  // The relative target is kept word for word. From Contents/MacOS it leads to Contents/Home,
  // which is now a link to the plain folder, so the full resolution in the next check ends at
  // plain/lib/server/libjvm.so.
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/MacOS/libjvm.so"), "../Home/lib/server/libjvm.so");
  EXPECT_EQ(fs::canonical(bundle + "/Contents/MacOS/libjvm.so"),
            fs::canonical(plain + "/lib/server/libjvm.so"));
  EXPECT_EQ(ModeOf(plain + "/lib/jspawnhelper"), 0755u);
  // Only the first entry of Contents/MacOS is re-made; the other one keeps its content.
  EXPECT_EQ(ReadFile(bundle + "/Contents/MacOS/zz-readme"), "not the executable");

  // A child of its own, because a process can create a Java VM only once. The bundle has to be
  // loaded before the launch in that same process.
  auto launch = RunInChild([&] {
    BundleLoader(bundle);
    return JavaExitStatus(
        JNILaunch("probe.PrintArgs", bundle + "/Contents/Home", {}, {kClasses}, {"x"}));
  });
  EXPECT_EQ(launch.exitStatus, 0) << launch.output;
  EXPECT_THAT(launch.output, HasSubstr("[BundleLoader] Bundle Loaded OK\n"));
  EXPECT_THAT(launch.output, HasSubstr("arg[0]=x\nclasspath="));
}

// With a runtime under Contents/Home/jre, that folder alone moves and becomes the link.
// Contents/Home stays a real folder with the rest of the JDK in it.
TEST(PrepareJREBundleTest, JDKBundleMovesOnlyItsJreAndLinksAPlainExecutable) {
  TempDir dir;
  const std::string bundle = dir / "Brindlex-Mac64JRE-6-complete.plugin";
  CopyRuntime(bundle + "/Contents/Home/jre");
  WriteText(bundle + "/Contents/Home/README", "jdk");
  WriteText(bundle + "/Contents/MacOS/exe", "plain file");
  auto result = RunInChild([&] { return PrepareJREBundle(bundle).empty() ? 1 : 0; });
  const std::string plain = dir / "Brindlex-Mac64JRE-6-complete";
  EXPECT_THAT(result.output, HasSubstr("[LNS] Detected subJRE in JDK bundle\n"));
  // The executable is a regular file, so there is no link to read and the logged target is empty.
  // The link then made names the VM library in the plain folder by its full path.
  EXPECT_THAT(result.output, HasSubstr("[LNS] Got target path: \n"));
  EXPECT_TRUE(fs::exists(plain + "/bin/java"));
  EXPECT_EQ(ReadFile(bundle + "/Contents/Home/README"), "jdk");
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/Home/jre"), plain);
  EXPECT_EQ(fs::read_symlink(bundle + "/Contents/MacOS/exe"), plain + "/lib/server/libjvm.so");
  // The bundle folder itself: its runtime is found under Contents/Home/jre.
  auto launch = RunInChild(
      [&] { return JavaExitStatus(JNILaunch("probe.PrintArgs", bundle, {}, {kClasses}, {})); });
  EXPECT_EQ(launch.exitStatus, 0) << launch.output;
  EXPECT_THAT(launch.output, HasSubstr("main=done\n"));
}

TEST(PrepareJREBundleTest, ExecutableTargetsAndHiddenFolders) {
  TempDir dir;
  // Only the launcher library: the executable links to it.
  const std::string jli = dir / "Brindlex-J-1-complete.plugin";
  // Empty files are enough here: the preparation looks at which paths exist, and nothing in this
  // test is launched.
  WriteText(jli + "/Contents/Home/lib/libjli.so", "");
  WriteText(jli + "/Contents/MacOS/exe", "");
  // No library at all, and a hidden folder that keeps the home from being removed.
  const std::string bare = dir / "Brindlex-K-1-complete.plugin";
  WriteText(bare + "/Contents/Home/bin/tool", "");
  fs::create_directories(bare + "/Contents/Home/.folder");
  WriteText(bare + "/Contents/MacOS/exe", "");
  auto result = RunInChild([&] {
    (void)PrepareJREBundle(jli);
    (void)PrepareJREBundle(bare);
    return 0;
  });
  EXPECT_EQ(fs::read_symlink(jli + "/Contents/MacOS/exe"),
            dir / "Brindlex-J-1-complete/lib/libjli.so");
  EXPECT_THAT(result.output,
              HasSubstr("[WARNING] Unable to find a link target for the JRE bundle!\n"));
  // A dangling link would still count as existing under symlink_status, so this shows that the old
  // executable is gone and no link took its place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bare + "/Contents/MacOS/exe")));
  // The home stays a folder; the link lands inside it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(bare + "/Contents/Home")));
  // When the link name is an existing folder, ln -s puts the link inside it under the last part of
  // the target, here Brindlex-K-1-complete.
  EXPECT_EQ(fs::read_symlink(bare + "/Contents/Home/Brindlex-K-1-complete"),
            dir / "Brindlex-K-1-complete");
  EXPECT_TRUE(fs::exists(dir / "Brindlex-K-1-complete/bin/tool"));
}

TEST(LocateBundleToolsTest, SetModesAndSayWhatIsMissing) {
  TempDir dir;
  // Both tools start at 0600, so the 0755 checked at the end must have been set by the helpers.
  WriteText(dir / "b/Contents/Home/bin/java", "", 0600);
  WriteText(dir / "b/Contents/Home/bin/unpack200", "", 0600);
  auto result = RunInChild([&] {
    std::printf("java=%s\n", LocateBundleJava(dir / "b").c_str());
    std::printf("up=%s\n", LocateBundleUnpack200(dir / "b").c_str());
    // Nothing exists under "none". The java helper still returns its path after logging the failed
    // mode change, while the unpack200 helper returns an empty string.
    std::printf("missing=%s\n", LocateBundleJava(dir / "none").c_str());
    std::printf("missingup=%s\n", LocateBundleUnpack200(dir / "none").c_str());
    return 0;
  });
  const std::string& out = result.output;
  // The / of TempDir binds tighter than +, so each path is joined before the text around it is
  // added.
  EXPECT_THAT(out, HasSubstr("java=" + dir / "b/Contents/Home/bin/java\n"));
  EXPECT_THAT(out, HasSubstr("[Locating UP200] " + dir / "b\n[Locating UP200] " +
                             dir / "b/Contents/Home/bin\n[Locating UP200] Result is " +
                             dir / "b/Contents/Home/bin/unpack200\n"));
  EXPECT_THAT(out, HasSubstr("missing=" + dir / "none/Contents/Home/bin/java\n"));
  EXPECT_THAT(out, HasSubstr("Error setting java to executable!\n"));
  // A runtime without unpack200 (every one from Java 14 on): one plain line, no tool.
  EXPECT_THAT(out, HasSubstr("missingup=\n"));
  EXPECT_THAT(out, HasSubstr("[Locating UP200] No unpack200 in this runtime (none from Java 14 "
                             "on): " +
                             dir / "none/Contents/Home/bin/unpack200\n"));
  EXPECT_THAT(out, Not(HasSubstr("Error setting unpack200 to executable!")));
  // The output is cut at the first line of the last call, so only what the missing unpack200 logs
  // is searched.
  EXPECT_THAT(out.substr(out.find("[Locating UP200] " + dir / "none\n")), Not(HasSubstr("*****")));
  EXPECT_EQ(ModeOf(dir / "b/Contents/Home/bin/java"), 0755u);
  // A per-user install (the default mode) never makes the tool writable for others.
  EXPECT_EQ(ModeOf(dir / "b/Contents/Home/bin/unpack200"), 0755u);
}

TEST(OverrideCACertsTest, ReplacesTheStoreOnlyWhenTheOverrideExists) {
  TempDir dir;
  const std::string plain = dir / "jre";
  WriteText(plain + "/lib/security/cacerts", "original");
  auto missing = RunInChild([&] {
    OverrideCACerts(dir / "no-such-cacerts", plain);
    return 0;
  });
  EXPECT_THAT(missing.output, HasSubstr("[Extractor] Override CACerts does not exist.\n"));
  // The old store must survive a missing override, so the override has to be looked for before
  // anything is removed.
  EXPECT_EQ(ReadFile(plain + "/lib/security/cacerts"), "original");
  WriteText(dir / "cacerts", "shipped");
  auto replaced = RunInChild([&] {
    OverrideCACerts(dir / "cacerts", plain);
    return 0;
  });
  EXPECT_THAT(replaced.output, HasSubstr("[Extractor] Removing old cacerts file\n"));
  EXPECT_THAT(replaced.output, HasSubstr("[Extractor] Result = 0\n"));
  EXPECT_EQ(ReadFile(plain + "/lib/security/cacerts"), "shipped");
}

}  // namespace
