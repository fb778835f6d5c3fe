// bundlekit against the system's own readers: what the writers produce is read back with the
// record readers of stream/, the signature checked with archive/signature.h, the compression
// decoded with liblzma.
#include "tools/bundle_writer.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "archive/signature.h"
#include "stream/records.h"
#include "stream/ring_buffer.h"
#include "support/test_util.h"
#include "support/text.h"

namespace bundlekit {
namespace {

namespace fs = std::filesystem;

// The range constructor keeps embedded NULs, which matters because the streams here use NUL to end
// their fields; going through a C string would cut the text at the first one.
std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The buffer is 16 bytes larger than the input, so the whole input fits before anyone reads, and
// even an empty input gets a usable buffer. It is closed before it is returned: a test that reads
// past the last byte then gets the end of the data (std::nullopt from ReadStringField) instead of
// waiting for more.
std::shared_ptr<RingBuffer> BufferOf(std::span<const uint8_t> bytes) {
  auto rb = RBCreate(1, static_cast<int>(bytes.size()) + 16);
  EXPECT_EQ(RBWrite(*rb, bytes), static_cast<int>(bytes.size()));
  RBClose(*rb);
  return rb;
}

// Lets the plain-file readers work on bytes in memory. The stream reads straight out of copy, so
// the object has to stay alive and copy unchanged for as long as file is in use.
struct MemoryFile {
  explicit MemoryFile(const Bytes& bytes) : copy(bytes) {
    file = fmemopen(copy.data(), copy.size(), "rb");
  }
  ~MemoryFile() {
    // A test that hands file to a reader thread sets the pointer to null, and this check then
    // keeps the stream from being closed twice.
    if (file != nullptr) std::fclose(file);
  }
  Bytes copy;
  std::FILE* file = nullptr;
};

// One key for the whole binary: key generation is the slow part.
const KeyPair& TestKey() {
  // A function-local static is initialised once, on the first call, and tests share the pair by
  // reference. If generation fails, the expectation records the error and an empty pair is
  // returned, so the tests that need a key fail on their own checks instead of reading an empty
  // optional.
  static const KeyPair pair = [] {
    std::string error;
    std::optional<KeyPair> made = GenerateKeyPair(2048, &error);
    EXPECT_TRUE(made) << error;
    return made.value_or(KeyPair{});
  }();
  return pair;
}

// The auto decoder recognises both the .xz and the legacy .lzma header, so one helper serves both
// containers; UINT64_MAX lifts the memory limit. Output is collected through a 1 MiB window:
// 1,500,000 decoded bytes arrive as 1,048,576 in the first round and 451,424 in the second.
Bytes Decompress(std::span<const uint8_t> compressed) {
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_auto_decoder(&stream, UINT64_MAX, 0), LZMA_OK);
  Bytes out(1 << 20);
  Bytes result;
  stream.next_in = compressed.data();
  stream.avail_in = compressed.size();
  lzma_ret status;
  do {
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // The whole input is handed over at once, hence LZMA_FINISH from the first call. Truncated
    // input cannot loop forever: liblzma answers repeated calls without progress with
    // LZMA_BUF_ERROR, which ends the loop and fails the LZMA_STREAM_END check below.
    status = lzma_code(&stream, LZMA_FINISH);
    result.insert(result.end(), out.begin(),
                  out.end() - static_cast<std::ptrdiff_t>(stream.avail_out));
  } while (status == LZMA_OK);
  EXPECT_EQ(status, LZMA_STREAM_END);
  lzma_end(&stream);
  return result;
}

// The signature block at the end of a signed stream: where it starts and the signature bytes.
struct SignatureBlockView {
  std::size_t start = 0;
  Bytes signature;
};
// Searches for the block's opening fields, type "0" and the block name with their NULs, and then
// parses what follows: entry length, signature length and the signature in hex. Returns
// std::nullopt when the opening is absent or the lengths don't fit together.
std::optional<SignatureBlockView> FindSignatureBlock(const Bytes& stream) {
  std::string text = Text(stream);
  std::string head = std::string("0") + '\0' + std::string(kSignatureBlockName) + '\0';
  // The last match counts, because the block closes the stream and the same bytes could occur
  // earlier inside some file's content.
  std::size_t start = text.rfind(head);
  if (start == std::string::npos) return std::nullopt;
  auto rb = BufferOf(std::span(stream).subspan(start + head.size()));
  int64_t length = ReadLongField(*rb);
  int64_t signatureLength = ReadLongField(*rb);
  std::optional<std::string> hex = ReadStringField(*rb, 4096);
  // The signature length counts raw bytes while the field holds hex, two digits per byte: a
  // 2048-bit key gives a length of 256 and 512 digits. The entry length is merely required to be
  // positive.
  if (!hex || length <= 0 || signatureLength * 2 != static_cast<int64_t>(hex->size())) {
    return std::nullopt;
  }
  EXPECT_EQ(ReadStringField(*rb), std::nullopt) << "nothing may follow the signature block";
  return SignatureBlockView{start, FromHex(*hex).value_or(Bytes{})};
}

// Recomputes the digest over the bytes in front of the block and verifies the stored signature
// against it. A missing block, a failed hash, an unloadable key and a wrong signature all give
// false, so a test expecting false should make sure which of them it provokes.
bool SignatureHolds(const Bytes& stream, const Bytes& publicKeyDer) {
  std::optional<SignatureBlockView> block = FindSignatureBlock(stream);
  if (!block) return false;
  std::optional<std::array<uint8_t, 64>> digest =
      MixedHashOf(std::span(stream).first(block->start));
  PublicKey key = LoadPublicKey(publicKeyDer);
  return digest && key && VerifySignature(block->signature, *digest, *key);
}

// ---- Record fields ---------------------------------------------------------------------------

TEST(RecordWriters, ReadBackByTheRingBufferReaders) {
  Records out;
  AppendStringField(out, "App");
  AppendStringField(out, "");
  AppendLongField(out, -42);
  AppendLongField(out, INT64_MAX);
  AppendFlagField(out, true);
  AppendFlagField(out, false);
  AppendStringField(out, std::string(1023, 'x'));  // the largest text a 1024-byte field holds
  ASSERT_TRUE(out.ok()) << out.error;
  auto rb = BufferOf(out.bytes);
  EXPECT_EQ(ReadStringField(*rb), "App");
  EXPECT_EQ(ReadStringField(*rb), "");
  EXPECT_EQ(ReadLongField(*rb), -42);
  EXPECT_EQ(ReadLongField(*rb), INT64_MAX);
  EXPECT_TRUE(ReadFlagField(*rb));
  EXPECT_FALSE(ReadFlagField(*rb));
  EXPECT_EQ(ReadStringField(*rb), std::string(1023, 'x'));
  // The end of the data is std::nullopt, which is distinct from the empty field read back as ""
  // above.
  EXPECT_EQ(ReadStringField(*rb), std::nullopt);
}

TEST(RecordWriters, RefuseWhatNoReaderCouldGiveBack) {
  struct Case {
    std::string text;
    std::size_t maximum;
  } cases[] = {
      {std::string(1024, 'x'), 1024},           // one past the maximum with its NUL
      {std::string("a\0b", 3), 1024},           // a NUL would split the field
      {std::string(40, '1'), kNumberFieldMax},  // a number field holds 39 digits
  };
  for (const Case& c : cases) {
    // A refused field leaves the Records in a failed state that also blocks later appends, so each
    // case starts with a fresh one.
    Records out;
    AppendStringField(out, "before");
    AppendStringField(out, c.text, c.maximum);
    AppendStringField(out, "after");
    EXPECT_FALSE(out.ok()) << c.text.size();
    // Nothing of the refused field, nor of any later one, is written.
    EXPECT_EQ(Text(out.bytes), std::string("before") + '\0');
  }
}

TEST(TextEncodings, HexAndBase64) {
  const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte becomes two lower-case digits with leading zeros kept, so 0x00 and 0x0f give "000f".
  // Decoding is more lenient: the next check has surrounding white space and upper-case digits
  // accepted, while an odd digit count ("abc") and a non-hex letter ("zz") are refused.
  EXPECT_EQ(ToHex(bytes), "000fa0ff");
  EXPECT_EQ(FromHex(" 000FA0ff\n"), bytes);
  EXPECT_EQ(FromHex("abc"), std::nullopt);
  EXPECT_EQ(FromHex("zz"), std::nullopt);
  // Four bytes are one full group of three, "YWJj", and one byte left over, "ZA", which "==" pads
  // to four characters.
  EXPECT_EQ(Base64Encode(AsBytes("abcd")), "YWJjZA==");
  EXPECT_EQ(Base64Encode({}), "");
}

// ---- Archive streams -------------------------------------------------------------------------

TEST(ArchiveStream, EntriesAreStoredAsTheReaderExpects) {
  const ArchiveEntry entries[] = {FolderEntry("a"), FileEntry("a/b.txt", "abc"),
                                  FileEntry("zero", ""), Pack200Entry("lib/x.jar", Bytes{1, 2}),
                                  ArchiveEntry{"7", "odd", Bytes{9}, {}}};
  std::optional<Bytes> stream = BuildArchive(entries);
  ASSERT_TRUE(stream);
  using namespace std::string_literals;
  // An entry is its type and path, each ended by a NUL; a folder stops there, the others add a
  // decimal length with its NUL and then the raw content with nothing behind it. Even the unknown
  // type "7" is stored that way. The literals are split after "\0" on purpose: written together,
  // "\0" followed by "3" would be read as the single octal escape "\03".
  EXPECT_EQ(Text(*stream),
            "1\0a\0"s
            "0\0a/b.txt\0"
            "3\0"
            "abc"s
            "0\0zero\0"
            "0\0"s
            "2\0lib/x.jar\0"
            "2\0"
            "\x01\x02"s
            "7\0odd\0"
            "1\0"
            "\x09"s);
}

TEST(ArchiveStream, SignatureCoversEveryByteBeforeItsBlock) {
  const KeyPair& key = TestKey();
  Bytes nested = BuildCompressedArchive(std::vector{FileEntry("inner", "x")}, key.privateKeyDer)
                     .value_or(Bytes{});
  const std::vector<ArchiveEntry> entries = {FolderEntry("d"), FileEntry("d/f", "content"),
                                             FileEntry("empty", ""),
                                             NestedArchiveEntry("d/n.p2.l2", nested)};
  std::string error;
  std::optional<Bytes> stream = BuildArchive(entries, key.privateKeyDer, &error);
  ASSERT_TRUE(stream) << error;
  EXPECT_TRUE(SignatureHolds(*stream, key.publicKeyDer));

  std::size_t blockStart = FindSignatureBlock(*stream)->start;
  // Signing appends and changes nothing in front: the bytes before the block equal the unsigned
  // archive of the same entries.
  EXPECT_EQ(Text(std::span(*stream).first(blockStart)), Text(*BuildArchive(entries)));
  // Any changed byte before the block breaks the signature: a field, a NUL, content, the
  // nested archive's stored bytes.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{9}, blockStart - 1}) {
    // The stream begins with "1\0d\0" and then "0\0d/f\0", so offset 0 is the folder's type, 1 the
    // NUL behind it, 9 the NUL that ends the path "d/f", and blockStart - 1 the last stored byte
    // of the nested archive. The block itself stays intact and is still found, so the false result
    // comes from the digest and not from a missing block.
    Bytes tampered = *stream;
    tampered[at] ^= 0x01;
    EXPECT_FALSE(SignatureHolds(tampered, key.publicKeyDer)) << "byte " << at;
  }
  // Another key does not verify it.
  std::optional<KeyPair> other = GenerateKeyPair(1040);
  ASSERT_TRUE(other);
  EXPECT_FALSE(SignatureHolds(*stream, other->publicKeyDer));
}

TEST(ArchiveStream, SignedEmptyArchiveAndSignedHandMadeBytes) {
  const KeyPair& key = TestKey();
  std::optional<Bytes> empty = BuildArchive({}, key.privateKeyDer);
  ASSERT_TRUE(empty);
  // Without entries the block is the first thing in the stream, and the signature covers the
  // digest of zero bytes.
  EXPECT_EQ(FindSignatureBlock(*empty)->start, 0u);
  EXPECT_TRUE(SignatureHolds(*empty, key.publicKeyDer));

  using namespace std::string_literals;
  // The folder's type is "1" while a signature block opens with type "0", so FindSignatureBlock
  // does not mistake this entry for the block. AppendSignatureBlock then signs the bytes as they
  // stand, however they were put together.
  std::string odd = "1\0"s + std::string(kSignatureBlockName) + "\0"s;  // a folder of that name
  Bytes stream(odd.begin(), odd.end());
  ASSERT_TRUE(AppendSignatureBlock(stream, key.privateKeyDer));
  EXPECT_TRUE(SignatureHolds(stream, key.publicKeyDer));
}

TEST(ArchiveStream, RefusesAnUnusableKeyBeforeWritingAnything) {
  std::size_t written = 0;
  // The sink returns true to let writing go on and merely counts. A count of zero after the
  // refusal shows that the key was examined before the first byte was handed out.
  ByteSink count = [&](std::span<const uint8_t> bytes) {
    written += bytes.size();
    return true;
  };
  std::string error;
  const Bytes notAKey = {1, 2, 3};
  EXPECT_FALSE(WriteArchiveStream(std::vector{FileEntry("f", "x")}, notAKey, count, &error));
  EXPECT_EQ(written, 0u);
  EXPECT_NE(error.find("not an RSA private key"), std::string::npos) << error;
  // The public half is no signing key either.
  EXPECT_FALSE(BuildArchive({}, TestKey().publicKeyDer, &error));
}

TEST(ArchiveStream, StopsWhenTheSinkFails) {
  // An empty key means an unsigned stream, so the failing sink is the one thing here that can stop
  // the write, and it has to be reported with a message.
  ByteSink broken = [](std::span<const uint8_t>) { return false; };
  std::string error;
  EXPECT_FALSE(WriteArchiveStream(std::vector{FileEntry("f", "x")}, {}, broken, &error));
  EXPECT_FALSE(error.empty());
}

// ---- Compression -------------------------------------------------------------------------------

TEST(Compression, BothContainersDecodeToTheStream) {
  TempDir dir{"/tmp", "bundlekit"};
  const std::vector<ArchiveEntry> entries = {FolderEntry("a"),
                                             FileEntry("a/big", Bytes(300000, 0x5a))};
  Bytes stream = BuildArchive(entries).value();
  for (Compression method : {Compression::kXz, Compression::kLzma}) {
    std::optional<Bytes> compressed = BuildCompressedArchive(entries, {}, method, 1);
    ASSERT_TRUE(compressed);
    // The stream is 300,019 bytes: 4 for the folder, 15 for the file's type, path and length
    // fields, and 300,000 equal content bytes. The compressed form must therefore stay below
    // 30,001 bytes, which a run of one value easily does.
    EXPECT_LT(compressed->size(), stream.size() / 10);
    EXPECT_EQ(Decompress(*compressed), stream);
    // The streamed file is the same bytes as the one made in memory.
    std::string path = dir / "a.p2.l2";
    ASSERT_TRUE(WriteCompressedArchive(entries, {}, method, 1, path));
    EXPECT_EQ(ReadWholeFile(path), compressed);
  }
  EXPECT_EQ(Compress(AsBytes("same"), Compression::kNone),
            Bytes(AsBytes("same").begin(), AsBytes("same").end()));
  // The xz presets run from 0 to 9, so 10 has to be refused. Empty input, by contrast, is valid:
  // it gives a complete container that decodes to zero bytes, as Decompress insists on
  // LZMA_STREAM_END.
  EXPECT_FALSE(Compress(AsBytes("x"), Compression::kXz, 10));
  EXPECT_EQ(Decompress(*Compress({}, Compression::kXz)), Bytes{});
}

// The blocks of an .xz file as the xz tool lists them: uncompressed size and whether the block
// header records both sizes (what lets a decoder hand blocks to threads).
struct XzBlock {
  uint64_t uncompressed = 0;
  bool sizesRecorded = false;
};
std::vector<XzBlock> ListXzBlocks(const std::string& path) {
  // execlp returns only when the program could not be started, and the child then ends with 127.
  // Its output holds no block lines in that case, so the returned list is empty and the callers'
  // check of the block count fails.
  ChildResult listed = RunInChild([&] {
    execlp("xz", "xz", "--robot", "-lvv", path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  std::vector<XzBlock> blocks;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    // block, stream, number in stream, number in file, compressed offset, uncompressed offset,
    // compressed size, uncompressed size, ratio, check, check value, header size, size flags, ...
    if (fields.size() > 12 && fields[0] == "block") {
      // Columns count from zero: 7 is the uncompressed size and 12 the size flags, where "cu"
      // means the header records both the compressed and the uncompressed size. The test for more
      // than 12 fields guards both accesses.
      blocks.push_back({std::stoull(fields[7]), fields[12] == "cu"});
    }
  }
  return blocks;
}

TEST(Compression, XzIsMultiBlockAndTheSameForEveryThreadCount) {
  TempDir dir{"/tmp", "bundlekit"};
  // Two whole blocks and a short third one.
  Bytes data(2 * std::size_t{kXzBlockBytes} + 5000);
  // The value changes every 64 bytes and climbs by 7 modulo 256: bytes 0 to 63 are 0, 64 to 127
  // are 7, and run 37 is 259 - 256 = 3. The pattern repeats after 256 runs, or 16,384 bytes, so it
  // compresses well without being constant.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i >> 6) * 7);
  std::optional<Bytes> first;
  for (uint32_t threads : {1u, 3u}) {
    // The thread count is a process-wide setting, so it is put back to 0 after the loop; otherwise
    // later tests would run with the last count tried here.
    SetCompressionThreads(threads);
    std::optional<Bytes> compressed = Compress(data, Compression::kXz, 0);
    ASSERT_TRUE(compressed);
    if (!first) first = compressed;
    EXPECT_TRUE(*compressed == *first) << threads << " threads";
  }
  SetCompressionThreads(0);
  EXPECT_TRUE(Decompress(*first) == data);
  WriteFile(dir / "data.xz", std::string(first->begin(), first->end()));
  std::vector<XzBlock> blocks = ListXzBlocks(dir / "data.xz");
  ASSERT_EQ(blocks.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Input is cut at fixed offsets, so the first two blocks are full and the third holds the
    // remaining 5000 bytes.
    EXPECT_EQ(blocks[i].uncompressed, i < 2 ? kXzBlockBytes : 5000u) << i;
    EXPECT_TRUE(blocks[i].sizesRecorded) << i;
  }
}

// Archives made mostly of large files get short blocks, trees of small files long ones; files on
// disk count by their size; a process-wide size replaces the choice.
TEST(Compression, BlockSizeFollowsTheShareOfLargeFiles) {
  TempDir dir{"/tmp", "bundlekit"};
  const Bytes large(kXzLargeFileBlockBytes, 'L');
  // A small file is one eighth of a large one, which makes the shares easy to read: one large and
  // one small file give 8 of 9 parts, about 89 percent, and get short blocks; a second small file
  // lowers that to 8 of 10, 80 percent, and brings back the long ones. The cutoff lies between the
  // two. A file of exactly kXzLargeFileBlockBytes already counts as large.
  const Bytes small(kXzLargeFileBlockBytes / 8, 's');
  WriteFile(dir / "large-on-disk", std::string(large.begin(), large.end()));
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    uint32_t blockBytes;
  };
  const Case cases[] = {
      {"nothing", {}, kXzBlockBytes},
      {"only small files", {FileEntry("a", small), FileEntry("b", small)}, kXzBlockBytes},
      {"large file, 8 of 9 parts",
       {FileEntry("big", large), FileEntry("s", small)},
       kXzLargeFileBlockBytes},
      {"large file from disk, 8 of 9 parts",
       {FileEntryFromDisk("big", dir / "large-on-disk"), FileEntry("s", small)},
       kXzLargeFileBlockBytes},
      {"large file, 8 of 10 parts",
       {FileEntry("big", large), FileEntry("s", small), FileEntry("t", small)},
       kXzBlockBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(XzBlockBytesFor(c.entries), c.blockBytes) << c.name;
  SetXzBlockBytes(8u << 20);
  // cases[2] would otherwise get kXzLargeFileBlockBytes, so this result shows the override at
  // work. Setting 0 afterwards returns to the choice by content, which the archive built below
  // depends on.
  EXPECT_EQ(XzBlockBytesFor(cases[2].entries), 8u << 20);
  SetXzBlockBytes(0);

  // The archive's blocks are the chosen size.
  std::vector<ArchiveEntry> entries = {FileEntry("big", Bytes(3 * large.size(), 'x'))};
  std::optional<Bytes> archive = BuildCompressedArchive(entries, {}, Compression::kXz, 0);
  ASSERT_TRUE(archive);
  WriteFile(dir / "large.xz", std::string(archive->begin(), archive->end()));
  std::vector<XzBlock> blocks = ListXzBlocks(dir / "large.xz");
  ASSERT_EQ(blocks.size(), 4u);  // three files' worth and the fields around them
  // The loop leaves out the last block. The content alone fills three blocks exactly, and the
  // type, path and length fields push a few bytes into a short fourth one.
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].uncompressed, kXzLargeFileBlockBytes) << i;
  }
}

TEST(Compression, NestedArchivesMustHoldACompressedStream) {
  Bytes xz = *Compress(AsBytes("stream"), Compression::kXz);
  Bytes lzma = *Compress(AsBytes("stream"), Compression::kLzma);
  // Both containers pass as nested archives, so an archive may embed ones made in either format.
  EXPECT_TRUE(CheckNestedArchives(
      std::vector{NestedArchiveEntry("a.p2.l2", xz), NestedArchiveEntry("b.p2.l2", lzma)}));
  // Only what the reader takes for a nested archive is checked.
  EXPECT_TRUE(CheckNestedArchives(std::vector{FileEntry("plain.txt", "text"),
                                              Pack200Entry("x.p2.l2", Bytes{1}),
                                              FolderEntry("dir.p2.l2")}));
  std::string error;
  // The type for plain files together with the p2.l2 suffix is what triggers the check, and the
  // error names the offending entry. An empty file with that suffix fails too, since zero bytes
  // are no compressed stream.
  EXPECT_FALSE(
      CheckNestedArchives(std::vector{FileEntry("fake.p2.l2", "not lzma at all")}, &error));
  EXPECT_NE(error.find("fake.p2.l2"), std::string::npos) << error;
  EXPECT_FALSE(CheckNestedArchives(std::vector{FileEntry("empty.p2.l2", "")}));
}

TEST(Compression, FailedWriteLeavesNoFile) {
  TempDir dir{"/tmp", "bundlekit"};
  WriteFile(dir / "file", "x");
  std::string error;
  // The parent of the output path is a regular file, so the output cannot be created there.
  EXPECT_FALSE(WriteCompressedArchive(std::vector{FileEntry("f", "x")}, {}, Compression::kXz, 6,
                                      dir / "file/under.p2.l2", &error));
  EXPECT_FALSE(error.empty());
  // An entry whose source vanished stops the archive, and nothing is left behind.
  EXPECT_FALSE(WriteCompressedArchive(std::vector{FileEntryFromDisk("f", dir / "missing")}, {},
                                      Compression::kXz, 6, dir / "out.p2.l2", &error));
  // The one remaining item is "file" from the start of the test: neither the unfinished archive
  // nor any temporary file may stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- Folder listing ----------------------------------------------------------------------------

TEST(FolderEntries, SortedParentsFirstAndStreamedFromDisk) {
  TempDir dir{"/tmp", "bundlekit"};
  fs::create_directories(dir / "src/b/c");
  fs::create_directories(dir / "src/a");
  WriteFile(dir / "src/b/c/file", "deep");
  WriteFile(dir / "src/B", "upper case sorts first");
  WriteFile(dir / "src/a/empty", "");
  // Listing and building take this file although its content is no compressed stream;
  // CheckNestedArchives is the separate step that would refuse it.
  WriteFile(dir / "src/inner.p2.l2", "stored as it is");
  fs::create_symlink(dir / "src/B", dir / "src/link");
  std::optional<std::vector<ArchiveEntry>> entries = ListFolderEntries(dir / "src");
  ASSERT_TRUE(entries);
  std::vector<std::string> listed;
  for (const ArchiveEntry& e : *entries) listed.push_back(e.type + " " + e.path);
  // Names sort by byte value, so "B" (0x42) comes before "a" (0x61), and a folder's contents
  // follow it directly, before its next sibling. The symlink to a file is listed as an ordinary
  // file, and its stored content, checked below, is that of the target.
  EXPECT_EQ(listed, (std::vector<std::string>{"0 B", "1 a", "0 a/empty", "1 b", "1 b/c",
                                              "0 b/c/file", "0 inner.p2.l2", "0 link"}));
  using namespace std::string_literals;
  std::optional<Bytes> stream = BuildArchive(*entries);
  ASSERT_TRUE(stream);
  EXPECT_NE(Text(*stream).find("0\0b/c/file\0"
                               "4\0"
                               "deep"s),
            std::string::npos);
  EXPECT_NE(Text(*stream).find("0\0link\0"
                               "22\0"
                               "upper case sorts first"s),
            std::string::npos);
}

TEST(FolderEntries, RefusesWhatCannotBeStored) {
  TempDir dir{"/tmp", "bundlekit"};
  fs::create_directories(dir / "loop/sub");
  // Following this link leads back to the folder that contains it, so a walk that simply followed
  // links would not end.
  fs::create_symlink(dir / "loop", dir / "loop/sub/back");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere", dir / "dangling/link");
  fs::create_directories(dir / "block");
  // At the top level this file would be stored under the same type and path that open a signature
  // block, and a reader could not tell the two apart.
  WriteFile(dir / std::string("block/") + std::string(kSignatureBlockName), "would end it");
  WriteFile(dir / "plain", "x");
  for (std::string folder : {"loop", "dangling", "block", "missing", "plain"}) {
    std::string error;
    EXPECT_FALSE(ListFolderEntries(dir / folder, &error)) << folder;
    EXPECT_FALSE(error.empty()) << folder;
  }
  // Below the top level the name is an ordinary file.
  fs::create_directories(dir / "ok/sub");
  WriteFile(dir / std::string("ok/sub/") + std::string(kSignatureBlockName), "fine");
  EXPECT_TRUE(ListFolderEntries(dir / "ok"));
}

// ---- Tail and params ---------------------------------------------------------------------------

TailFields SampleTail() {
  // jreVersion is left empty so that the tests also show an empty field keeping its place; were it
  // dropped, the fields behind it would move up by one.
  TailFields f;
  f.appName = "Demo";
  f.appVersion = "3";
  f.jreVersion = "";
  f.guVersion = "7";
  f.minSplashMs = "1500";
  f.signaturePublicKey = ToHex(TestKey().publicKeyDer);
  f.canOverrideSplash = "1";
  f.installType = "perm_user";
  f.silentParameter = "-q";
  f.requiredJavaVersion = "17";
  f.updateUrl = "D";
  return f;
}

// A field that cannot be read becomes "<end>" rather than stopping the loop, so the result has
// exactly count items and a tail that is too short shows up as a readable difference in the
// comparison.
std::vector<std::string> FieldsOf(RingBuffer& rb, int count) {
  std::vector<std::string> fields;
  fields.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) fields.push_back(ReadStringField(rb, 8192).value_or("<end>"));
  return fields;
}

TEST(Tail, BehindTheMarkerOfAnExecutableCopy) {
  ASSERT_EQ(ToHex(MakeTailMarker()), kTailMarkerHex);
  TempDir dir{"/tmp", "bundlekit"};
  // Executables that end in a partial match of the marker: a naive append would hide the marker
  // from the reader's search, which does not re-test the byte that broke a partial match. The
  // marker's own NUL bytes (at 47 and 115) must not be taken for a byte that breaks it.
  const std::string markerText = Text(FromHex(kTailMarkerHex).value());
  for (std::size_t partial : {std::size_t{1}, std::size_t{47}, std::size_t{115}}) {
    // The file ends with the marker's first 1, 47 or 115 bytes, so the real marker directly
    // follows its own beginning.
    WriteFile(dir / "exe",
              "\x7f"
              "ELF program bytes" +
                  markerText.substr(0, partial));
    const std::vector<ArchiveEntry> entries = {FileEntry("lzma64", "tool")};
    std::string error;
    ASSERT_TRUE(WriteTail(SampleTail(), entries, false, dir / "exe", dir / "out", &error)) << error;
    EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    std::FILE* file = std::fopen((dir / "out").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::array<uint8_t, 128> marker = MakeTailMarker();
    // FindMarker leaves the file positioned just behind the marker, which is why the reader
    // started next delivers the first tail field straight away. From then on the file belongs to
    // the reader, so the test does not close it.
    ASSERT_GT(FindMarker(file, marker, "Tail"), 0) << "partial match of " << partial;
    auto rb = StartFileReader(file);
    TailFields f = SampleTail();
    EXPECT_EQ(
        FieldsOf(*rb, 11),
        (std::vector<std::string>{f.appName, f.appVersion, f.jreVersion, f.guVersion, f.minSplashMs,
                                  f.signaturePublicKey, f.canOverrideSplash, f.installType,
                                  f.silentParameter, f.requiredJavaVersion, f.updateUrl}))
        << "partial match of " << partial;
    // The entries follow the tail fields as a plain archive stream: type, path and decimal length
    // as fields, and then four raw bytes, which are fetched with RBRead because content has no
    // closing NUL.
    EXPECT_EQ(FieldsOf(*rb, 3), (std::vector<std::string>{"0", "lzma64", "4"}));
    std::array<uint8_t, 16> content{};
    EXPECT_EQ(RBRead(*rb, content), 4);
    EXPECT_EQ(Text(std::span(content).first(4)), "tool");
    RBClose(*rb);
  }
  std::string error;

  // The output already holds a marker: a second tail on it is refused.
  EXPECT_FALSE(WriteTail(SampleTail(), {}, false, dir / "out", dir / "again", &error));
  EXPECT_NE(error.find("already holds a tail marker"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir / "again"));
}

TEST(Tail, OnItsOwnAndForTheLauncher) {
  std::optional<Bytes> tail = BuildTail(SampleTail(), {}, false);
  std::optional<Bytes> launcherTail = BuildTail(SampleTail(), {}, true);
  ASSERT_TRUE(tail && launcherTail);
  // The launcher's tail lacks "Required Java Version" and is read with the plain-file reader.
  MemoryFile file(*launcherTail);
  std::vector<std::string> fields;
  fields.reserve(10);
  // With "Required Java Version" absent there are 10 fields instead of 11, so the update URL moves
  // from index 10 to 9; in the full tail index 9 would hold "17".
  for (int i = 0; i < 10; ++i) fields.push_back(ReadFileStringField(file.file, 8192));
  EXPECT_EQ(fields[8], "-q");
  EXPECT_EQ(fields[9], "D");
  EXPECT_EQ(tail->size(), launcherTail->size() + 3);  // "17" and its NUL

  TailFields tooLong = SampleTail();
  // The limit counts the closing NUL: 4999 characters and the NUL make 5000 and pass, while 5000
  // characters are one too many.
  tooLong.updateUrl = std::string(5000, 'u');
  std::string error;
  EXPECT_FALSE(BuildTail(tooLong, {}, false, &error));
  tooLong.updateUrl = std::string(4999, 'u');
  EXPECT_TRUE(BuildTail(tooLong, {}, false, &error)) << error;
}

TEST(Params, FoundBehindLeadingBytes) {
  ASSERT_EQ(ToHex(MakeParamsMarker()), kParamsMarkerHex);
  const Param params[] = {{"update_url", "http://127.0.0.1/x/"},
                          {"splash_image", std::string(199999, 'A')},
                          {"empty", ""}};
  for (const std::string& leading :
       {std::string(), std::string("<plist>"), std::string("\x59\x59")}) {
    std::optional<Bytes> bytes = BuildParams(params, AsBytes(leading));
    ASSERT_TRUE(bytes);
    MemoryFile file(*bytes);
    std::array<uint8_t, 64> marker = MakeParamsMarker();
    // The result is above zero even without leading bytes, where the marker starts at offset 0, so
    // it is not the marker's start offset.
    ASSERT_GT(FindMarker(file.file, marker, "Params"), 0) << leading;
    auto rb = StartFileReader(file.file);
    file.file = nullptr;  // the reader thread closes it
    // The number of parameters comes first, followed by name and value in turn and in the order
    // given. An empty value still takes up a field.
    EXPECT_EQ(ReadLongField(*rb), 3);
    EXPECT_EQ(ReadStringField(*rb), "update_url");
    EXPECT_EQ(ReadStringField(*rb, kParamValueMax), "http://127.0.0.1/x/");
    EXPECT_EQ(ReadStringField(*rb), "splash_image");
    EXPECT_EQ(ReadStringField(*rb, kParamValueMax)->size(), 199999u);
    EXPECT_EQ(ReadStringField(*rb), "empty");
    EXPECT_EQ(ReadStringField(*rb, kParamValueMax), "");
    EXPECT_EQ(ReadStringField(*rb), std::nullopt);
  }
  std::array<uint8_t, 64> marker = MakeParamsMarker();
  // Leading bytes that contain the marker are refused, since a reader would stop at that first
  // marker and take what follows for the parameters.
  EXPECT_FALSE(BuildParams({}, marker));
}

// ---- Launch and options files ------------------------------------------------------------------

TEST(LaunchFile, EachVersionCarriesItsFields) {
  LaunchFile launch;
  launch.mainClass = "demo.Main";
  launch.appName = "Demo";
  launch.urlRequired = true;
  launch.jvmMemMb = 512;
  launch.classpath = {"lib/a.jar", "lib/b.jar"};
  launch.extraArgs = {"--x"};
  launch.jreCompatibilityClass = "demo.Compat";
  launch.postInstallClass = "demo.Post";
  launch.preUninstallClass = "demo.Pre";
  launch.appJvmOptions = {"-Dk=v"};
  launch.mustFork = true;
  // These twelve fields follow the version number in all six versions. Each list is preceded by
  // its count: "2" before the two classpath items and "1" before the single extra argument.
  const std::vector<std::string> common = {"demo.Main", "",  "Demo",      "",          "1", "512",
                                           "0",         "2", "lib/a.jar", "lib/b.jar", "1", "--x"};
  // Index v holds what version v + 1 adds, and a file carries the additions of its own version and
  // those before it. Version 4, for example, has its number, the 12 common fields, "demo.Compat",
  // "demo.Post" and "demo.Pre", 16 in all. Versions 1 and 2 differ just in the number.
  const std::vector<std::vector<std::string>> later = {
      {}, {}, {"demo.Compat"}, {"demo.Post", "demo.Pre"}, {"1", "-Dk=v"}, {"1"}};
  for (int version = 1; version <= 6; ++version) {
    launch.version = version;
    std::optional<Bytes> bytes = BuildLaunchFile(launch);
    ASSERT_TRUE(bytes) << version;
    std::vector<std::string> expected = {std::to_string(version)};
    expected.insert(expected.end(), common.begin(), common.end());
    for (int v = 0; v < version; ++v)
      expected.insert(expected.end(), later[v].begin(), later[v].end());
    MemoryFile file(*bytes);
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < expected.size(); ++i)
      fields.push_back(ReadFileStringField(file.file, 1024));
    EXPECT_EQ(fields, expected) << "version " << version;
    // The comparison above reads no further than the expected fields, so this catches any extra
    // ones the writer might add.
    EXPECT_EQ(std::fgetc(file.file), EOF) << "version " << version;
  }
  for (int version : {0, 7}) {
    launch.version = version;
    EXPECT_FALSE(BuildLaunchFile(launch));
  }
  // The plain-file reader warns at 1023 characters, so the writer stops at 1022.
  launch.version = 1;
  launch.mainClass = std::string(1023, 'c');
  EXPECT_FALSE(BuildLaunchFile(launch));
  launch.mainClass = std::string(1022, 'c');
  EXPECT_TRUE(BuildLaunchFile(launch));
}

TEST(LsoFile, CountThenOptions) {
  const std::vector<std::string> options = {"-Xmx1g", "-Dx=y"};
  std::optional<Bytes> bytes = BuildLsoFile(options);
  ASSERT_TRUE(bytes);
  MemoryFile file(*bytes);
  EXPECT_EQ(ReadFileLongField(file.file), 2);
  EXPECT_EQ(ReadFileStringField(file.file, 1024), "-Xmx1g");
  EXPECT_EQ(ReadFileStringField(file.file, 1024), "-Dx=y");
}

// ---- Keys and files ----------------------------------------------------------------------------

TEST(Keys, PairImportsAndSizesAreChecked) {
  const KeyPair& key = TestKey();
  PublicKey imported = LoadPublicKey(key.publicKeyDer);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->type, PK_PUBLIC);
  EXPECT_EQ(key.publicKeyDer.size(), 294u);  // SubjectPublicKeyInfo of a 2048-bit key
  // The public half derived from the private key must match the generated one byte for byte, not
  // merely be an equivalent encoding.
  EXPECT_EQ(PublicKeyOf(key.privateKeyDer), key.publicKeyDer);
  // 1032 and 4104 bits are whole bytes, 129 and 513, but fall outside the accepted range, while
  // 1040 is accepted in an earlier test; 1044 bits would be 130.5 bytes.
  for (int bits : {1032, 1044, 4104}) {
    std::string error;
    EXPECT_FALSE(GenerateKeyPair(bits, &error)) << bits;
    EXPECT_FALSE(error.empty());
  }
  std::optional<std::array<uint8_t, 64>> digest = MixedHashOf(AsBytes("abc"));
  ASSERT_TRUE(digest);
  // The first 32 bytes are the SHA-256 of "abc", the last 32 its Keccak-256. The latter uses the
  // original Keccak padding, so a standard SHA3-256 function would give a different second half.
  EXPECT_EQ(ToHex(*digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  std::optional<Bytes> signature = SignDigest(*digest, key.privateKeyDer);
  ASSERT_TRUE(signature);
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes. SignDigest insists on the
  // full 64-byte digest, so passing just the SHA-256 half is refused below.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(VerifySignature(*signature, *digest, *imported));
  EXPECT_FALSE(SignDigest(std::span(*digest).first(32), key.privateKeyDer));
}

TEST(Files, WrittenWholeWithTheirMode) {
  TempDir dir{"/tmp", "bundlekit"};
  ASSERT_TRUE(WriteFileAtomically(dir / "secret", AsBytes("k"), 0600));
  struct stat info {};
  ASSERT_EQ(stat((dir / "secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(WriteFileAtomically(dir / "secret", AsBytes("replaced"), 0644));
  EXPECT_EQ(ReadWholeFile(dir / "secret"),
            Bytes(AsBytes("replaced").begin(), AsBytes("replaced").end()));
  std::string error;
  // "secret" is a file, so nothing can be created beneath it. The count at the end shows that
  // neither this failure nor the replacement before it left a temporary file behind.
  EXPECT_FALSE(WriteFileAtomically(dir / "secret/under", AsBytes("x"), 0644, &error));
  EXPECT_FALSE(ReadWholeFile(dir / "missing", &error));
  EXPECT_FALSE(ReadWholeFile(dir.path(), &error));  // a folder
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace bundlekit
