// Record streams: field readers over a ring buffer (consumer thread) and over a plain file (one
// thread at a time), the field writers, the field list, the two markers and the joint in front
// of them, the FileReader thread that feeds a ring buffer from a file, and locating the params
// file and the tail.
#include "stream/records.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "stream/params_format.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"
#include "support/threads.h"

namespace {

constexpr int kFileReaderBufferId = 3;
constexpr int kFileReaderCapacity = 204800;
constexpr std::size_t kFileReaderChunk = 51200;
constexpr std::size_t kMarkerScanChunkBytes = 65536;
constexpr std::size_t kParamsPathBytes = 2056;  // longest path, NUL included
constexpr std::size_t kTailPathBytes = 1032;

// The markers must never stand as one run in an executable image (the tail search reads the
// wrapper's own file from its first byte). Each is kept as two pieces in one object, the later
// piece first, and MakeMarker reads them through a pointer the compiler cannot see through, so it
// cannot fold them back into one constant either.
template <std::size_t N>
struct MarkerPieces {
  uint8_t rest[N - 32];  // bytes 32 to N - 1
  uint8_t head[32];      // bytes 0 to 31
};
const MarkerPieces<128> kTailMarkerPieces = {
    {0x27, 0x58, 0x18, 0x24, 0x15, 0x39, 0x4e, 0x79, 0x2b, 0x76, 0x15, 0x59, 0x3d, 0x57,
     0x49, 0x00, 0x11, 0x29, 0x05, 0x65, 0x2b, 0x10, 0x70, 0x66, 0x5e, 0x2d, 0x40, 0x60,
     0x75, 0x43, 0x30, 0x08, 0x61, 0x4a, 0x74, 0x7e, 0x40, 0x1b, 0x53, 0x3b, 0x56, 0x46,
     0x37, 0x1e, 0x4b, 0x2c, 0x72, 0x59, 0x30, 0x44, 0x3a, 0x3c, 0x2f, 0x44, 0x78, 0x2b,
     0x26, 0x65, 0x71, 0x71, 0x39, 0x73, 0x25, 0x23, 0x10, 0x14, 0x51, 0x24, 0x31, 0x70,
     0x10, 0x4a, 0x0d, 0x05, 0x57, 0x2a, 0x06, 0x0a, 0x53, 0x21, 0x4d, 0x2c, 0x13, 0x00,
     0x36, 0x29, 0x1a, 0x74, 0x47, 0x2d, 0x1a, 0x55, 0x2c, 0x2f, 0x42, 0x63},
    {0x1d, 0x43, 0x2a, 0x50, 0x5b, 0x7a, 0x1f, 0x64, 0x23, 0x47, 0x21,
     0x24, 0x17, 0x32, 0x3c, 0x50, 0x21, 0x6c, 0x04, 0x66, 0x29, 0x5c,
     0x29, 0x7b, 0x0b, 0x5b, 0x19, 0x33, 0x2f, 0x4f, 0x0f, 0x4d},
};

const MarkerPieces<64> kParamsMarkerPieces = {
    {0xae, 0xd2, 0x09, 0x7a, 0x3e, 0x2f, 0x2e, 0xfa, 0xff, 0x1d, 0xf0,
     0x9b, 0x19, 0x7c, 0x15, 0xb8, 0x1e, 0x6d, 0xc6, 0x10, 0x41, 0x7e,
     0x5c, 0xed, 0x51, 0xb1, 0x19, 0x1c, 0x3c, 0xe2, 0x94, 0xd8},
    {0x59, 0xbd, 0xc9, 0x52, 0xaa, 0x35, 0xad, 0xbb, 0x10, 0xef, 0xde,
     0x67, 0x2c, 0x47, 0xe0, 0xb5, 0xd4, 0x82, 0x1f, 0x81, 0x52, 0xa1,
     0x02, 0x44, 0x2a, 0xeb, 0xaa, 0x7b, 0x79, 0x3b, 0x93, 0x45},
};

template <class T>
const T* Opaque(const T* pointer) {
  asm volatile("" : "+r"(pointer));
  return pointer;
}

template <std::size_t N>
std::array<uint8_t, N> MakeMarker(const MarkerPieces<N>& stored) {
  const MarkerPieces<N>* pieces = Opaque(&stored);
  std::array<uint8_t, N> marker{};
  std::memcpy(marker.data() + sizeof(pieces->head), pieces->rest, sizeof(pieces->rest));
  std::memcpy(marker.data(), pieces->head, sizeof(pieces->head));
  return marker;
}

void FileReaderThread(const std::shared_ptr<RingBuffer>& rb, std::FILE* file) {
  Log("[Streamer] [FileReader] Starting...\n");
  std::vector<uint8_t> chunk(kFileReaderChunk);
  while (!RBIsClosed(*rb)) {
    const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), file);
    if (count == 0) break;
    std::fflush(stdout);
    // -1 means the consumer closed the buffer; the loop sees that next.
    (void)RBWrite(*rb, std::span<const uint8_t>(chunk).first(count));
    if (std::feof(file)) break;
  }
  std::fclose(file);
  RBClose(*rb);
  Log("[Streamer] [FileReader] Done.\n");
}

[[noreturn]] void CouldNotOpenTail(const std::string& path) {
  Log("[Extractor] ************************* Failed to extract wrapper tail - couldn't open file "
      "%s\n",
      path.c_str());
  ExitFailure();
}

// A file the caller asked for, unless the path outgrows the buffer it was built for.
std::FILE* OpenWithin(const std::string& path, std::size_t pathBytes) {
  if (path.size() >= pathBytes) return nullptr;
  return std::fopen(path.c_str(), "rbe");
}

}  // namespace

void FieldListAdd(FieldList& list, std::string_view text, int lengthWithNul) {
  if (list.items.size() >= kFieldListCapacity) {
    Log("[Records] ***** Field list full (%zu fields): field not kept\n", kFieldListCapacity);
    return;
  }
  if (list.items.capacity() < kFieldListCapacity) list.items.reserve(kFieldListCapacity);
  const std::size_t length = lengthWithNul > 0 ? static_cast<std::size_t>(lengthWithNul - 1) : 0;
  list.items.emplace_back(text.substr(0, length));
}

void FieldListClear(FieldList* list) {
  if (list != nullptr) list->items.clear();  // the storage stays for the next entry
}

std::optional<std::string> ReadStringField(RingBuffer& rb, std::size_t maximum, FieldList* list) {
  std::string field(maximum, '\0');
  const int count = RBReadUntil(
      rb, std::span<uint8_t>(reinterpret_cast<uint8_t*>(field.data()), field.size()), 0);
  if (count < 1) return std::nullopt;
  field.resize(static_cast<std::size_t>(count) - 1);  // the NUL is not part of the value
  if (list != nullptr) FieldListAdd(*list, field, count);
  return field;
}

int64_t ReadLongField(RingBuffer& rb, FieldList* list) {
  const std::optional<std::string> field = ReadStringField(rb, kNumberFieldMax, list);
  if (!field) return -1;
  return std::strtoll(field->c_str(), nullptr, 10);
}

bool ReadFlagField(RingBuffer& rb, FieldList* list) { return ReadLongField(rb, list) == 1; }

std::string ReadFileStringField(std::FILE* file, std::size_t maximum) {
  const std::size_t stored = maximum > 0 ? maximum - 1 : 0;
  std::string text;
  text.reserve(stored);
  for (;;) {
    if (text.size() >= stored) {
      // The rest of the field and its NUL stay in the file.
      std::printf("***WARNING - STRING TOO LONG FOR ALLOC %d>%d! (READSTRING) [%s]\n",
                  static_cast<int>(stored), static_cast<int>(maximum), text.c_str());
      return text;
    }
    const int c = std::getc(file);
    if (c == EOF || c == 0) return text;
    text.push_back(static_cast<char>(c));
  }
}

int64_t ReadFileLongField(std::FILE* file) {
  return std::strtoll(ReadFileStringField(file, kNumberFieldMax).c_str(), nullptr, 10);
}

bool ReadFileFlagField(std::FILE* file) { return ReadFileLongField(file) == 1; }

void AppendStringField(Records& out, std::string_view text, std::size_t maximum) {
  if (!out.ok()) return;
  if (text.find('\0') != std::string_view::npos) {
    out.error = "a field cannot hold a NUL byte: \"" + std::string(text.substr(0, 40)) + "\"";
    return;
  }
  if (text.size() + 1 > maximum) {
    out.error = "a field of " + std::to_string(text.size()) +
                " bytes does not fit its maximum of " + std::to_string(maximum - 1) + ": \"" +
                std::string(text.substr(0, 40)) + "...\"";
    return;
  }
  out.bytes.insert(out.bytes.end(), text.begin(), text.end());
  out.bytes.push_back(0);
}

void AppendLongField(Records& out, int64_t value) {
  AppendStringField(out, std::to_string(value), kNumberFieldMax);
}

void AppendFlagField(Records& out, bool value) { AppendLongField(out, value ? 1 : 0); }

long FindMarker(std::FILE* file, std::span<const uint8_t> marker, const char* label) {
  if (marker.empty()) return 0;
  std::size_t matched = 0;
  long consumed = 0;
  // A file that cannot be repositioned (a pipe) is read a byte at a time, so that nothing behind
  // the marker is taken from it.
  if (std::ftell(file) < 0) {
    // Only this thread reads the file, so the unlocked getc is safe.
    while (matched < marker.size()) {
      const int c = getc_unlocked(file);
      if (c == EOF) {
        Log("Could not find marker: %s\n", label);
        return -1;
      }
      ++consumed;
      // A byte that breaks a partial match is not tried again as the marker's first byte.
      matched = static_cast<uint8_t>(c) == marker[matched] ? matched + 1 : 0;
    }
    return consumed;
  }
  // The whole executable is scanned on every start: in chunks, skipping to the next candidate
  // first byte with memchr, then back to just behind the marker.
  std::vector<uint8_t> chunk(kMarkerScanChunkBytes);
  for (;;) {
    const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), file);
    if (count == 0) {
      Log("Could not find marker: %s\n", label);
      return -1;
    }
    std::size_t i = 0;
    while (i < count) {
      if (matched == 0) {
        const void* hit = std::memchr(chunk.data() + i, marker[0], count - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - chunk.data()) + 1;
        matched = 1;
      } else {
        // A byte that breaks a partial match is not tried again as the marker's first byte.
        matched = chunk[i] == marker[matched] ? matched + 1 : 0;
        ++i;
      }
      if (matched == marker.size()) {
        if (std::fseek(file, -static_cast<long>(count - i), SEEK_CUR) != 0) return -1;
        return consumed + static_cast<long>(i);
      }
    }
    consumed += static_cast<long>(count);
  }
}

std::array<uint8_t, 128> MakeTailMarker() { return MakeMarker<128>(kTailMarkerPieces); }

std::array<uint8_t, 64> MakeParamsMarker() { return MakeMarker<64>(kParamsMarkerPieces); }

void MarkerScan::Push(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (found) return;
    matched = (b == marker[matched]) ? matched + 1 : 0;
    if (matched == marker.size()) found = true;
  }
}

std::optional<std::vector<uint8_t>> MarkerJoint(const MarkerScan& scanOfLeadingBytes) {
  if (scanOfLeadingBytes.found) return std::nullopt;
  if (scanOfLeadingBytes.matched == 0) return std::vector<uint8_t>{};
  // A byte that differs from the next expected one resets the search. It must not be a fixed
  // NUL: the tail marker holds NUL bytes, so a NUL could extend the partial match instead.
  const uint8_t expected = scanOfLeadingBytes.marker[scanOfLeadingBytes.matched];
  return std::vector<uint8_t>{static_cast<uint8_t>(expected == 0 ? 1 : 0)};
}

std::shared_ptr<RingBuffer> StartFileReader(std::FILE* file) {
  std::shared_ptr<RingBuffer> rb = RBCreate(kFileReaderBufferId, kFileReaderCapacity);
  // Never joined: the thread keeps its own reference and ends at the end of the file or when the
  // consumer closes the buffer.
  StartThreadOrExit("FileReader", [rb, file] { FileReaderThread(rb, file); }).detach();
  return rb;
}

std::shared_ptr<RingBuffer> OpenParams(const std::string& executableDir,
                                       std::span<const uint8_t> paramsMarker) {
  Log("[Extractor] The executable dir is %s\n", executableDir.c_str());
  std::string path = PathJoin(executableDir, "..", "Resources", kParamsFileName);
  if (!FileExists(path)) {
    path = PathJoin(executableDir, "..", "Resources", kLegacyParamsFolder, kLegacyParamsFileName);
  }
  std::FILE* file = OpenWithin(path, kParamsPathBytes);
  if (file == nullptr) {
    Log("[Extractor] *********************** Failed to extract wrapper params - couldn't open "
        "params file\n");
    ExitFailure();
  }
  if (FindMarker(file, paramsMarker, "Params") < 0) ExitFailure();
  return StartFileReader(file);
}

std::shared_ptr<RingBuffer> OpenTail(const std::string& executablePath,
                                     const std::string& executableDir,
                                     std::span<const uint8_t> tailMarker) {
  std::FILE* file = std::fopen(executablePath.c_str(), "rbe");
  if (file == nullptr) CouldNotOpenTail(executablePath);
  if (FindMarker(file, tailMarker, "Tail") >= 0) {
    Log("[Extractor] Found tail marker\n");
    return StartFileReader(file);
  }
  std::fclose(file);
  const std::string path = PathJoin(executableDir, "..", "Resources", "Tail");
  Log("[Extractor] The executable dir is %s\n", executableDir.c_str());
  Log("[Extractor] No tail found. Trying %s\n", path.c_str());
  file = OpenWithin(path, kTailPathBytes);
  if (file == nullptr) CouldNotOpenTail(path);
  return StartFileReader(file);
}
