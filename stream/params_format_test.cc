// The params file built and read back behind any leading bytes, at its limits, and what a cut
// file lacks.
#include "stream/params_format.h"

#include <gtest/gtest.h>

#include <array>

#include "stream/format_test_support.h"

namespace {

struct ReadFile {
  int64_t count = -1;
  std::vector<Param> params;
  std::string_view missing;
};

// Finds the marker as OpenParams does, then reads the records behind it.
ReadFile ReadBack(std::span<const uint8_t> bytes) {
  MemoryFile file(bytes);
  const std::array<uint8_t, 64> marker = MakeParamsMarker();
  const long consumed = FindMarker(file.get(), marker, "Params");
  EXPECT_GE(consumed, 0);
  std::shared_ptr<RingBuffer> rb =
      ClosedBufferHolding(bytes.subspan(static_cast<std::size_t>(std::max(consumed, 0L))));
  ReadFile read;
  read.count = ReadParamsCount(*rb);
  for (int64_t i = 0; i < read.count; ++i) {
    std::optional<Param> param = ReadParam(*rb, &read.missing);
    if (!param) break;
    read.params.push_back(std::move(*param));
  }
  return read;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ParamsFormat, BuiltFileReadsBackBehindAnyLeadingBytes) {
  const std::array<uint8_t, 64> marker = MakeParamsMarker();
  const std::vector<std::vector<Param>> lists = {
      {},
      {{"update_url", "http://127.0.0.1/x/"}, {"empty", ""}, {"update_url", "again"}},
      {{std::string(1023, 'n'), std::string(199999, 'v')}},
  };
  const std::vector<std::vector<uint8_t>> leading = {
      {},
      Bytes("<?xml version=\"1.0\"?><plist/>"),
      // Ends in the marker's first two bytes: a plain append would hide the marker from the
      // search, which does not try the byte that broke a partial match again.
      std::vector<uint8_t>(marker.begin(), marker.begin() + 2),
  };
  for (const std::vector<Param>& params : lists) {
    for (const std::vector<uint8_t>& lead : leading) {
      std::string error;
      const std::optional<std::vector<uint8_t>> bytes = BuildParams(params, lead, &error);
      ASSERT_TRUE(bytes) << error;
      const ReadFile read = ReadBack(*bytes);
      EXPECT_EQ(read.count, static_cast<int64_t>(params.size())) << lead.size();
      EXPECT_EQ(read.params, params) << lead.size();
    }
  }
}

TEST(ParamsFormat, WhatNoReaderCouldGiveBackIsRefused) {
  const std::array<uint8_t, 64> marker = MakeParamsMarker();
  struct Case {
    std::vector<Param> params;
    std::vector<uint8_t> leading;
    std::string_view error;
  } cases[] = {
      {{}, std::vector<uint8_t>(marker.begin(), marker.end()), "already hold the params marker"},
      {{{std::string(1024, 'n'), "v"}}, {}, "params: a field of 1024 bytes"},
      {{{"n", std::string(200000, 'v')}}, {}, "params: a field of 200000 bytes"},
      {{{"n", std::string("a\0b", 3)}}, {}, "params: a field cannot hold a NUL"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(BuildParams(c.params, c.leading, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(ParamsFormat, ACutFileNamesTheFieldItEndsBefore) {
  const std::vector<Param> one = {{"name", "value"}};
  const std::vector<uint8_t> whole = BuildParams(one).value();
  const std::size_t recordsStart = whole.size() - std::string_view("1\0name\0value\0", 13).size();
  const struct {
    std::size_t kept;  // bytes of the records kept
    int64_t count;
    std::string_view missing;
  } cases[] = {{0, -1, ""}, {2, 1, "Param Name"}, {7, 1, "Param Value"}};
  for (const auto& c : cases) {
    const ReadFile read = ReadBack(std::span(whole).first(recordsStart + c.kept));
    EXPECT_EQ(read.count, c.count) << c.kept;
    EXPECT_TRUE(read.params.empty()) << c.kept;
    EXPECT_EQ(read.missing, c.missing) << c.kept;
  }
}

}  // namespace
