/*
 * Feeds literal command lines to ParseLauncherArgs and compares the parsed result with the
 * expected one. Parse puts a program path in front of each list, because scanning starts at
 * argv[1]. One table walks through the syntax and the refusals; a second test takes both capacity
 * limits from exactly full to one over.
 */
#include "launcher/launcher_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::string>;

// The pointers in argv borrow the characters of `arguments`, so that list must outlive the call.
// The result keeps its texts as std::string and can be used after argv is gone.
LauncherArgs Parse(const Texts& arguments) {
  std::vector<const char*> argv = {"/x/App.app/Contents/MacOS/launcher"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return ParseLauncherArgs(static_cast<int>(argv.size()), argv.data());
}

struct ParseCase {
  Texts argv;
  std::optional<std::string> mainClass;
  Texts jvmOptions;
  Texts classPath;
  Texts appArgs;
  std::string error;
};

TEST(ParseLauncherArgs, Syntax) {
  const ParseCase cases[] = {
      {{"-Xmx512m", "com.example.Main", "a", "-v", "-cp", "x:y", "b"},
       "com.example.Main",
       {"-Xmx512m"},
       {"x", "y"},
       {"a", "-v", "b"},
       ""},
      {{}, std::nullopt, {}, {}, {}, ""},
      {{"-Da=1", "-Db=2"}, std::nullopt, {"-Da=1", "-Db=2"}, {}, {}, ""},
      // A later class path replaces an earlier one; empty pieces are dropped.
      {{"-cp", "a.jar", "Main", "-classpath", "::b.jar::c.jar"},
       "Main",
       {},
       {"b.jar", "c.jar"},
       {},
       ""},
      // The value is taken whatever it begins with.
      {{"-cp", "-Dx", "Main"}, "Main", {}, {"-Dx"}, {}, ""},
      {{"-cp", "", "Main"}, "Main", {}, {""}, {}, ""},
      // After the main class, "-" arguments are the application's.
      {{"Main", "-Xmx1g", "Other", ""}, "Main", {}, {}, {"-Xmx1g", "Other", ""}, ""},
      {{"", "a"}, "", {}, {}, {"a"}, ""},
      {{"Main", "a", "-cp"}, "Main", {}, {}, {"a"}, "-cp needs a class path behind it"},
      {{"-classpath"}, std::nullopt, {}, {}, {}, "-classpath needs a class path behind it"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const LauncherArgs parsed = Parse(c.argv);
    EXPECT_EQ(parsed.error, c.error);
    // A refused command line is judged by its error alone. The other columns of such a row are not
    // compared, so they promise nothing about what a refused result holds.
    if (!c.error.empty()) continue;
    EXPECT_EQ(parsed.mainClass, c.mainClass);
    EXPECT_EQ(parsed.jvmOptions, c.jvmOptions);
    EXPECT_EQ(parsed.classPath, c.classPath);
    EXPECT_EQ(parsed.appArgs, c.appArgs);
  }
}

TEST(ParseLauncherArgs, RefusesMoreOptionsOrArgumentsThanItHoldsRoomFor) {
  // 1000 options fill the room exactly and pass; the 1001st is refused.
  Texts options(kMaxLauncherOptions, "-Dk=v");
  EXPECT_EQ(Parse(options).error, "");
  EXPECT_EQ(Parse(options).jvmOptions.size(), kMaxLauncherOptions);
  options.push_back("-Dlast");
  EXPECT_EQ(Parse(options).error, "More than 1000 JVM options");

  // The main class takes none of the arguments' room: "Main" with 1000 arguments passes.
  Texts args = {"Main"};
  args.insert(args.end(), kMaxLauncherAppArgs, "a");
  EXPECT_EQ(Parse(args).error, "");
  EXPECT_EQ(Parse(args).appArgs.size(), kMaxLauncherAppArgs);
  args.push_back("b");
  EXPECT_EQ(Parse(args).error, "More than 1000 application arguments");
}

}  // namespace
