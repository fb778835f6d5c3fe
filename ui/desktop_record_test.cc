// The desktop registration's record built and read back: records of every shape, texts the
// record must carry as they are, and text that is not a whole record.
#include "ui/desktop_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

// Checks that records survive building and reading field by field, and that damaged or foreign
// texts give nullopt. The round trips go through BuildDesktopRecord, ReadDesktopRecord and this
// helper, while the refused texts are written out by hand, NULs included. The size assertion here
// leaves the helper before the loop could index past a shorter list of defaults.
void ExpectSame(const DesktopRecord& read, const DesktopRecord& want) {
  EXPECT_EQ(read.desktopId, want.desktopId);
  EXPECT_EQ(read.entry, want.entry);
  EXPECT_EQ(read.files, want.files);
  EXPECT_EQ(read.mimeAppsList, want.mimeAppsList);
  ASSERT_EQ(read.schemeDefaults.size(), want.schemeDefaults.size());
  for (std::size_t i = 0; i < want.schemeDefaults.size(); ++i) {
    EXPECT_EQ(read.schemeDefaults[i].mimeType, want.schemeDefaults[i].mimeType);
    EXPECT_EQ(read.schemeDefaults[i].setTo, want.schemeDefaults[i].setTo);
    EXPECT_EQ(read.schemeDefaults[i].replaced, want.schemeDefaults[i].replaced);
  }
}

TEST(DesktopRecord, RoundTripAndDamagedRecords) {
  DesktopRecord record{"a.b",
                       "/d/a.b.desktop",
                       {"/d/a.b.desktop", "/d/i.png"},
                       "/c/mimeapps.list",
                       {{"x-scheme-handler/a", "a.b.desktop", std::nullopt},
                        {"x-scheme-handler/b", "a.b.desktop", std::string("o.desktop;")}}};
  const std::string text = BuildDesktopRecord(record);
  std::optional<DesktopRecord> read = ReadDesktopRecord(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->desktopId, "a.b");
  EXPECT_EQ(read->entry, "/d/a.b.desktop");
  EXPECT_THAT(read->files, ElementsAre("/d/a.b.desktop", "/d/i.png"));
  EXPECT_EQ(read->mimeAppsList, "/c/mimeapps.list");
  // This has to be an ASSERT, since the next two lines index into the list.
  ASSERT_EQ(read->schemeDefaults.size(), 2u);
  EXPECT_EQ(read->schemeDefaults[0].replaced, std::nullopt);
  EXPECT_EQ(read->schemeDefaults[1].replaced, "o.desktop;");
  EXPECT_FALSE(ReadDesktopRecord(text.substr(0, text.size() - 1)));  // cut inside a field
  // The length is given because a string built from a bare char pointer would stop at the first
  // NUL. It counts 21 letters of magic, their NUL, the version and its NUL: 24.
  EXPECT_FALSE(
      ReadDesktopRecord(std::string("BXDesktopRegistration\0"
                                    "2\0",
                                    24)));
  // 24 bytes of header and 5 for "file" with its NUL make 29. The group has no value after it, so
  // the reader refuses it.
  EXPECT_FALSE(
      ReadDesktopRecord(std::string("BXDesktopRegistration\0"
                                    "1\0"
                                    "file\0",
                                    29)));
}

TEST(DesktopRecord, EveryShapeReadsBackAsBuilt) {
  const struct {
    const char* what;
    DesktopRecord record;
  } cases[] = {
      {"nothing registered yet", {}},
      {"an entry and no schemes",
       {"com.example.App",
        "/d/applications/com.example.App.desktop",
        {"/d/applications/com.example.App.desktop"},
        "/c/mimeapps.list",
        {}}},
      // A replaced value that was empty is not the same as none: the removal sets it back.
      {"a replaced default that was empty",
       {"a", "/e", {"/e"}, "/m", {{"x-scheme-handler/x", "a.desktop", std::string()}}}},
      {"paths with blanks, quotes, line ends and other bytes",
       {"a",
        "/home/u s/\"q\"/e\n.desktop",
        {"/home/u s/\"q\"/e\n.desktop", "/i/\xff\x01.png"},
        "/c/mime apps.list",
        {{"x-scheme-handler/y", "a.desktop", std::string("b.desktop;\n")}}}},
      {"many files and defaults",
       {"a",
        "/e",
        {"/e", "/i16", "/i32", "/i48", "/s"},
        "/m",
        {{"x-scheme-handler/a", "a.desktop", std::nullopt},
         {"x-scheme-handler/b", "a.desktop", std::string("o.desktop;")},
         {"x-scheme-handler/c", "a.desktop", std::nullopt}}}},
  };
  // The trace puts the case's name into failures reported from inside ExpectSame, which does not
  // know which case it is comparing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = BuildDesktopRecord(c.record);
    const std::optional<DesktopRecord> read = ReadDesktopRecord(text);
    // Stops the whole test at the first case that does not read back, because the next line
    // dereferences the result.
    ASSERT_TRUE(read);
    ExpectSame(*read, c.record);
  }
}

TEST(DesktopRecord, TextThatIsNotARecord) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. The literals are split after each NUL because "\0"
  // directly followed by "1" would be read as the single octal escape "\01". In the case of the
  // incomplete default there are 6 fields and i is 3 after the kind, so the 4 values asked for do
  // not fit.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another magic",
       "BXDesktopRegistratio\0"
       "1\0"s},
      {"magic alone", "BXDesktopRegistration\0"s},
      {"an unknown group",
       "BXDesktopRegistration\0"
       "1\0"
       "icon\0"
       "/i\0"s},
      {"a default without its replaced value",
       "BXDesktopRegistration\0"
       "1\0"
       "default\0"
       "x-scheme-handler/a\0"
       "a.desktop\0"
       "1\0"s},
      {"an id without its value",
       "BXDesktopRegistration\0"
       "1\0"
       "id\0"s},
  };
  // EXPECT rather than ASSERT, so one wrongly accepted text does not hide the cases after it.
  for (const auto& c : cases) {
    EXPECT_FALSE(ReadDesktopRecord(c.text)) << c.what;
  }
  // The file's place in the master folder, where the removal finds it.
  EXPECT_EQ(DesktopRecordPath("/data/Brindlex-App"),
            "/data/Brindlex-App/BXApps/DesktopRegistration");
}

}  // namespace
