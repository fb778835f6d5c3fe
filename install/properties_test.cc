// The property rules: the silent parameter, each interpreted dynamic property (last wins or
// once set), the log cut-offs, the update URL choice and its "/", the static launch properties,
// the JRE name override file, and the whole stage read from a real bundle.
#include "install/properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "launch/launch_app.h"
#include "support/test_util.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"
#include "ui/splash.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The list's elements, the final empty element left out.
std::vector<std::string> Elements(const PropertyList& list) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  const std::string& bytes = list.bytes;
  // An empty element marks the end of the list, so the walk stops at the first one. This works
  // because an empty value is stored as "\x04", as the static property tests show, and does not
  // cut the list short.
  while (start < bytes.size() && bytes[start] != '\0') {
    // Relies on a NUL closing each element: the next one starts just past it.
    const std::size_t end = bytes.find('\0', start);
    elements.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

// Numbers the pairs from 0 on each call, while the state keeps what earlier calls put into it. A
// second call on the same state therefore logs "Dynamic Param 0" again but appends to the same
// property list.
std::string Apply(ExtractorState& state,
                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The capture must begin before the first property is applied, since the log lines are checked
  // as text on stdout.
  CapturedStdout out;
  int i = 0;
  for (const auto& [name, value] : pairs) ApplyDynamicProperty(state, i++, name, value);
  return out.Finish();
}

TEST(MatchSilentParameterTest, ExactMatchOfANonEmptyParameter) {
  // The near misses each break equality in one way: "-Q" by case, "-q2" by an extra character, "
  // -q" by a leading space. An empty parameter does not match even an empty argument, so a tail
  // without a silent parameter cannot make a run silent by accident.
  struct Case {
    std::optional<std::string_view> parameter;
    std::vector<std::string> args;
    bool silent;
  } cases[] = {
      {"-q", {"a", "-q"}, true}, {"-q", {"-q"}, true},   {"-q", {"-Q", "-q2", " -q"}, false},
      {"-q", {}, false},         {"", {"", "x"}, false}, {std::nullopt, {"-q"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchSilentParameter(c.parameter, c.args), c.silent)
        << (c.parameter ? std::string(*c.parameter) : "(none)") << " among " << c.args.size();
  }
}

TEST(ApplyDynamicPropertyTest, ValuesAreLoggedWholeUpTo100Characters) {
  ExtractorState state;
  const std::string hundred(100, 'a');
  // 99 + 2 = 101 characters, one over the limit. The log then shows the first 99 and "...", so
  // "cd" is lost from the line, while a value of exactly 100 is shown whole.
  const std::string longer = std::string(99, 'b') + "cd";
  // The same name is given twice on purpose: the list does not merge duplicates, so both pairs
  // must appear in it.
  const std::string log = Apply(state, {{"k", hundred}, {"k", longer}});
  EXPECT_THAT(log, HasSubstr("[DynProps] Dynamic Param 0: k=[" + hundred + "]\n"));
  EXPECT_THAT(log, HasSubstr("[DynProps] Dynamic Param 1: k=[" + std::string(99, 'b') + "...]\n"));
  // The list keeps every value whole, in the order read.
  EXPECT_EQ(Elements(state.properties),
            (std::vector<std::string>{"bxdyna_k", hundred, "bxdyna_k", longer}));
}

TEST(ApplyDynamicPropertyTest, SplashImageIsLoggedWholeUpTo99CharactersAndDecoded) {
  ExtractorState state;
  // 96 characters of base64 ("AAAA" = three zero bytes), then one of 100.
  const std::string short96(96, 'A');
  // 96 + 4 = 100 characters is already too long for this line, one less than the general limit
  // allows. The log keeps 99, so "QUJD" shows as "QUJ...".
  std::string log = Apply(state, {{"splash_image", short96 + "QUJD"}});  // 100 characters
  EXPECT_THAT(log, HasSubstr("[DynProps] Splash Image is " + short96 + "QUJ...\n"));
  EXPECT_THAT(log, HasSubstr("[DynProps] Base64 decoding image...\n"));
  // The cut affects the log alone; the decoder gets all 100 characters. They form 25 groups of 4,
  // and each group gives 3 bytes, hence 75, the last group "QUJD" being "ABC".
  EXPECT_THAT(log, HasSubstr("[DynProps] Decode complete [image size is 75]\n"));
  // Must stop the test when there is no image, because the next check takes iterators from the
  // optional's content.
  ASSERT_TRUE(state.dynamicSplashImage);
  EXPECT_EQ(std::string(state.dynamicSplashImage->end() - 3, state.dynamicSplashImage->end()),
            "ABC");

  // 99 characters, not a multiple of 4: logged whole, then refused by the decoder.
  const std::string ninetyNine = std::string(96, 'A') + "Q==";
  // Runs on the state that already holds the 75-byte image. "SGk=" decodes and replaces it, then
  // the 99-character value fails (99 = 24 * 4 + 3) and must clear the image rather than leave the
  // previous one in place.
  log = Apply(state, {{"splash_image", "SGk="}, {"splash_image", ninetyNine}});
  EXPECT_THAT(log, HasSubstr("[DynProps] Splash Image is SGk=\n"));
  EXPECT_THAT(log, HasSubstr("[DynProps] Splash Image is " + ninetyNine + "\n"));
  EXPECT_THAT(log, HasSubstr("[DynProps] Decode complete [image size is 0]\n"));
  // The last one wins, also when it cannot be decoded.
  EXPECT_FALSE(state.dynamicSplashImage);
}

TEST(ApplyDynamicPropertyTest, LastWinsOrOnceSet) {
  ExtractorState state;
  // The force-spawn flag belongs to the process, not to the state, so a fresh ExtractorState does
  // not reset it. It is set here to start from a known value and put back at the end for the tests
  // that follow.
  SetForceSpawn(false);
  // Each repeated name shows one of two rules. The URL, the JRE name and "force_spawn" follow the
  // last value, but "show_no_ui" stays on once "true" was seen, so the later "false" changes
  // nothing. "wrapper_autotest" counts by its presence, even with an empty value.
  const std::string log = Apply(state, {{"update_url", "http://a/"},
                                        {"show_no_ui", "true"},
                                        {"wrapper_autotest", ""},
                                        {"force_spawn", "true"},
                                        {"jre_name", "First"},
                                        {"update_url", "http://b"},
                                        {"show_no_ui", "false"},
                                        {"force_spawn", "false"},
                                        {"jre_name", "Second"},
                                        {"unknown", "x"}});
  EXPECT_EQ(state.dynamicUpdateURL, "http://b");
  EXPECT_TRUE(state.showNoUI);
  EXPECT_TRUE(state.autotest);
  EXPECT_FALSE(ForceSpawn());
  EXPECT_EQ(state.jreName, "Second");
  EXPECT_THAT(log, HasSubstr("[DynProps] Dynamic Update URL: http://a/\n"));
  EXPECT_THAT(log, HasSubstr("[DynProps] Dynamic Update URL: http://b\n"));
  EXPECT_THAT(log, HasSubstr("[DynProps] JRE name from dynamic launch properties is Second\n"));
  // Ten pairs give 20 elements: the unknown name is kept too, and the empty "wrapper_autotest"
  // value still takes its place in the list.
  EXPECT_EQ(Elements(state.properties).size(), 20u);

  // A new state shows the other side: "yes" is not "true" and leaves the UI on, autotest stays off
  // when its name is absent, and "force_spawn" can go from false to true as well.
  ExtractorState other;
  // The splash margin is also process-wide, so it is zeroed before the checks and again after
  // them.
  SetSplashBuffer(0);
  Apply(other, {{"show_no_ui", "yes"},
                {"force_spawn", "false"},
                {"force_spawn", "true"},
                {"splash_buffer", "12"},
                {"splash_buffer", ""}});
  EXPECT_FALSE(other.showNoUI);
  EXPECT_FALSE(other.autotest);
  EXPECT_TRUE(ForceSpawn());
  SetForceSpawn(false);
  // An empty "splash_buffer" leaves the margin as it was; a value counts by its leading digits.
  EXPECT_EQ(CurrentSplashStatus().margin, 12);
  Apply(other, {{"splash_buffer", "7px"}});
  EXPECT_EQ(CurrentSplashStatus().margin, 7);
  SetSplashBuffer(0);
}

TEST(UpdateURLTest, TheChosenURLGetsItsSlashAndTheListKeepsWhatWasRead) {
  struct Case {
    const char* name;
    std::string staticURL;
    std::optional<std::string> dynamicURL;
    std::string chosen, launchStatic;
    std::optional<std::string> launchDynamic;
    std::vector<std::string> listed;  // the update_url elements of the list
  } cases[] = {
      {"dynamic",
       "D",
       "http://d/site",
       "http://d/site/",
       "D",
       "http://d/site/",
       {"bxdyna_update_url", "http://d/site", "bxstat_update_url", "D"}},
      {"dynamic without a dynamic URL",
       "D",
       std::nullopt,
       "",
       "D",
       std::nullopt,
       {"bxstat_update_url", "D"}},
      {"static",
       "http://s/x",
       "http://d/",
       "http://s/x/",
       "http://s/x/",
       "http://d/",
       {"bxdyna_update_url", "http://d/", "bxstat_update_url", "http://s/x"}},
      {"static with its slash",
       "http://s/",
       std::nullopt,
       "http://s/",
       "http://s/",
       std::nullopt,
       {"bxstat_update_url", "http://s/"}},
      {"static empty", "", std::nullopt, "", "", std::nullopt, {"bxstat_update_url", "\x04"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractorState state;
    CapturedStdout out;
    if (c.dynamicURL) ApplyDynamicProperty(state, 0, "update_url", *c.dynamicURL);
    state.fields.updateUrl = c.staticURL;
    ChooseUpdateURL(state);
    AddStaticProperties(state);
    FinishUpdateURL(state);
    const std::string log = out.Finish();
    // An empty choice must stay empty: a slash added to it would turn "no URL" into "/".
    EXPECT_EQ(state.chosenUpdateURL, c.chosen);
    EXPECT_EQ(state.launchStaticUpdateURL, c.launchStatic);
    EXPECT_EQ(state.launchDynamicUpdateURL, c.launchDynamic);
    std::vector<std::string> listed;
    const std::vector<std::string> elements = Elements(state.properties);
    // Names sit at even positions and values at odd ones, so the walk goes in steps of two and a
    // value is never taken for a name.
    for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
      // The suffix matches both the "bxdyna_" and the "bxstat_" entry, so their relative order is
      // checked as well.
      if (elements[i].ends_with("_update_url")) {
        listed.push_back(elements[i]);
        listed.push_back(elements[i + 1]);
      }
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_THAT(log, HasSubstr(c.staticURL == "D" ? "[Extractor] Will use Dynamic Update URL: "
                                                  : "[Extractor] Will use Static Update URL: "));
    EXPECT_THAT(log, HasSubstr("[Extractor] Update URL is now '" + c.chosen + "'\n"));
  }
}

TEST(AddStaticPropertiesTest, ElevenInOrderTheLastOnlyWhenSilent) {
  ExtractorState state;
  // The values follow the declaration order of the fields, so a field added or moved in the struct
  // shifts them without a compile error as long as the types still fit. The list uses its own
  // order and holds ten of the eleven fields, one of the two empty ones being left out.
  state.fields = {"App", "3", "", "5", "800", "", "1", "perm_user", "-q", "11", "D"};
  AddStaticProperties(state);
  const std::vector<std::string> ten = {
      "bxstat_update_url",          "D",   "bxstat_install_type",       "perm_user",
      "bxstat_min_splash_ms",       "800", "bxstat_bxsig_public_key",   "\x04",
      "bxstat_can_override_splash", "1",   "bxstat_app_name",           "App",
      "bxstat_wrapper_app_version", "3",   "bxstat_wrapper_gu_version", "5",
      "bxstat_silent_parameter",    "-q",  "bxstat_java_version",       "11"};
  EXPECT_EQ(Elements(state.properties), ten);
  ExtractorState silent;
  silent.fields = state.fields;
  // The flag alone brings the eleventh property. The first state has the same silent parameter
  // "-q" but no flag, and gets ten.
  silent.silent = true;
  AddStaticProperties(silent);
  std::vector<std::string> eleven = ten;
  eleven.insert(eleven.end(), {"bxstat_show_no_ui", "true"});
  EXPECT_EQ(Elements(silent.properties), eleven);
}

TEST(JRENameOverrideTest, TheFileReplacesTheNameUnlessItHoldsADash) {
  // The explicit lengths matter: "Other\0rest" has 5 + 1 + 4 = 10 bytes, and a string built from
  // the literal without the length would end at the NUL and never test the cut.
  struct Case {
    std::optional<std::string> file;  // none: no override file
    std::string name;
    const char* line;
  } cases[] = {
      {std::nullopt, "Dyn", "[JREOverride] No JRE name override, will continue to use Dyn\n"},
      {std::string("-", 1), "Dyn", "[JREOverride] Ignoring JRE name -, keeping Dyn\n"},
      {std::string("Other\0rest", 10), "Other", "[JREOverride] JRE name overriden to Other\n"},
      // The field ends at a NUL or at the end of the file, so a line end stays in the name.
      {std::string("Other\n"), "Other\n", "[JREOverride] JRE name overriden to Other\n\n"},
  };
  for (const Case& c : cases) {
    TempDir master;
    if (c.file) {
      // BXApps is created just for the cases with a file, so the first case also covers a master
      // folder without that subfolder.
      fs::create_directories(master / "BXApps");
      WriteFile(master / "BXApps/JreNameOverride", *c.file);
    }
    ExtractorState state;
    state.masterFolder = master.path();
    // Takes the place of a name that came from the dynamic properties; it survives a missing file
    // and a dash, and gives way to other content.
    state.jreName = "Dyn";
    CapturedStdout out;
    ApplyJRENameOverride(state);
    const std::string log = out.Finish();
    EXPECT_EQ(state.jreName, c.name);
    EXPECT_THAT(log, HasSubstr(c.line));
  }
}

TEST(RefuseSlashInFolderNameTest, ANameWithASlashEndsTheRun) {
  for (const std::string name : {"../../../somewhere", "a/b", "/"}) {
    // The refusal ends the process, so it runs in a child whose exit status and output can be
    // checked without stopping the test program.
    const ChildResult child =
        RunInChild([&] { RefuseSlashInFolderName("[Extractor]", "the JRE name", name); });
    EXPECT_EQ(child.exitStatus, 1) << name;
    EXPECT_THAT(child.output, HasSubstr("[Extractor] ***************************** Refusing the "
                                        "JRE name '" +
                                        name +
                                        "': it holds a '/' and would name "
                                        "a folder outside the master folder\n"));
  }
  // The check looks for "/" and nothing else, so an empty name, a line end and a backslash all
  // pass. Status 0 here means that the function returned.
  for (const std::string name : {"", "JRE", "Name\n", "..", "a\\b"}) {
    EXPECT_EQ(RunInChild([&] { RefuseSlashInFolderName("[X]", "it", name); }).exitStatus, 0)
        << name;
  }
}

TEST(RefuseUnusableJRENameTest, ANameWithADashOrASlashEndsTheRun) {
  // This rule is stricter than the one above: a dash is refused as well, wherever it stands in the
  // name.
  for (const std::string name : {"Test-JRE", "-", "JRE-", "a/b"}) {
    const ChildResult child = RunInChild([&] { RefuseUnusableJREName(name); });
    EXPECT_EQ(child.exitStatus, 1) << name;
    // The expected text stops right before the offending character, so one pattern serves both the
    // dash and the slash.
    EXPECT_THAT(child.output, HasSubstr("Refusing the JRE name '" + name + "': it holds a '"));
  }
  for (const std::string name : {"Mac64JRE", "JRE_17", "jre.17"}) {
    EXPECT_EQ(RunInChild([&] { RefuseUnusableJREName(name); }).exitStatus, 0) << name;
  }
}

// The whole stage on a bundle made by bundlekit (the tail behind the marker of a stand-in
// executable: the stage only reads the file), in a child because it ends the process on failure.
class ReadWrapperPropertiesTest : public ::testing::Test {
 protected:
  // Fills the updater folder that MakeBundle hands to the bundle writer; it must be ready before a
  // test builds its first bundle.
  void SetUp() override {
    fs::create_directories(updater_ / "sub");
    WriteFile(updater_ / "BrindlexLaunch", "launch");
    WriteFile(updater_ / "lzma64", "tool");
    WriteFile(updater_ / "nativesplash.png", "png");
  }

  // Returns the path of the executable inside the bundle, which is what the stage expects as
  // executablePath. A test that needs two bundles gives them different names, as both go into the
  // same folder.
  std::string MakeBundle(const bundlekit::TailFields& fields, std::vector<bundlekit::Param> params,
                         std::string_view name = "App.app") {
    bundlekit::InstallerBundle bundle;
    bundle.wrapperExecutable = "/bin/true";
    bundle.tail = fields;
    bundle.params = std::move(params);
    bundle.updaterFolder = updater_.path();
    const std::string out = dir_ / name;
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(bundlekit::WriteInstallerBundle(bundle, out, &error)) << error;
    return out + "/Contents/MacOS/wrapper";
  }

  // Runs the stage in a child and reports the resulting state as "RESULT" lines, since changes to
  // the child's state do not reach the parent. The lines are printed after the stage returns, so
  // their absence shows that the stage ended the process itself.
  ChildResult Read(const std::string& executable, std::vector<std::string> args,
                   ExtractorState* shown = nullptr) {
    return RunInChild([&] {
      // Makes data_ the shared folder that the stage finds, so that the run stays out of the
      // user's own. Being set in the child, it leaves the test program's environment as it was.
      setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
      ExtractorState state;
      state.executablePath = executable;
      state.appArgs = args;
      ReadWrapperProperties(state);
      // The leading line break puts the first result on its own line, whatever the stage printed
      // last.
      std::printf("\nRESULT master=%s\nRESULT jre=%s\nRESULT silent=%d\nRESULT chosen=%s\n",
                  state.masterFolder.c_str(), state.jreName.c_str(), state.silent ? 1 : 0,
                  state.chosenUpdateURL.c_str());
      const std::vector<std::string> elements = Elements(state.properties);
      // Counts names by their prefix; this equals the number of dynamic properties as long as no
      // test value begins with "bxdyna_".
      const auto dynamic =
          std::count_if(elements.begin(), elements.end(),
                        [](const std::string& e) { return e.starts_with("bxdyna_"); });
      std::printf("RESULT properties=%zu dynamic=%zu\n", elements.size() / 2,
                  static_cast<std::size_t>(dynamic));
      return 0;
    });
  }

  // A tail that passes the whole stage; tests copy it and change one thing. It has no public key,
  // takes its URL from the params file ("D"), and its application name "Demo" leads to the master
  // folder "Brindlex-Demo".
  static bundlekit::TailFields Fields() {
    bundlekit::TailFields f;
    f.appName = "Demo";
    f.guVersion = "5";
    f.minSplashMs = "0";
    f.canOverrideSplash = "0";
    f.installType = "perm_user";
    f.silentParameter = "--quiet";
    f.requiredJavaVersion = "11";
    f.updateUrl = "D";
    return f;
  }

  // The bundles, the updater files and the shared data each have their own folder. The data folder
  // lasts for the whole test, so a second Read sees what the first one left there.
  TempDir dir_;
  TempDir updater_;
  TempDir data_;
};

TEST_F(ReadWrapperPropertiesTest, ReadsParamsTailAndLocations) {
  const std::string exe =
      MakeBundle(Fields(), {{"update_url", "http://127.0.0.1:9/site"}, {"jre_name", "Dyn"}});
  // Must match the folder the stage derives from the application name, or the override file
  // written below would not be found.
  const std::string master = data_ / "Brindlex-Demo";
  fs::create_directories(master + "/BXApps");
  WriteFile(master + "/BXApps/JreNameOverride", "Over");
  // The argument equals the tail's silent parameter, which turns the run silent and adds
  // "show_no_ui" to the list.
  const ChildResult child = Read(exe, {"--quiet"});
  const std::string& out = child.output;
  ASSERT_EQ(child.exitStatus, 0) << out;
  EXPECT_THAT(out, HasSubstr("+++ Processing 2 dynamic properties\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Required Java version 11\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Will use Dynamic Update URL: http://127.0.0.1:9/site\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Is silent install is 1\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Public key length 0 (no public key)\n"));
  EXPECT_THAT(out, HasSubstr("[Extractor] Shared dir is " + data_.path() + "\n"));
  EXPECT_THAT(out, HasSubstr("RESULT master=" + master + "\n"));
  EXPECT_THAT(out, HasSubstr("RESULT jre=Over\n"));
  EXPECT_THAT(out, HasSubstr("RESULT silent=1\n"));
  EXPECT_THAT(out, HasSubstr("RESULT chosen=http://127.0.0.1:9/site/\n"));
  // Two dynamic and eleven static properties (silent: "show_no_ui" is the eleventh).
  EXPECT_THAT(out, HasSubstr("RESULT properties=13 dynamic=2\n"));
  EXPECT_TRUE(fs::is_directory(master + "/BXAppsSharedConfig"));
  // The log file holds the lines from the master folder on.
  ASSERT_TRUE(fs::is_directory(master + "/logs"));
  // Takes the first entry, whose order is not defined when there are several, so it is read now,
  // while a single run has written to the folder.
  const fs::directory_entry log = *fs::directory_iterator(master + "/logs");
  EXPECT_THAT(ReadFile(log.path()), HasSubstr("[JREOverride] JRE name overriden to Over\n"));
  // The params are read before the master folder is known, and the log file lives inside that
  // folder, so this line reaches stdout but not the file.
  EXPECT_THAT(ReadFile(log.path()), Not(HasSubstr("Processing 2 dynamic properties")));

  // Without the silent parameter and with no params the run is not silent, the list holds only
  // the ten static properties, and the JRE name stays empty without an override file.
  fs::remove(master + "/BXApps/JreNameOverride");
  const std::string plain = MakeBundle(Fields(), {}, "Plain.app");
  // Begins with the silent parameter but is longer, so the run must not be silent.
  const ChildResult other = Read(plain, {"--quieter"});
  EXPECT_THAT(other.output, HasSubstr("+++ Processing 0 dynamic properties\n"));
  EXPECT_THAT(other.output, HasSubstr("RESULT silent=0\n"));
  EXPECT_THAT(other.output, HasSubstr("RESULT jre=\n"));
  EXPECT_THAT(other.output, HasSubstr("RESULT properties=10 dynamic=0\n"));
  // The tail says "D" but no dynamic URL was read, so the choice is empty and gets no slash.
  EXPECT_THAT(other.output, HasSubstr("RESULT chosen=\n"));
}

TEST_F(ReadWrapperPropertiesTest, AJRENameWithASlashEndsTheRun) {
  // From the params file (written over the bundle's own: the bundle builder refuses the name),
  // and from the override file.
  const std::string exe = MakeBundle(Fields(), {});
  const std::vector<bundlekit::Param> params = {{"jre_name", "../../../somewhere"}};
  const std::optional<bundlekit::Bytes> bytes = bundlekit::BuildParams(params);
  ASSERT_TRUE(bytes);
  // Replaces the params file in a finished bundle, leaving its tail intact, so the name is the one
  // thing that can end the run.
  WriteFile(dir_ / "App.app/Contents/Resources/" + std::string(bundlekit::kParamsFileName),
            std::string(bytes->begin(), bytes->end()));
  ChildResult child = Read(exe, {});
  EXPECT_EQ(child.exitStatus, 1);
  EXPECT_THAT(child.output, HasSubstr("Refusing the JRE name '../../../somewhere'"));
  EXPECT_THAT(child.output, Not(HasSubstr("RESULT")));

  const std::string master = data_ / "Brindlex-Demo";
  // Created after the first run, so that the refusal above came from the params file alone.
  fs::create_directories(master + "/BXApps");
  WriteFile(master + "/BXApps/JreNameOverride", "x/y");
  // The params name "Good" is acceptable, so the refusal must come from the override. This shows
  // that the name is also checked after the override file has been applied.
  const std::string good = MakeBundle(Fields(), {{"jre_name", "Good"}}, "Good.app");
  child = Read(good, {});
  EXPECT_EQ(child.exitStatus, 1);
  EXPECT_THAT(child.output, HasSubstr("Refusing the JRE name 'x/y'"));
}

TEST_F(ReadWrapperPropertiesTest, APublicKeyThatCannotBeImportedEndsTheRun) {
  // Hex of bytes that are no DER key (the bundle builder would refuse it, so the tail is
  // written on its own).
  bundlekit::TailFields fields = Fields();
  // Ten hex digits give five bytes, the length in the log line below. The text is valid hex, so it
  // is the import that fails and not the decoding.
  fields.signaturePublicKey = "3003020101";
  fs::create_directories(dir_ / "Bad.app/Contents/MacOS");
  fs::create_directories(dir_ / "Bad.app/Contents/Resources");
  ASSERT_TRUE(bundlekit::WriteTail(fields, {}, false, "/bin/true",
                                   dir_ / "Bad.app/Contents/MacOS/wrapper"));
  // The params file has to be present as well: without it the run would also end with status 1,
  // but for another reason.
  const std::optional<bundlekit::Bytes> params = bundlekit::BuildParams({});
  ASSERT_TRUE(params);
  ASSERT_TRUE(bundlekit::WriteFileAtomically(
      dir_ / "Bad.app/Contents/Resources/" + std::string(bundlekit::kParamsFileName), *params));
  const ChildResult child = Read(dir_ / "Bad.app/Contents/MacOS/wrapper", {});
  EXPECT_EQ(child.exitStatus, 1) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[Extractor] Processed public key of length 5\n"));
  EXPECT_THAT(child.output, HasSubstr("[Extractor] ***************************** The tail's "
                                      "public key cannot be imported; refusing to install "
                                      "archives unchecked\n"));
  EXPECT_THAT(child.output, Not(HasSubstr("RESULT")));

  // A key that imports is loaded for the extraction.
  const std::optional<bundlekit::KeyPair> keys = bundlekit::GenerateKeyPair(2048);
  ASSERT_TRUE(keys);
  fields.signaturePublicKey = bundlekit::ToHex(keys->publicKeyDer);
  // Writes a new tail to the same path; the params file from before stays, so the key is all that
  // differs between the two runs.
  ASSERT_TRUE(bundlekit::WriteTail(fields, {}, false, "/bin/true",
                                   dir_ / "Bad.app/Contents/MacOS/wrapper"));
  const ChildResult good = Read(dir_ / "Bad.app/Contents/MacOS/wrapper", {});
  EXPECT_EQ(good.exitStatus, 0) << good.output;
  // The logged length counts the decoded bytes, half the number of hex digits in the field.
  EXPECT_THAT(good.output, HasSubstr("[Extractor] Processed public key of length " +
                                     std::to_string(keys->publicKeyDer.size()) + "\n"));
}

TEST_F(ReadWrapperPropertiesTest, MissingParamsOrTailEndTheRun) {
  const std::string exe = MakeBundle(Fields(), {});
  // The executable is Contents/MacOS/wrapper, so two steps up lead to Contents, where Resources
  // sits beside MacOS.
  const std::string resources = fs::path(exe).parent_path().parent_path() / "Resources";
  fs::remove(resources + "/" + std::string(bundlekit::kParamsFileName));
  EXPECT_EQ(Read(exe, {}).exitStatus, 1);

  // A tail cut inside its static fields.
  const std::string cut = MakeBundle(Fields(), {}, "Cut.app");
  const std::string bytes = ReadFile(cut);
  // Looks for the Java version "11" followed by the update URL "D", each with its NUL: 2 + 1 + 1 +
  // 1 = 5 bytes, given as a length because the text holds NULs. The search runs from the end,
  // where the tail lies, so equal bytes earlier in the executable do not mislead it.
  const std::size_t updateURL = bytes.rfind(std::string("11\0D\0", 5));
  // Needed before the cut: npos + 3 would wrap round to 2 and leave a file of two bytes.
  ASSERT_NE(updateURL, std::string::npos);
  // Keeps "11" and its NUL, 3 bytes, and drops everything from the "D" on. The Java version is
  // still complete, so the update URL is the first field the reader misses, and the message must
  // name it.
  WriteFile(cut, bytes.substr(0, updateURL + 3));
  const ChildResult child = Read(cut, {});
  EXPECT_EQ(child.exitStatus, 1);
  EXPECT_THAT(child.output, HasSubstr("[Extractor] ***************************** The tail ends "
                                      "before its field Update URL\n"));
}

}  // namespace
