// Record streams: field readers (ring buffer fed whole and one byte at a time from another thread;
// plain files), FindMarker, the markers, the FileReader thread, and OpenParams / OpenTail on real
// bundle folders in a temporary directory (their failures end the process: death tests).
#include "stream/records.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "support/log.h"
#include "support/test_util.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string Field(std::string_view value) { return std::string(value) + '\0'; }

// Feeds `bytes` into a new buffer in pieces of `piece` bytes from a producer thread, then closes
// it.
struct FedBuffer {
  std::shared_ptr<RingBuffer> rb;
  std::thread producer;
  FedBuffer(std::string bytes, std::size_t piece, int capacity = 4096) : rb(RBCreate(1, capacity)) {
    producer = std::thread([rb = rb, bytes = std::move(bytes), piece] {
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto chunk = AsBytes(bytes).subspan(at, std::min(piece, bytes.size() - at));
        if (RBWrite(*rb, chunk) < 0) return;
      }
      RBClose(*rb);
    });
  }
  ~FedBuffer() {
    RBClose(*rb);
    producer.join();
  }
};

class TempDir : public testing::Test {
 protected:
  // A death-test child (a fresh run of this binary) uses its parent's folder, so that both see
  // the same paths and the parent removes what the child wrote.
  void SetUp() override {
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    root = fs::temp_directory_path() /
           ("records_test." + std::to_string(child ? getppid() : getpid()) + "." +
            test->test_suite_name() + "." + test->name());
    if (!child) fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string Write(const fs::path& relative, std::string_view content) {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::FILE* Open(std::string_view content) {
    return std::fopen(Write("file", content).c_str(), "rb");
  }
  fs::path root;
};

// ---- Markers ----

TEST(Markers, AssembledMarkersAreTheFormatConstants) {
  const std::string tail = BytesFromHex(kTailMarkerHex);
  const std::string params = BytesFromHex(kParamsMarkerHex);
  ASSERT_EQ(tail.size(), 128u);
  ASSERT_EQ(params.size(), 64u);
  const auto madeTail = MakeTailMarker();
  const auto madeParams = MakeParamsMarker();
  EXPECT_EQ(std::string(madeTail.begin(), madeTail.end()), tail);
  EXPECT_EQ(std::string(madeParams.begin(), madeParams.end()), params);
}

// ---- Field readers over a ring buffer ----

enum class Kind { kText, kNumber, kFlag };
struct Read {
  Kind kind;
  std::size_t maximum;
  std::optional<std::string> text;  // kText; nullopt at the end of the stream
  int64_t number;                   // kNumber (1/0 for kFlag)
};

const std::string kFieldStream = Field("App") + Field("") + Field("12") + Field("  -7x") +
                                 Field("abc") + Field("+5") + Field("1") + Field("01") +
                                 Field("2") + Field(std::string(1023, 'L'));
const Read kFieldReads[] = {
    {Kind::kText, kDefaultFieldMax, "App", 0},
    {Kind::kText, kDefaultFieldMax, "", 0},
    {Kind::kNumber, 0, {}, 12},
    {Kind::kNumber, 0, {}, -7},  // atol rules: space, sign, digits, then anything ends it
    {Kind::kNumber, 0, {}, 0},   // no digits
    {Kind::kNumber, 0, {}, 5},
    {Kind::kFlag, 0, {}, 1},
    {Kind::kFlag, 0, {}, 1},  // "01" is the number 1
    {Kind::kFlag, 0, {}, 0},
    {Kind::kText, kDefaultFieldMax, std::string(1023, 'L'), 0},  // exactly the maximum
    {Kind::kText, kDefaultFieldMax, std::nullopt, 0},            // end of the stream
    {Kind::kNumber, 0, {}, -1},
    {Kind::kFlag, 0, {}, 0},
};

class RingFieldReaders : public testing::TestWithParam<std::size_t> {};

TEST_P(RingFieldReaders, ReadTheStreamInOrder) {
  FedBuffer fed(kFieldStream, GetParam());
  int index = 0;
  for (const Read& read : kFieldReads) {
    SCOPED_TRACE("read " + std::to_string(index++));
    switch (read.kind) {
      case Kind::kText:
        EXPECT_EQ(ReadStringField(*fed.rb, read.maximum), read.text);
        break;
      case Kind::kNumber:
        EXPECT_EQ(ReadLongField(*fed.rb), read.number);
        break;
      case Kind::kFlag:
        EXPECT_EQ(ReadFlagField(*fed.rb), read.number == 1);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, RingFieldReaders,
                         testing::Values(std::size_t{1}, std::size_t{5}, kFieldStream.size()));

TEST(RingFieldReaders, FieldsGoToTheListWithTheirNul) {
  FedBuffer fed(Field("entry") + Field("42") + Field("") + Field("x"), 1);
  FieldList list;
  EXPECT_EQ(ReadStringField(*fed.rb, kDefaultFieldMax, &list), "entry");
  EXPECT_EQ(ReadLongField(*fed.rb, &list), 42);
  EXPECT_FALSE(ReadFlagField(*fed.rb, &list));
  EXPECT_THAT(list.items, testing::ElementsAre("entry", "42", ""));
  FieldListClear(&list);
  EXPECT_TRUE(list.items.empty());
  EXPECT_GE(list.items.capacity(), kFieldListCapacity);  // storage kept for the next entry
  EXPECT_EQ(ReadStringField(*fed.rb, kDefaultFieldMax, &list), "x");
  EXPECT_THAT(list.items, testing::ElementsAre("x"));
  EXPECT_EQ(ReadStringField(*fed.rb, kDefaultFieldMax, &list), std::nullopt);
  EXPECT_EQ(list.items.size(), 1u);  // the end of the stream adds nothing
  FieldListClear(nullptr);
}

TEST(FieldListTest, EleventhFieldIsRefused) {
  FieldList list;
  for (int i = 0; i < 10; ++i) FieldListAdd(list, std::to_string(i), 2);
  testing::internal::CaptureStdout();
  FieldListAdd(list, "extra", 6);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Field list full"));
  ASSERT_EQ(list.items.size(), 10u);
  EXPECT_EQ(list.items.back(), "9");
}

TEST(RingFieldReaders, OversizedFieldEndsTheStream) {
  FedBuffer fed(Field(std::string(1024, 'L')) + Field("after"), 100);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadStringField(*fed.rb), std::nullopt);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Field longer than 1023 bytes"));
  EXPECT_EQ(ReadStringField(*fed.rb), std::nullopt);  // "after" is not read out of step
  EXPECT_EQ(ReadLongField(*fed.rb), -1);
}

TEST(RingFieldReaders, OversizedNumberEndsTheStream) {
  FedBuffer fed(Field(std::string(40, '9')), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadLongField(*fed.rb), -1);
  testing::internal::GetCapturedStdout();
}

// ---- Field readers over a plain file ----

class FileFieldReaders : public TempDir {};

TEST_F(FileFieldReaders, StringFields) {
  struct Case {
    std::string content;
    std::size_t maximum;
    std::vector<std::string> fields;  // successive reads
    bool warns;
  };
  const Case cases[] = {
      {Field("abc") + "def", 1024, {"abc", "def", ""}, false},
      {"", 1024, {""}, false},
      {Field(""), 1024, {"", ""}, false},
      {Field(std::string(498, 'x')), 500, {std::string(498, 'x'), ""}, false},
      // 499 bytes with maximum 500: the warning, and the NUL is left for the next read.
      {Field(std::string(499, 'x')) + Field("next"),
       500,
       {std::string(499, 'x'), "", "next"},
       true},
      {Field("abcdef"), 4, {"abc", "def", ""}, true},
  };
  for (const Case& c : cases) {
    std::FILE* file = Open(c.content);
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(ReadFileStringField(file, c.maximum), c.fields[i]) << c.content << " read " << i;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("(READSTRING)") != std::string::npos, c.warns) << c.content;
    std::fclose(file);
  }
}

TEST_F(FileFieldReaders, WarningNamesTheSizesAndText) {
  std::FILE* file = Open(Field("abcdef"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadFileStringField(file, 4), "abc");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("***WARNING - STRING TOO LONG FOR ALLOC 3>4! (READSTRING) [abc]\n"));
  std::fclose(file);
}

TEST_F(FileFieldReaders, NumbersAndFlags) {
  struct Case {
    std::string text;
    int64_t number;
  };
  const Case cases[] = {{"42", 42},   {"  -3", -3}, {"abc", 0}, {"12abc", 12},
                        {"", 0},      {"1", 1},     {"01", 1},  {"9000000000", 9000000000},
                        {"\t+7 8", 7}};
  for (const Case& c : cases) {
    std::FILE* file = Open(Field(c.text) + Field(c.text));
    EXPECT_EQ(ReadFileLongField(file), c.number) << c.text;
    EXPECT_EQ(ReadFileFlagField(file), c.number == 1) << c.text;
    std::fclose(file);
  }
}

// ---- FindMarker ----

class FindMarkerTest : public TempDir {};

TEST_F(FindMarkerTest, Cases) {
  struct Case {
    std::string content;
    std::string marker;
    long consumed;
    int next;  // the byte right behind the marker, or EOF
  };
  const Case cases[] = {
      {"xxabcyy", "abc", 5, 'y'},
      {"abc", "abc", 3, EOF},
      // Directly preceded by its own first byte: the second 'a' breaks the match and is not
      // tried again as a first byte, so this occurrence is missed.
      {"aabc", "abc", -1, EOF},
      {"aabcabc!", "abc", 7, '!'},
      {"ab", "abc", -1, EOF},
      {"", "abc", -1, EOF},
      {"anything", "", 0, 'a'},  // an empty marker consumes nothing
      // Large files are scanned in pieces of 65,536 bytes: a marker across a piece boundary,
      // one that ends a piece, a partial match broken by the next piece's first byte (not
      // tried again), a marker in a later piece, none at all.
      {std::string(65535, 'x') + "abc!", "abc", 65538, '!'},
      {std::string(65533, 'x') + "abcz", "abc", 65536, 'z'},
      {std::string(65534, 'x') + "ab" + "abc" + "abc?", "abc", 65542, '?'},
      // Every second 'a' breaks a match: an odd run ending at the marker hides it.
      {std::string(200001, 'a') + "abc" + std::string(70000, 'q'), "abc", -1, EOF},
      {std::string(200000, 'a') + "abc" + std::string(70000, 'q'), "abc", 200003, 'q'},
      {std::string(200000, 'x') + "abc" + std::string(70000, 'q'), "abc", 200003, 'q'},
      {std::string(300000, 'x'), "abc", -1, EOF},
  };
  for (const Case& c : cases) {
    std::FILE* file = Open(c.content);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FindMarker(file, AsBytes(c.marker), "Label"), c.consumed) << c.content;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Could not find marker: Label\n") != std::string::npos, c.consumed == -1)
        << c.content;
    EXPECT_EQ(std::fgetc(file), c.next) << c.content;
    std::fclose(file);
  }
}

// ---- FileReader ----

class FileReaderTest : public TempDir {};

TEST_F(FileReaderTest, StreamsTheWholeFileThenEnds) {
  for (std::size_t size : {std::size_t{0}, std::size_t{51200}, std::size_t{1000001}}) {
    std::string content(size, '\0');
    std::mt19937 random(static_cast<unsigned>(size));
    for (char& c : content) c = static_cast<char>(random());
    std::shared_ptr<RingBuffer> rb = StartFileReader(Open(content));
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->id, 3);
    EXPECT_EQ(rb->capacity, 204800);
    std::string received;
    std::vector<uint8_t> chunk(70000);
    int count;
    while ((count = RBRead(*rb, chunk)) > 0) {
      ASSERT_LE(count, 51200 * 4);
      received.append(chunk.begin(), chunk.begin() + count);
    }
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == content);
  }
}

// An endless file whose reads and close the test can watch. The file owns it: the close, on the
// FileReader thread, reports and deletes it.
struct EndlessFile {
  std::size_t served = 0;
  std::promise<std::size_t> closed;
};

TEST(FileReaderThreads, ConsumerClosingTheBufferStopsTheReader) {
  auto* endless = new EndlessFile;
  std::future<std::size_t> closedAfter = endless->closed.get_future();
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    auto* file = static_cast<EndlessFile*>(cookie);
    std::memset(buffer, 'e', size);
    file->served += size;
    return static_cast<ssize_t>(size);
  };
  io.close = [](void* cookie) -> int {
    std::unique_ptr<EndlessFile> file(static_cast<EndlessFile*>(cookie));
    file->closed.set_value(file->served);
    return 0;
  };
  std::FILE* file = fopencookie(endless, "r", io);
  ASSERT_NE(file, nullptr);
  std::shared_ptr<RingBuffer> rb = StartFileReader(file);
  std::vector<uint8_t> chunk(1000);
  ASSERT_EQ(RBRead(*rb, chunk), 1000);
  RBClose(*rb);
  // The reader, blocked on a full buffer or about to read again, stops and closes its file.
  ASSERT_EQ(closedAfter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LE(closedAfter.get(), std::size_t{204800 + 4 * 51200});
}

// ---- OpenParams and OpenTail on bundle folders ----

class BundleTest : public TempDir {
 protected:
  std::string ExecutableDir() {
    const fs::path dir = root / "App.app" / "Contents" / "MacOS";
    fs::create_directories(dir);
    return dir.string();
  }
  std::string ParamsMarker() { return BytesFromHex(kParamsMarkerHex); }
  std::string TailMarker() { return BytesFromHex(kTailMarkerHex); }
};

TEST_F(BundleTest, ParamsFromAppParamsFirstThenLocversion) {
  const std::string dir = ExecutableDir();
  const std::string records =
      Field("2") + Field("update_url") + Field("http://127.0.0.1/") + Field("jre_name") + Field("");
  // Junk of every byte value before the marker.
  std::string junk;
  for (int i = 0; i < 256; ++i) junk.push_back(static_cast<char>(i));
  Write("App.app/Contents/Resources/params.lproj/locversion.plist",
        junk + ParamsMarker() + Field("1") + Field("from_locversion") + Field("v"));
  {
    std::shared_ptr<RingBuffer> rb = OpenParams(dir, MakeParamsMarker());
    EXPECT_EQ(ReadLongField(*rb), 1);
    EXPECT_EQ(ReadStringField(*rb), "from_locversion");
    RBClose(*rb);
  }
  Write("App.app/Contents/Resources/AppParams.excludefromsigning", junk + ParamsMarker() + records);
  testing::internal::CaptureStdout();
  std::shared_ptr<RingBuffer> rb = OpenParams(dir, MakeParamsMarker());
  EXPECT_EQ(ReadLongField(*rb), 2);
  EXPECT_EQ(ReadStringField(*rb), "update_url");
  EXPECT_EQ(ReadStringField(*rb, 200000), "http://127.0.0.1/");
  EXPECT_EQ(ReadStringField(*rb), "jre_name");
  EXPECT_EQ(ReadStringField(*rb, 200000), "");
  EXPECT_EQ(ReadStringField(*rb), std::nullopt);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("[Extractor] The executable dir is " + dir + "\n"));
}

TEST_F(BundleTest, ParamsCountZeroOrNotANumber) {
  const std::string dir = ExecutableDir();
  for (const std::string count : {"0", "many"}) {
    Write("App.app/Contents/Resources/AppParams.excludefromsigning",
          ParamsMarker() + Field(count) + Field("ignored"));
    std::shared_ptr<RingBuffer> rb = OpenParams(dir, MakeParamsMarker());
    EXPECT_EQ(ReadLongField(*rb), 0) << count;
    RBClose(*rb);
  }
}

TEST_F(BundleTest, ParamValuesUpToTheirMaximumArriveLongerOnesEndTheStream) {
  const std::string dir = ExecutableDir();
  // 199,999 bytes + NUL is the largest value; it must pass the 204,800-byte buffer, which the
  // FileReader fills in 51,200-byte chunks.
  const std::string largest(199999, 'v');
  Write("App.app/Contents/Resources/AppParams.excludefromsigning",
        ParamsMarker() + Field("2") + Field("big") + Field(largest) + Field("huge") +
            Field(std::string(200000, 'h')) + Field("after"));
  testing::internal::CaptureStdout();
  std::shared_ptr<RingBuffer> rb = OpenParams(dir, MakeParamsMarker());
  EXPECT_EQ(ReadLongField(*rb), 2);
  EXPECT_EQ(ReadStringField(*rb), "big");
  EXPECT_EQ(ReadStringField(*rb, 200000), largest);
  EXPECT_EQ(ReadStringField(*rb), "huge");
  EXPECT_EQ(ReadStringField(*rb, 200000), std::nullopt);
  EXPECT_EQ(ReadStringField(*rb), std::nullopt);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("[RB 3] [ReadUntil] ***** Field longer than 199999 bytes"));
}

TEST_F(BundleTest, TailBehindTheMarkerInTheExecutable) {
  const std::string dir = ExecutableDir();
  const std::string exe =
      Write("App.app/Contents/MacOS/wrapper",
            std::string(100000, 'c') + TailMarker() + Field("MyApp") + Field("12"));
  testing::internal::CaptureStdout();
  std::shared_ptr<RingBuffer> rb = OpenTail(exe, dir, MakeTailMarker());
  EXPECT_EQ(ReadStringField(*rb), "MyApp");
  EXPECT_EQ(ReadStringField(*rb), "12");
  EXPECT_EQ(ReadStringField(*rb), std::nullopt);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("[Extractor] Found tail marker\n"));
  EXPECT_THAT(printed, testing::Not(HasSubstr("No tail found")));
}

// The files the system holds open while it runs children (the tail and params readers, the log
// file) are opened close-on-exec, and a child started meanwhile holds none of them.
TEST_F(BundleTest, TheSystemsOpenFilesAreCloseOnExec) {
  const std::string dir = ExecutableDir();
  // More than the readers' buffers take, so each reader keeps its file open, waiting for room.
  const std::string payload(1 << 20, 'p');
  const std::string exe = Write("App.app/Contents/MacOS/wrapper", TailMarker() + payload);
  Write("App.app/Contents/Resources/AppParams.excludefromsigning", ParamsMarker() + payload);
  CapturedStdout out;
  OpenLogFile(root.string());
  std::shared_ptr<RingBuffer> tail = OpenTail(exe, dir, MakeTailMarker());
  std::shared_ptr<RingBuffer> params = OpenParams(dir, MakeParamsMarker());
  std::vector<std::string> inheritable;
  int open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || target.rfind(root.string(), 0) != 0) continue;
    ++open;
    const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) inheritable.push_back(target);
  }
  const std::string held = DescriptorsOfAChild();
  CloseLogFile();
  RBClose(*tail);
  RBClose(*params);
  (void)out.Finish();
  EXPECT_EQ(open, 3);  // the executable, the params file and the log file
  EXPECT_EQ(inheritable, std::vector<std::string>{});
  EXPECT_NE(held.find("/proc/"), std::string::npos) << held;  // the listing itself worked
  EXPECT_EQ(held.find(root.string()), std::string::npos) << held;
}

TEST_F(BundleTest, TailFallsBackToResourcesTailFromItsFirstByte) {
  const std::string dir = ExecutableDir();
  const std::string exe = Write("App.app/Contents/MacOS/wrapper", std::string(5000, 'c'));
  const std::string tailPath = dir + "/../Resources/Tail";
  Write("App.app/Contents/Resources/Tail", Field("FromResources") + Field(""));
  testing::internal::CaptureStdout();
  std::shared_ptr<RingBuffer> rb = OpenTail(exe, dir, MakeTailMarker());
  EXPECT_EQ(ReadStringField(*rb), "FromResources");
  EXPECT_EQ(ReadStringField(*rb), "");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("Could not find marker: Tail\n"));
  EXPECT_THAT(printed, HasSubstr("[Extractor] The executable dir is " + dir + "\n"));
  EXPECT_THAT(printed, HasSubstr("[Extractor] No tail found. Trying " + tailPath + "\n"));
}

TEST_F(BundleTest, OversizedTailFieldEndsTheStream) {
  const std::string dir = ExecutableDir();
  const std::string exe =
      Write("App.app/Contents/MacOS/wrapper",
            TailMarker() + Field(std::string(300000, 'n')) + Field("1") + Field("2"));
  testing::internal::CaptureStdout();
  std::shared_ptr<RingBuffer> rb = OpenTail(exe, dir, MakeTailMarker());
  EXPECT_EQ(ReadStringField(*rb), std::nullopt);
  EXPECT_EQ(ReadStringField(*rb), std::nullopt);
  EXPECT_EQ(ReadLongField(*rb), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("[RB 3] [ReadUntil] ***** Field longer than 1023 bytes"));
}

// Failures end the process with status 1; stdout (where Log writes) is sent to stderr in the
// child so that the messages can be checked.
class BundleDeathTest : public BundleTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BundleTest::SetUp();
  }
};

#define TO_STDERR() dup2(STDERR_FILENO, STDOUT_FILENO)

TEST_F(BundleDeathTest, MissingParamsFile) {
  const std::string dir = ExecutableDir();
  EXPECT_EXIT(
      {
        TO_STDERR();
        (void)OpenParams(dir, MakeParamsMarker());
      },
      testing::ExitedWithCode(1),
      HasSubstr("[Extractor] *********************** Failed to extract wrapper params - couldn't "
                "open params file\n"));
}

// The params path is built for at most 2,055 bytes and the Resources/Tail path for 1,031: a
// longer one is not opened even when the file is there.
std::string DeepExecutableDir(const fs::path& root, std::size_t atLeast) {
  fs::path dir = root;
  while (dir.string().size() < atLeast) dir /= std::string(200, 'd');
  fs::create_directories(dir / "Resources");
  dir /= "MacOS";
  fs::create_directories(dir);
  return dir.string();
}

TEST_F(BundleDeathTest, ParamsPathLongerThanItsBuffer) {
  const std::string dir = DeepExecutableDir(root, 2056);
  std::ofstream(dir + "/../Resources/AppParams.excludefromsigning", std::ios::binary)
      << ParamsMarker() << Field("0");
  ASSERT_TRUE(fs::exists(dir + "/../Resources/AppParams.excludefromsigning"));
  EXPECT_EXIT(
      {
        TO_STDERR();
        (void)OpenParams(dir, MakeParamsMarker());
      },
      testing::ExitedWithCode(1), HasSubstr("couldn't open params file\n"));
}

TEST_F(BundleDeathTest, TailPathLongerThanItsBuffer) {
  const std::string dir = DeepExecutableDir(root, 1032);
  const std::string exe = Write(fs::path(dir).lexically_relative(root) / "wrapper", "no marker");
  std::ofstream(dir + "/../Resources/Tail", std::ios::binary) << Field("App");
  ASSERT_TRUE(fs::exists(dir + "/../Resources/Tail"));
  EXPECT_EXIT(
      {
        TO_STDERR();
        (void)OpenTail(exe, dir, MakeTailMarker());
      },
      testing::ExitedWithCode(1), HasSubstr("couldn't open file " + dir + "/../Resources/Tail\n"));
}

TEST_F(BundleDeathTest, ParamsFileWithoutMarker) {
  const std::string dir = ExecutableDir();
  // The marker less its last byte.
  Write("App.app/Contents/Resources/AppParams.excludefromsigning",
        ParamsMarker().substr(0, 63) + Field("1"));
  EXPECT_EXIT(
      {
        TO_STDERR();
        (void)OpenParams(dir, MakeParamsMarker());
      },
      testing::ExitedWithCode(1), HasSubstr("Could not find marker: Params\n"));
}

TEST_F(BundleDeathTest, UnreadableExecutable) {
  const std::string dir = ExecutableDir();
  const std::string exe = dir + "/missing";
  EXPECT_EXIT(
      {
        TO_STDERR();
        (void)OpenTail(exe, dir, MakeTailMarker());
      },
      testing::ExitedWithCode(1),
      HasSubstr("[Extractor] ************************* Failed to extract wrapper tail - couldn't "
                "open file " +
                exe + "\n"));
}

TEST_F(BundleDeathTest, NoMarkerAndNoResourcesTail) {
  const std::string dir = ExecutableDir();
  const std::string exe = Write("App.app/Contents/MacOS/wrapper", "no marker here");
  EXPECT_EXIT(
      {
        TO_STDERR();
        (void)OpenTail(exe, dir, MakeTailMarker());
      },
      testing::ExitedWithCode(1),
      HasSubstr("Failed to extract wrapper tail - couldn't open file " + dir +
                "/../Resources/Tail\n"));
}

}  // namespace
