// The tail's static fields built and read back by both readers, at their limits, and the
// fields a cut tail is missing.
#include "stream/tail_format.h"

#include <gtest/gtest.h>

#include "stream/format_test_support.h"

namespace {

// Every field has a different, non-empty value, so two fields swapped between writer and reader
// show up in the comparison.
TailFields Sample() {
  TailFields f;
  f.appName = "Demo";
  f.appVersion = "3";
  f.jreVersion = "17";
  f.guVersion = "5";
  f.minSplashMs = "800";
  f.signaturePublicKey = "30820222";
  f.canOverrideSplash = "1";
  f.installType = "perm_user";
  f.silentParameter = "-q";
  f.requiredJavaVersion = "11";
  f.updateUrl = std::string(kDynamicUpdateURL);
  return f;
}

// Lists only what a tail of this kind stores. A launcher's read leaves requiredJavaVersion empty
// while the sample holds "11", so comparing all eleven fields would fail.
std::vector<std::string> Values(const TailFields& f, TailKind kind) {
  std::vector<std::string> values;
  for (const TailField& field : TailLayout()) {
    if (kind == TailKind::kWrapper || field.inLauncherTail) values.push_back(f.*field.value);
  }
  return values;
}

TailFields ReadBack(std::span<const uint8_t> bytes, TailKind kind) {
  TailFields read;
  if (kind == TailKind::kLauncher) {
    MemoryFile file(bytes);
    return ReadLauncherTailFields(file.get());
  }
  // The buffer is already closed, so a reader that asks for too much meets the end of the stream
  // instead of blocking the test.
  std::shared_ptr<RingBuffer> rb = ClosedBufferHolding(bytes);
  std::string_view missing;
  EXPECT_TRUE(ReadTailFields(*rb, read, &missing)) << missing;
  return read;
}

TEST(TailFormat, BuiltFieldsReadBackByEitherReader) {
  // Each length is one below its field's maximum, which counts the NUL: 1023 of 1024, 8191 of
  // 8192, 4999 of 5000. They are tried for the wrapper only, as a launcher's tail refuses them.
  TailFields longest = Sample();
  longest.appName = std::string(1023, 'a');
  longest.signaturePublicKey = std::string(8191, 'b');
  longest.updateUrl = std::string(4999, 'u');
  TailFields empty;
  struct Case {
    const char* what;
    TailFields fields;
    TailKind kind;
  } cases[] = {
      {"sample", Sample(), TailKind::kWrapper},
      {"sample, launcher", Sample(), TailKind::kLauncher},
      {"every field empty", empty, TailKind::kWrapper},
      {"every field empty, launcher", empty, TailKind::kLauncher},
      {"longest texts", longest, TailKind::kWrapper},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<std::vector<uint8_t>> bytes = BuildTailFields(c.fields, c.kind, &error);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(bytes) << c.what << ": " << error;
    EXPECT_EQ(Values(ReadBack(*bytes, c.kind), c.kind), Values(c.fields, c.kind)) << c.what;
  }
  // The launcher's tail has no "Required Java Version": the wrapper's is one field longer.
  EXPECT_EQ(BuildTailFields(Sample(), TailKind::kWrapper)->size(),
            BuildTailFields(Sample(), TailKind::kLauncher)->size() + 3);  // "11" and its NUL
}

// Each case spoils a single field of an otherwise good sample, so a refusal can only come from
// that field. The explicit length 9 keeps the NUL inside "perm\0user"; stored as it is, it would
// read back as two fields and shift all later ones.
TEST(TailFormat, TextsNoReaderCouldGiveBackAreRefusedByName) {
  struct Case {
    std::string TailFields::*field;
    std::string value;
    TailKind kind;
  } cases[] = {
      {&TailFields::appName, std::string(1024, 'a'), TailKind::kWrapper},
      // The plain-file reader stops one byte earlier.
      {&TailFields::appName, std::string(1023, 'a'), TailKind::kLauncher},
      {&TailFields::signaturePublicKey, std::string(8192, 'b'), TailKind::kWrapper},
      {&TailFields::updateUrl, std::string(5000, 'u'), TailKind::kWrapper},
      {&TailFields::updateUrl, std::string(4999, 'u'), TailKind::kLauncher},
      {&TailFields::installType, std::string("perm\0user", 9), TailKind::kWrapper},
  };
  for (const Case& c : cases) {
    TailFields fields = Sample();
    fields.*c.field = c.value;
    std::string error;
    EXPECT_FALSE(BuildTailFields(fields, c.kind, &error)) << c.value.size();
    // rfind from position 0 matches only at the start, so this checks the prefix and not which
    // field is named.
    EXPECT_EQ(error.rfind("tail: ", 0), 0u) << error;
  }
}

TEST(TailFormat, ACutTailNamesTheFirstRequiredFieldItLacks) {
  const std::vector<uint8_t> whole = BuildTailFields(Sample(), TailKind::kWrapper).value();
  // Cut after n fields: the two that may be missing (key, required version) are read on past,
  // so the field after each is the one named.
  const struct {
    int fieldsKept;
    std::string_view missing;
  } cases[] = {{0, "App Name"},         {4, "Min Splash MS"}, {5, "Can Override Splash"},
               {8, "Silent Parameter"}, {9, "Update URL"},    {10, "Update URL"}};
  for (const auto& c : cases) {
    std::size_t end = 0;
    // Steps over one NUL-terminated text per kept field. Keeping 5 passes "Demo", "3", "17", "5"
    // and "800" with their NULs, 5+2+3+2+4, so end is 16. The key is then read as missing and left
    // empty, and "Can Override Splash" is the one reported. Keeping 0 leaves an empty, closed
    // buffer. The inner loop stays in bounds because at most ten of the eleven fields are kept.
    for (int kept = 0; kept < c.fieldsKept; ++kept) {
      while (whole[end] != 0) ++end;
      ++end;
    }
    std::shared_ptr<RingBuffer> rb = ClosedBufferHolding(std::span(whole).first(end));
    TailFields read;
    std::string_view missing;
    EXPECT_FALSE(ReadTailFields(*rb, read, &missing)) << c.fieldsKept;
    EXPECT_EQ(missing, c.missing) << c.fieldsKept;
  }
}

}  // namespace
