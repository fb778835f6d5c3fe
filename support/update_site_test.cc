// The update site's names and the version file, written and read back as every reader takes it.
#include "support/update_site.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdateSite, NamesOfAComponentsFiles) {
  EXPECT_EQ(VersionFileName("Mac64JRE"), "Brindlex-Mac64JRE-version.txt");
  EXPECT_EQ(ComponentArchiveName("Demo", "12"), "Brindlex-Demo-12-archive.p2.l2");
}

TEST(UpdateSite, VersionFileReadsBackUpToItsFirstLineEndOrSpace) {
  for (std::string_view version : {"17", "1", "", "12345678901234567890"}) {
    EXPECT_EQ(ReadVersionText(BuildVersionFile(version)), version);
  }
  EXPECT_EQ(BuildVersionFile("17"), "17\n");
  // Files not made by the builder: other line ends, trailing words, no line end at all.
  const struct {
    std::string_view contents;
    std::string_view version;
  } cases[] = {{"17\r\n", "17"}, {"17 beta\n", "17"}, {"17", "17"},
               {"\n17\n", ""},   {" 17", ""},         {"1\t7\n", "1\t7"}};
  for (const auto& c : cases) EXPECT_EQ(ReadVersionText(c.contents), c.version) << c.contents;
}

}  // namespace
