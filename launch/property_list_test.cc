// Property list: the byte format built by the append operations, and the capacity limit.
#include "launch/property_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(PropertyList, EmptyListIsTwoNuls) {
  PropertyList list;
  EXPECT_EQ(list.bytes, "\0\0"s);
  EXPECT_EQ(PropertyListLength(list), 0u);
}

// Each case starts from a fresh list and runs its steps in order, then compares the raw bytes, so
// a misplaced separator or a missing final NUL shows up even where the length is right.
TEST(PropertyList, Appends) {
  struct Step {
    enum { kAppend, kExtend, kStatic, kDynamic } op;
    std::string text;
    std::string value = {};  // kStatic / kDynamic
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string bytes;  // the whole list, final pair included
    // Bytes before the final pair, so two less than the size of `bytes`.
    std::size_t length;
  };
  // The expected lists need the s suffix, since a plain literal would end at its first NUL. Where
  // a digit follows a NUL the literal is split, because "\01" would be read as one octal escape.
  const Case cases[] = {
      {"two elements", {{Step::kAppend, "a"}, {Step::kAppend, "b"}}, "a\0b\0\0"s, 3},
      {"empty element becomes 0x04", {{Step::kAppend, ""}}, "\x04\0\0"s, 1},
      {"extend the last element", {{Step::kAppend, "ab"}, {Step::kExtend, "cd"}}, "abcd\0\0"s, 4},
      {"extend an empty list", {{Step::kExtend, "x"}}, "x\0\0"s, 1},
      {"extend by nothing", {{Step::kAppend, "a"}, {Step::kExtend, ""}}, "a\0\0"s, 1},
      {"static app_dir, empty value",
       {{Step::kStatic, "app_dir", ""}},
       "bxstat_app_dir\0\x04\0\0"s,
       16},
      {"static and dynamic pairs",
       {{Step::kStatic, "a", "1"}, {Step::kDynamic, "b", "2"}},
       "bxstat_a\0"
       "1\0bxdyna_b\0"
       "2\0\0"s,
       21},
      {"duplicates kept in order",
       {{Step::kDynamic, "k", "first"}, {Step::kDynamic, "k", "second"}},
       "bxdyna_k\0first\0bxdyna_k\0second\0\0"s,
       30},
      {"text ends at its first NUL", {{Step::kAppend, "ab\0cd"s}}, "ab\0\0"s, 2},
  };
  for (const Case& c : cases) {
    PropertyList list;
    for (const Step& step : c.steps) {
      bool added = false;
      switch (step.op) {
        case Step::kAppend:
          added = AppendListElement(list, step.text);
          break;
        case Step::kExtend:
          added = ExtendLastElement(list, step.text);
          break;
        case Step::kStatic:
          added = AddStaticProperty(list, step.text, step.value);
          break;
        case Step::kDynamic:
          added = AddDynamicProperty(list, step.text, step.value);
          break;
      }
      // The default capacity is far above what these steps add, so a refusal here is a failure.
      EXPECT_TRUE(added) << c.name;
    }
    EXPECT_EQ(list.bytes, c.bytes) << c.name;
    EXPECT_EQ(PropertyListLength(list), c.length) << c.name;
  }
}

TEST(PropertyList, AppendPastTheCapacityIsRefusedAndLeavesTheList) {
  PropertyList list;
  // The capacity counts the final NUL pair too.
  list.capacity = 20;
  ASSERT_TRUE(AddStaticProperty(list, "a", "1"));  // "bxstat_a\0001\0\0": 12 bytes
  const std::string before = list.bytes;
  testing::internal::CaptureStdout();
  // Adds 11 bytes: a separator, the 8-byte key, its NUL and the 1-byte value; 12 + 11 = 23.
  EXPECT_FALSE(AddDynamicProperty(list, "b", "2"));    // would make 23 bytes
  // One separator and 8 characters: 12 + 9 = 21.
  EXPECT_FALSE(AppendListElement(list, "12345678"));   // would make 21
  // An extension needs no separator, so it takes 9 characters to reach 21.
  EXPECT_FALSE(ExtendLastElement(list, "123456789"));  // would make 21
  // A substring match, because the two later refusals write their own lines to the same captured
  // output.
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("[PropertyList] ***** List full (12 of 20 bytes): property "
                                 "bxdyna_b of 11 bytes not added\n"));
  EXPECT_EQ(list.bytes, before);
  // Separator and 7 characters: 12 + 8 = 20, which still fits because the limit is inclusive.
  EXPECT_TRUE(AppendListElement(list, "1234567"));  // exactly 20 bytes
  EXPECT_EQ(list.bytes.size(), 20u);
  EXPECT_FALSE(ExtendLastElement(list, "x"));
}

TEST(PropertyList, DefaultCapacityHoldsTwoHundredThousandBytes) {
  PropertyList list;
  EXPECT_EQ(list.capacity, 200000u);
  EXPECT_TRUE(AddDynamicProperty(list, "v", std::string(199988, 'v')));  // 8 + 1 + 199988 + 1 + 1
  EXPECT_EQ(list.bytes.size(), 199999u);
  // Even an empty value needs 11 more bytes here, as it is stored as a marker byte; only one is
  // free.
  EXPECT_FALSE(AddDynamicProperty(list, "w", ""));
  EXPECT_TRUE(ExtendLastElement(list, "v"));
  EXPECT_EQ(list.bytes.size(), 200000u);
}

}  // namespace
