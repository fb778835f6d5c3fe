// The updater's readings of what the wrapper and the site hand it: the launch properties file,
// the chosen update URL, site version files, the order in which versions are tried and the
// record of versions that failed to start.
#include "updater/versions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"
#include "updater/app_start.h"
#include "updater/launch_properties.h"

namespace {

using namespace std::string_literals;

// Pins down how text from outside becomes versions, URLs and commands, mostly through tables or
// literal inputs with exact expected results. The version folder test works on a real temporary
// folder, and its steps build on each other: the failed-start record written by one call is read
// by the next.
TEST(LaunchProperties, ReadsPairsEmptyValuesAndRepeatedNames) {
  // The s suffix keeps the zero bytes that separate names and values; as a plain C string the
  // input would end at the first one.
  const LaunchProperties properties = ParseLaunchProperties(
      "bxdyna_app_java_option\0-Xmx64m\0bxstat_app_name\0Demo\0bxdyna_app_java_option\0-Dx=1\0"
      "bxstat_silent_parameter\0\x04\0bxstat_app_name\0Later\0odd"s);
  // A repeated static name yields its last value, while a repeated dynamic name keeps all its
  // values in order.
  EXPECT_EQ(properties.Static("app_name"), "Later");
  // A value made of the single byte 4 reads as the empty string, which differs from a missing
  // name.
  EXPECT_EQ(properties.Static("silent_parameter"), "");
  EXPECT_EQ(properties.Dynamic("app_name"), std::nullopt);
  EXPECT_EQ(properties.AllDynamic("app_java_option"),
            (std::vector<std::string>{"-Xmx64m", "-Dx=1"}));
  // Both app_name pairs are counted, so the list keeps repeats and the lookup picks among them.
  EXPECT_EQ(properties.items.size(), 5u) << "the key without a value is dropped";
}

TEST(ChosenUpdateURL, FollowsTheWrappersRule) {
  // The cases cover the added slash, the value "D" that hands the choice to the dynamic URL, and
  // the same "D" without a dynamic URL, which gives no site.
  struct Case {
    std::string bytes;
    std::string url;
  } cases[] = {
      {"bxstat_update_url\0http://h/site"s, "http://h/site/"},
      {"bxstat_update_url\0D\0bxdyna_update_url\0http://h/d/"s, "http://h/d/"},
      {"bxstat_update_url\0D"s, ""},
      {"bxstat_update_url\0http://127.0.0.1:0/"s, ""},  // the sentinel: no site
      {""s, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChosenUpdateURL(ParseLaunchProperties(c.bytes)), c.url) << c.bytes;
  }
}

TEST(ParseSiteVersion, TakesWholeNumbersUpToTheFirstLineEnd) {
  // "3 trailing" is accepted because the version ends at the space, while "2a" is one word and
  // fails. "\n2" fails because its first line is empty. The row of 51 ones is one character over
  // the limit, and the 20 nines are short enough but exceed int64_t.
  struct Case {
    std::string text;
    std::optional<int64_t> version;
  } cases[] = {
      {"12\n", 12},
      {"7", 7},
      {"3 trailing", 3},
      {"0042\r\n", 42},
      {"", std::nullopt},
      {"\n2", std::nullopt},
      {"2a", std::nullopt},
      {"-1", std::nullopt},
      {"<html>404</html>", std::nullopt},
      {std::string(51, '1'), std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(ParseSiteVersion(c.text, &why), c.version) << c.text;
    // A reason must be given exactly when no version is returned.
    EXPECT_EQ(why.empty(), c.version.has_value()) << c.text;
  }
}

TEST(StartOrder, NewestFirstAndFailedVersionsLast) {
  EXPECT_EQ(StartOrder({3, 1, 2}, {}), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(StartOrder({3, 1, 2}, {3}), (std::vector<int64_t>{2, 1, 3}));
  // When each version has failed, the order falls back to newest first.
  EXPECT_EQ(StartOrder({3, 2}, {2, 3}), (std::vector<int64_t>{3, 2}));
}

TEST(VersionFolders, ListsExactNamesNewestFirstAndKeepsTheFailedRecord) {
  TempDir master;
  // Versions 2 and 10 show that sorting is by number, since as text "10" would come before "2".
  // The other names each break one part of the pattern.
  for (const char* name : {"Brindlex-App-2-complete", "Brindlex-App-10-complete",
                           "Brindlex-App-10-complete.plugin", "Brindlex-App-x-complete",
                           "Other-App-11-complete", "Brindlex-App-3", "BrindlexTemp-1-2-app"}) {
    std::filesystem::create_directories(master.path() + "/" + name);
  }
  // The name is valid and its version the highest, so it would head the list if regular files were
  // not left out.
  WriteFile(master.path() + "/Brindlex-App-12-complete", "a file");
  const std::vector<VersionFolder> folders = ListVersionFolders(master.path(), "App");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].name, "Brindlex-App-10-complete");
  EXPECT_EQ(folders[1].version, 2);

  EXPECT_TRUE(ReadFailedStarts(master.path(), "App").empty());
  EXPECT_TRUE(MarkFailedStart(master.path(), "App", 10, true));
  EXPECT_TRUE(MarkFailedStart(master.path(), "App", 2, true));
  // The second mark must add to the record rather than replace it.
  EXPECT_EQ(ReadFailedStarts(master.path(), "App"), (std::set<int64_t>{2, 10}));
  EXPECT_TRUE(MarkFailedStart(master.path(), "App", 10, false));
  // Reads the raw file to fix its format: one decimal number a line, with the cleared 10 gone.
  EXPECT_EQ(ReadFile(master.path() + "/BXApps/FailedStarts-App"), "2\n");
  // A master folder that cannot hold the record (a path under a regular file).
  EXPECT_FALSE(MarkFailedStart(master.path() + "/Brindlex-App-12-complete", "App", 1, true));
}

TEST(AppCommand, JoinsTheClassPathToTheFolderAndPassesTheURLRequest) {
  AppLaunch launch;
  launch.mainClass = "a.Main";
  // The empty entry must vanish from the joined path; joined to the folder, it would put the
  // folder itself on the class path.
  launch.classPath = {"lib/a.jar", "", "lib/b.jar"};
  launch.jvmOptions = {"-Xmx64m"};
  launch.extraArgs = {"--extra"};
  // Order matters to a Java launcher: options and class path must precede the main class, and what
  // follows it goes to the program, here the configured extras before the user's arguments.
  EXPECT_EQ(AppCommand("/m/Brindlex-A-2-complete", "A", launch, "a://open", {"x", "y"}),
            (std::vector<std::string>{
                "/m/Brindlex-A-2-complete/A.app/Contents/MacOS/launcher", "-Xmx64m",
                "-Dbrindlex.url_req=a://open", "-cp",
                "/m/Brindlex-A-2-complete/lib/a.jar:/m/Brindlex-A-2-complete/lib/b.jar", "a.Main",
                "--extra", "x", "y"}));
  // With no class path and no URL request, "-cp" and the property are left out entirely rather
  // than passed with empty values.
  launch.classPath.clear();
  EXPECT_EQ(AppCommand("/f", "A", launch, "", {}),
            (std::vector<std::string>{"/f/A.app/Contents/MacOS/launcher", "-Xmx64m", "a.Main",
                                      "--extra"}));
}

}  // namespace
