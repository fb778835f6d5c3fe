// The archive stream format, kept here once for its reader (archive/unarchiver.h) and its writer
// (the bundle builder): each entry is "Archive File Type" and "Archive File Path" in the record
// encoding, then, for anything but a folder, "Archive File Length" and that many content bytes.
// An empty type text ends the archive; the signature block ends a signed one. The entry types,
// the special names, the limits and the field writers and readers live here; what an entry
// becomes on disk is the unarchiver's. No state; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/records.h"
#include "stream/ring_buffer.h"

// "Archive File Type" as the writer stores it. The reader takes the text's number (atol rules):
// 1 a folder, 2 a pack200 file, 3 a plain file extracted executable, any other a plain file (so
// a reader that does not know 3 still makes a file of it).
inline constexpr std::string_view kFileType = "0";
inline constexpr std::string_view kFolderType = "1";
inline constexpr std::string_view kPack200Type = "2";
inline constexpr std::string_view kExecutableFileType = "3";

enum class EntryKind { kFile, kFolder, kPack200, kExecutableFile };
EntryKind KindOfEntryType(long type);
// The number of a stored type text, as the reader takes it.
long EntryTypeNumber(const std::string& typeText);

// A path that begins with the prefix is a special block; the signature block is the only one.
inline constexpr std::string_view kSpecialBlockPrefix = "bxArcSpBlock_";
inline constexpr std::string_view kSignatureBlockName = "bxArcSpBlock_DigitalSignature1";
// A plain file whose path ends so is a nested compressed archive.
inline constexpr std::string_view kNestedArchiveSuffix = "p2.l2";
// A pack200 entry is written as its path with this appended, then unpacked to its path.
inline constexpr std::string_view kPackedSuffix = ".p2";
// "Signature Hex", NUL included; the other texts are kDefaultFieldMax, the numbers
// kNumberFieldMax.
inline constexpr std::size_t kSignatureTextMax = 4096;

// An entry's fields (its content follows them): no "Archive File Length" for a folder type.
// A type or path that does not fit, or holds a NUL, sets `out.error`.
void AppendEntryFields(Records& out, std::string_view typeText, std::string_view path,
                       int64_t contentLength);
// The signature block: a plain-file type, its name, a non-zero length that carries no content
// (the signature's length), "Signature Length" and "Signature Hex".
void AppendSignatureBlock(Records& out, std::string_view signatureHex, int64_t signatureLength);

// The two fields every entry starts with, as read.
struct EntryHead {
  std::string typeText;
  long type = 0;
  std::string path;
};
enum class EntryHeadRead {
  kRead,
  kEndMarker,  // an empty type text: the archive's own end
  kStreamEnd,  // the stream ended (or a field did not fit) before the two fields were read
};
// Each field read is also added to `fields` (may be null) for the hash.
EntryHeadRead ReadEntryHead(RingBuffer& input, EntryHead& head, FieldList* fields);

// What follows a signature block's "Archive File Length": neither field is hashed.
struct SignatureBlockTail {
  int64_t signatureLength = -1;
  std::optional<std::string> signatureHex;
};
SignatureBlockTail ReadSignatureBlockTail(RingBuffer& input);
