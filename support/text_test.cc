// Path, string and decoder helpers, as tables of cases.
#include "support/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_util.h"

namespace {

// The "/a" with "/c" case fixes that a component's own leading slash is kept, giving a double
// separator.
TEST(PathAppend, AddsOneSeparator) {
  struct Case {
    const char* path;
    const char* component;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/b/", "c", "/a/b/c"}, {"/a/b", "c", "/a/b/c"}, {"", "c", "/c"},
      {"/a", "/c", "/a//c"},    {"/", "c", "/c"},        {"/a", "", "/a/"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    // PathAppend edits its argument in place, so each case starts from its own string.
    PathAppend(path, c.component);
    EXPECT_EQ(path, c.expected) << "path '" << c.path << "' component '" << c.component << "'";
  }
}

TEST(PathJoin, AppendsEachComponentInOrder) {
  EXPECT_EQ(PathJoin("/m", "logs"), "/m/logs");
  EXPECT_EQ(PathJoin("/m/", "a", "b/", "c"), "/m/a/b/c");
  // Six components is the most that PathJoin's static_assert accepts.
  EXPECT_EQ(PathJoin("m", "1", "2", "3", "4", "5", "6"), "m/1/2/3/4/5/6");
  std::string base = "/x";
  // ".." is joined as plain text, not resolved.
  EXPECT_EQ(PathJoin(base, std::string("..")), "/x/..");
}

// In "//a" the last slash is at index 1, so the parent is "/"; in "/a" it is at 0, which counts as
// no parent.
TEST(ParentPath, CutsBeforeTheLastSeparator) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b"}, {"file", ""}, {"/file", ""}, {"a/b", "a"},
      {"/a/b/", "/a/b"},  {"", ""},     {"/", ""},     {"//a", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParentPath(c.path), c.expected) << "path '" << c.path << "'";
}

TEST(ParentPath, ParentBeyondTheLimitIsEmpty) {
  std::string fits = "/" + std::string(2046, 'a');  // 2,047 bytes + NUL fill the 2,048 bytes
  EXPECT_EQ(ParentPath(fits + "/leaf"), fits);
  // One byte longer than the parent that fits: 2,048 bytes and a NUL exceed the limit by one.
  std::string tooLong = "/" + std::string(2047, 'a');
  CapturedStdout out;
  EXPECT_EQ(ParentPath(tooLong + "/leaf"), "");
  EXPECT_NE(out.Finish().find("does not fit in 2048"), std::string::npos);
}

TEST(AbsolutePath, JoinsRelativePathsToTheWorkingFolder) {
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsolutePath("/abs/path"), "/abs/path");
  // The root folder already ends in "/", so no separator is added there.
  EXPECT_EQ(AbsolutePath("rel/x"),
            std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + "rel/x");
  // The result must fit 1,024 bytes with its NUL.
  std::string base = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
  // Fills the result to exactly 1,023 bytes: with a base of 20 bytes, the name is 1,003 long. The
  // extra "r" below pushes it over.
  std::string fits(1023 - base.size(), 'r');
  EXPECT_EQ(AbsolutePath(fits), base + fits);
  CapturedStdout out;
  EXPECT_EQ(AbsolutePath(fits + "r"), "");
  EXPECT_NE(out.Finish().find("does not fit in 1024"), std::string::npos);
}

TEST(AbsolutePath, WorkingFolderBeyondTheBufferGivesEmpty) {
  TempDir dir;
  // Each step adds 101 bytes until the path has at least 1,100, too long for the 1,024-byte
  // buffer, while each single name stays short enough to create.
  std::string deep = dir.path();
  while (deep.size() < 1100) deep += "/" + std::string(100, 'w');
  std::filesystem::create_directories(deep);
  // The working folder belongs to the whole process, so it is saved here and restored for the
  // tests that follow.
  std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir(deep.c_str()), 0);
  CapturedStdout out;
  std::string result = AbsolutePath("x");
  // Capture ends and the folder is restored before the result is checked, so failure messages
  // reach the real output and a failed check leaves the process where it began.
  std::string text = out.Finish();
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(result, "");
  EXPECT_NE(text.find("[Utils] *************************** Unable to read the working dir for x\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(AbsolutePath("/still/absolute"), "/still/absolute");
}

TEST(IndexOf, FindsOccurrences) {
  // The dashes sit at 8, 12 and 15, so a fourth occurrence gives -1.
  EXPECT_EQ(NthIndexOf("Brindlex-App-12-complete", '-', 2), 12);
  EXPECT_EQ(NthIndexOf("Brindlex-App-12-complete", '-', 1), 8);
  EXPECT_EQ(NthIndexOf("Brindlex-App-12-complete", '-', 3), 15);
  EXPECT_EQ(NthIndexOf("Brindlex-App-12-complete", '-', 4), -1);
  EXPECT_EQ(NthIndexOf("a-b", '-', 0), -1);
  EXPECT_EQ(NthIndexOf("", '-', 1), -1);
  // Adjacent matches count separately: the second search starts at index 1 and finds the dash
  // there.
  EXPECT_EQ(NthIndexOf("--", '-', 2), 1);
  EXPECT_EQ(LastIndexOf("a/b/c", '/'), 3);
  EXPECT_EQ(LastIndexOf("abc", '/'), -1);
  EXPECT_EQ(LastIndexOf("", '/'), -1);
}

// The cases "" and ":" differ on purpose: the first gives one empty piece, the second none.
TEST(SplitString, SkipsEmptyPieces) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  };
  const Case cases[] = {
      {"a:b:c", V{"a", "b", "c"}},
      {"abc", V{"abc"}},
      {"a::b", V{"a", "b"}},
      {":a:", V{"a"}},
      {"", V{""}},
      {":", V{}},
      {"::x::y", V{"x", "y"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitString(c.text, ':'), c.expected) << "text '" << c.text << "'";
}

// Pairs are counted from the start, whatever they hold: "a 1" splits into "a " and "1", giving 0A
// and 01. A lone final digit is the low half, so "abc" ends in 0C, not C0. In "12zz34" the valid
// "34" is never reached.
TEST(HexToBytes, DecodesPairsUntilANonHexPair) {
  using B = std::vector<uint8_t>;
  struct Case {
    const char* text;
    B expected;
  };
  const Case cases[] = {
      {"0aFF", B{0x0A, 0xFF}},
      {"abc", B{0xAB, 0x0C}},
      {"", B{}},
      {"zz12", B{}},
      {"12zz34", B{0x12}},
      {"1g", B{0x01}},
      {"00", B{0x00}},
      {"1g23", B{0x01, 0x23}},
      {"a 1", B{0x0A, 0x01}},
      {"DeadBeef", B{0xDE, 0xAD, 0xBE, 0xEF}},
  };
  // A limit of 100 is far above what these cases produce, so only the digit rules decide the
  // results.
  for (const Case& c : cases)
    EXPECT_EQ(HexToBytes(c.text, 100), c.expected) << "text '" << c.text << "'";
}

TEST(HexToBytes, StopsAtLimitWithItsMessage) {
  {
    // The inner block ends this capture before the next one starts, so each sees only its own
    // calls.
    CapturedStdout out;
    EXPECT_EQ(HexToBytes("010203", 4),
              (std::vector<uint8_t>{1, 2, 3}));  // three bytes and the NUL fit
    EXPECT_EQ(out.Finish(), "");
  }
  CapturedStdout out;
  EXPECT_EQ(HexToBytes("01020304", 4), (std::vector<uint8_t>{1, 2, 3}));
  // With limit 0 even the first byte has no room, so the message reports 1 byte reached against 0.
  EXPECT_EQ(HexToBytes("01", 0), std::vector<uint8_t>{});
  // HexToBytes prints directly, so the whole output can be compared; the tests of Log lines search
  // for their text instead.
  EXPECT_EQ(out.Finish(),
            "[Utils] ERROR - HexToBytes is writing too far! 4 4\n"
            "[Utils] ERROR - HexToBytes is writing too far! 1 0\n");
}

// "+/8=" covers the last two alphabet entries: 62, 63, 60 and 0 make FB FF 00, and the padding
// drops the final byte. "AAAA" shows that zeros from real characters are kept.
TEST(Base64Decode, DecodesStandardAlphabet) {
  using B = std::vector<uint8_t>;
  struct Case {
    const char* text;
    B expected;
  };
  const Case cases[] = {
      {"TWE=", B{'M', 'a'}},   {"TQ==", B{'M'}},     {"TWFu", B{'M', 'a', 'n'}}, {"", B{}},
      {"+/8=", B{0xFB, 0xFF}}, {"AAAA", B{0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto decoded = Base64Decode(c.text);
    // Stops the test on an empty result, because dereferencing it below would be undefined.
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.expected) << "text '" << c.text << "'";
  }
}

TEST(Base64Decode, RejectsUnalignedLength) {
  CapturedStdout out;
  EXPECT_FALSE(Base64Decode("TWE=a").has_value());
  std::string text = out.Finish();
  // The expected text must match the log line letter for letter, its spelling included.
  EXPECT_NE(text.find("[Extractor] Base64 deconding failed as input_length is not aligned\n"),
            std::string::npos)
      << text;
}

TEST(EscapeForLog, ControlCharactersCannotEndOrForgeALine) {
  // The NUL case passes an explicit length, since a plain literal would end at the NUL. C2 85 is
  // escaped but C2 A0 is not, as the C1 range ends at 9F. A final C2 with nothing after it passes
  // through unchanged.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain://a?b=1&c=%0A", "plain://a?b=1&c=%0A"},
      {"a\nFAKE line\r\n", "a\\nFAKE line\\r\\n"},
      {"t\tb\\",
       "t\\tb\\\\"},  // a doubled backslash keeps "\\n" typed by hand apart from a line end
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\xC2\x9B"
       "2J \xC2\x85|\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80",
       "\\u009b2J \\u0085|\xC2\xA0\xC3\xA9\xF0\x9F\x98\x80"},
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
}

TEST(Utf16FromUtf8, GivesJavasCodeUnits) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"zweites \xc3\xbc \xe2\x82\xac", u"zweites \u00fc \u20ac"},
      {"a\xf0\x9f\x98\x80"
       "b",
       u"a\U0001F600b"},  // outside the basic plane: a surrogate pair
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      // Not well-formed: each offending byte is one replacement character.
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"cut \xf0\x9f", u"cut \uFFFD\uFFFD"},
  };
  // The number printed on failure is the index of the case in the table.
  for (const Case& c : cases) EXPECT_TRUE(Utf16FromUtf8(c.utf8) == c.utf16) << &c - cases;
}

TEST(AsBytes, ViewsTheTextUnchanged) {
  // The view borrows the literal's own storage, which lasts for the whole program, so it is still
  // valid in the checks below.
  auto bytes = AsBytes("a\x01");
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], 1);
}

TEST(Text, UrlSchemeNames) {
  EXPECT_EQ(NormalizedUrlScheme("Demo"), "demo");
  EXPECT_EQ(NormalizedUrlScheme("a+b-c.d9"), "a+b-c.d9");
  // "9demo" and "-x" fail only because of their first character; both would be accepted later in a
  // name. "demo:" fails because the colon is not part of the scheme, and the last entry because
  // only ASCII letters count.
  for (const char* bad : {"", "9demo", "-x", "de mo", "de/mo", "demo:", "caf\xc3\xa9"}) {
    EXPECT_EQ(NormalizedUrlScheme(bad), std::nullopt) << bad;
  }
}

}  // namespace
