// Archive entry fields built and read back: every type as the reader takes it, the signature
// block, the end marker, a cut stream and what the writer refuses.
#include "archive/archive_format.h"

#include <gtest/gtest.h>

#include "stream/format_test_support.h"

namespace {

TEST(ArchiveFormat, EntryFieldsReadBackAsTheirKind) {
  const struct {
    std::string_view typeText;
    std::string path;
    int64_t length;
    EntryKind kind;
  } cases[] = {
      {kFileType, "lib/a.jar", 12, EntryKind::kFile},
      {kFolderType, "lib", 0, EntryKind::kFolder},
      {kPack200Type, "lib/b.jar", 7, EntryKind::kPack200},
      {kExecutableFileType, "bin/java", 1LL << 33, EntryKind::kExecutableFile},
      // Any other number is a plain file; the number is read with atol's rules.
      {"9", "x", 1, EntryKind::kFile},
      {"-1", "x", 1, EntryKind::kFile},
      {"abc", "x", 1, EntryKind::kFile},
      {"1x", "folder", 0, EntryKind::kFolder},
      {" 2", "p", 3, EntryKind::kPack200},
      {"0", "bxArcSpBlock_Other", 0, EntryKind::kFile},
      {"0", std::string(1023, 'p'), 5, EntryKind::kFile},
  };
  for (const auto& c : cases) {
    Records out;
    AppendEntryFields(out, c.typeText, c.path, c.length);
    ASSERT_TRUE(out.ok()) << out.error;
    std::shared_ptr<RingBuffer> rb = ClosedBufferHolding(out.bytes);
    FieldList fields;
    EntryHead head;
    ASSERT_EQ(ReadEntryHead(*rb, head, &fields), EntryHeadRead::kRead) << c.typeText;
    EXPECT_EQ(head.typeText, c.typeText);
    EXPECT_EQ(KindOfEntryType(head.type), c.kind) << c.typeText;
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(fields.items, (std::vector<std::string>{std::string(c.typeText), c.path}));
    // A folder has no length; every other kind has one, and nothing follows it.
    if (c.kind != EntryKind::kFolder) {
      EXPECT_EQ(ReadLongField(*rb), c.length) << c.typeText;
    }
    EXPECT_EQ(ReadLongField(*rb), -1) << c.typeText;
  }
}

TEST(ArchiveFormat, TheSignatureBlockReadsBackWithoutHashingItsTail) {
  const std::string hex(4095, 'a');
  Records out;
  AppendSignatureBlock(out, hex, 512);
  ASSERT_TRUE(out.ok()) << out.error;
  std::shared_ptr<RingBuffer> rb = ClosedBufferHolding(out.bytes);
  FieldList fields;
  EntryHead head;
  ASSERT_EQ(ReadEntryHead(*rb, head, &fields), EntryHeadRead::kRead);
  EXPECT_EQ(head.path, kSignatureBlockName);
  EXPECT_EQ(KindOfEntryType(head.type), EntryKind::kFile);
  EXPECT_EQ(ReadLongField(*rb), 512);  // "Archive File Length": not 0, so not an empty file
  const SignatureBlockTail tail = ReadSignatureBlockTail(*rb);
  EXPECT_EQ(tail.signatureLength, 512);
  EXPECT_EQ(tail.signatureHex, hex);
  EXPECT_EQ(fields.items.size(), 2u);

  Records tooLong;
  AppendSignatureBlock(tooLong, std::string(4096, 'a'), 512);
  EXPECT_FALSE(tooLong.ok());
}

TEST(ArchiveFormat, TheEndMarkerIsNotTheStreamsEnd) {
  const struct {
    std::vector<uint8_t> bytes;
    EntryHeadRead read;
  } cases[] = {
      {{}, EntryHeadRead::kStreamEnd},
      {{0}, EntryHeadRead::kEndMarker},
      {{'0', 0}, EntryHeadRead::kStreamEnd},            // type without a path
      {{'0', 0, 'a', 'b'}, EntryHeadRead::kStreamEnd},  // path without its NUL
      {{'0', 0, 'a', 0}, EntryHeadRead::kRead},
  };
  for (const auto& c : cases) {
    std::shared_ptr<RingBuffer> rb = ClosedBufferHolding(c.bytes);
    EntryHead head;
    EXPECT_EQ(ReadEntryHead(*rb, head, nullptr), c.read) << c.bytes.size();
  }
}

TEST(ArchiveFormat, FieldsNoReaderCouldGiveBackAreRefused) {
  const struct {
    std::string typeText;
    std::string path;
  } cases[] = {
      {"0", std::string(1024, 'p')},
      {"0", std::string("a\0b", 3)},
      {std::string(40, '1'), "x"},
  };
  for (const auto& c : cases) {
    Records out;
    AppendEntryFields(out, c.typeText, c.path, 1);
    EXPECT_FALSE(out.ok()) << c.path.size();
  }
}

}  // namespace
