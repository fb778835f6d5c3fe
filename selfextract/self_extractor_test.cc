// The self-extracting program on one-file installers made by bundlekit around a stand-in bundle
// whose wrapper is a small script, run in forked children (a damaged archive ends the process).
#include "selfextract/self_extractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/test_util.h"
#include "tools/one_file_installer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class SelfExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in wrapper reports where it runs, its arguments and its mode, then ends with 7
    // (or, given "hold", waits to be ended).
    const std::string macos = dir_ / "Demo.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(dir_ / "Demo.app/Contents/Resources");
    WriteFile(dir_ / "Demo.app/Contents/Resources/AppParams.excludefromsigning", "params");
    WriteFile(macos + "/wrapper",
              "#!/bin/sh\n"
              "echo \"ran $0\"\n"
              "echo \"args [$*]\"\n"
              "cat \"$(dirname \"$0\")/../Resources/AppParams.excludefromsigning\"; echo\n"
              "[ \"$1\" = hold ] && { : > \"$2\"; trap 'exit 9' TERM; while :; do sleep 0.05; "
              "done; }\n"
              "exit 7\n");
    fs::permissions(macos + "/wrapper", fs::perms(0644));  // modes are not carried anyway
    fs::create_directories(tmp_);
    // The program part: any bytes do for a file that is read, not run.
    WriteFile(dir_ / "program", std::string(4096, 'P'));
    std::string error;
    ASSERT_TRUE(
        bundlekit::WriteOneFileInstaller(dir_ / "Demo.app", dir_ / "program", oneFile_, 0, &error))
        << error;
  }

  ChildResult Run(const std::string& file, std::vector<std::string> args) {
    return RunInChild([&] {
      setenv("TMPDIR", tmp_.c_str(), 1);
      std::vector<char*> argv = {const_cast<char*>("installer")};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      return RunSelfExtractor(file, static_cast<int>(argv.size()) - 1, argv.data());
    });
  }

  bool TmpIsEmpty() const { return fs::is_empty(tmp_); }

  TempDir dir_{"/tmp", "self-extractor-test"};
  std::string tmp_ = dir_ / "tmp";
  std::string oneFile_ = dir_ / "Demo.run";
};

TEST_F(SelfExtractorTest, ExtractsStartsTheWrapperWithTheArgumentsAndCleansUp) {
  EXPECT_EQ(fs::status(oneFile_).permissions() & fs::perms::all, fs::perms(0755));
  const ChildResult child = Run(oneFile_, {"a b", "--flag"});
  EXPECT_EQ(child.exitStatus, 7) << child.output;
  EXPECT_THAT(child.output, HasSubstr("args [a b --flag]\n"));
  EXPECT_THAT(child.output, HasSubstr("/Demo.app/Contents/MacOS/wrapper\n"));
  EXPECT_THAT(child.output, HasSubstr("ran " + tmp_ + "/Demo.run-"));
  EXPECT_THAT(child.output, HasSubstr("params\n"));
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(SelfExtractorTest, ADamagedDownloadEndsWithOneLineAndLeavesNothing) {
  const std::string whole = ReadFile(oneFile_);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 100)},
      {"no installer at all", whole.substr(0, 4096)},
      // The trailer is whole but the stream it names is not an archive.
      {"a stream that does not decode", whole.substr(0, 4096) +
                                            std::string(whole.size() - 4096 - 32, 'x') +
                                            whole.substr(whole.size() - 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_ / "damaged.run";
    WriteFile(file, c.bytes);
    const ChildResult child = Run(file, {});
    EXPECT_EQ(child.exitStatus, 1) << child.output;
    EXPECT_THAT(child.output, HasSubstr("download it again"));
    EXPECT_THAT(child.output, Not(HasSubstr("ran ")));
    EXPECT_TRUE(TmpIsEmpty());
  }
}

TEST_F(SelfExtractorTest, ATerminatedInstallerEndsItsWrapperAndCleansUp) {
  const std::string ready = dir_ / "ready";
  std::fflush(nullptr);
  const pid_t extractor = fork();
  if (extractor == 0) {
    setenv("TMPDIR", tmp_.c_str(), 1);
    std::string name = "installer", hold = "hold", readyArg = ready;
    char* argv[] = {name.data(), hold.data(), readyArg.data(), nullptr};
    _exit(RunSelfExtractor(oneFile_, 3, argv));
  }
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_FALSE(TmpIsEmpty());
  kill(extractor, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(extractor, &status, 0), extractor);
  // The wrapper got the signal (its handler ends it with 9) and the extractor cleaned up.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_TRUE(TmpIsEmpty());
}

}  // namespace
