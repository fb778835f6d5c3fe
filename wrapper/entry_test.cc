// The prepare-only rule of the command line: only the last argument counts, compared exactly,
// and with no arguments the executable path itself is the last one.
#include "wrapper/entry.h"

#include <gtest/gtest.h>

namespace {

TEST(IsPrepareOnlyRunTest, OnlyTheLastArgumentCounts) {
  struct Case {
    std::vector<std::string> argv;
    bool prepareOnly;
  } cases[] = {
      {{"/a/wrapper", "BXPREPARE_FOR_LAUNCH_ONLY"}, true},
      {{"/a/wrapper", "x", "BXPREPARE_FOR_LAUNCH_ONLY"}, true},
      {{"/a/wrapper", "BXPREPARE_FOR_LAUNCH_ONLY", "x"}, false},
      {{"/a/wrapper", "BXPREPARE_FOR_LAUNCH_ONLY "}, false},
      {{"/a/wrapper", "bxprepare_for_launch_only"}, false},
      {{"/a/wrapper"}, false},
      // With the executable path alone, that path is what is compared.
      {{"BXPREPARE_FOR_LAUNCH_ONLY"}, true},
  };
  for (Case& c : cases) {
    std::vector<char*> argv;
    for (std::string& arg : c.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(IsPrepareOnlyRun(static_cast<int>(c.argv.size()), argv.data()), c.prepareOnly)
        << c.argv.back() << " of " << c.argv.size();
  }
}

}  // namespace
