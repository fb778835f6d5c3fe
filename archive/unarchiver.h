// The archive stream format's reader: entries (folders, files, pack200 files, nested compressed
// archives, the signature block) written into a destination folder, with the mixed hash over
// every byte before the signature block and the signature check at the end.
//
// Threads: ExtractArchive runs on an UnArchiver stage thread, ExtractNextEntry on the caller's
// (the worker's). The unpack200 path and the loaded public key (archive/signature.h) are
// process-wide: the worker sets them before it starts the extraction that reads them, and
// extractor threads only read them.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "archive/entry_place.h"
#include "archive/signature.h"
#include "stream/records.h"
#include "stream/ring_buffer.h"

inline constexpr std::size_t kArchiveReadBufferBytes = 1048576;
inline constexpr int kNestedInputId = 5;
inline constexpr int kNestedInputCapacity = 1048576;

// A step an entry asks for that unlocks or starts a program: making an entry whose path holds
// "unpack200" executable, and unpacking a pack200 entry with the unpack200 tool. Nothing of an
// archive runs, and no tool it brings is started, before the archive has verified.
struct PendingStep {
  enum class Kind { kMakeExecutable, kUnpack200 };
  Kind kind = Kind::kMakeExecutable;
  std::string destination;  // the folder the entry was extracted into
  std::string entryPath;    // as the archive names it (a pack200 entry's, without ".p2")
};

// What one extraction has made and what it still owes. Owned by the thread that extracts; a
// nested archive's extraction (on its own UnArchiver thread, while the outer one waits for it)
// reaches its outer one only when it ends.
struct ArchiveExtraction {
  std::string destination;
  // ExtractArchive holds its steps until its signature has verified; ExtractNextEntry (an entry
  // of the installer's own tail, which carries no signature) takes them at once.
  bool holdsSteps = true;
  // The extraction this one is nested in, or null. A nested archive that verified hands what it
  // made and its held steps to it (the outer archive has yet to verify); one that fails removes
  // what its outer extractions made as well, since the process ends with it.
  ArchiveExtraction* outer = nullptr;
  // Files and folders this extraction created, oldest first. A failed extraction removes these
  // and nothing else: a destination may hold what others put there (the developer download
  // test extracts into /tmp).
  struct Created {
    std::string path;
    bool folder = false;
  };
  std::vector<Created> created;
  std::vector<PendingStep> heldSteps;
  // The folders of the last entries, kept open for the next (ExtractArchive); without them
  // every entry walks from the destination (ExtractNextEntry).
  std::unique_ptr<EntryFolders> folders;
  // The creation mask when it was read (ExtractArchive): a new file whose mode it leaves whole
  // needs no chmod. Without it every file gets one.
  std::optional<mode_t> creationMask;
  bool entryCut = false;    // the last entry read ended before its stored length
  bool reachedEnd = false;  // a signature block or the end marker (an empty type) was read
};

// Reads entries until the archive ends, then checks the signature against the loaded public
// key, and only then takes the held steps (or hands them to `outer`, which must verify first).
// Returns 0 when the archive ended at its signature block or end marker, 1 when its stream
// ended first (an unsigned archive read without a key ends so: whether it is whole, only its
// stream can tell). A failed check (or a refused entry path) removes what the extraction
// created and ends the process with status 1.
int ExtractArchive(RingBuffer& input, const std::string& destination,
                   ArchiveExtraction* outer = nullptr);

// How ExtractNextEntry ended.
enum class NextEntry {
  kWhole,    // the entry arrived whole (a nested archive: its stream decoded to its end)
  kMissing,  // the stream ended (or the archive's end marker came) before an entry began
  kCut,      // the entry began, but its content or its nested archive ended early
};
// Reads and writes exactly one entry, without hashing or signature check (a signature block is
// read and ignored, and counts as no entry). Uses SharedTransferBuffer().
[[nodiscard]] NextEntry ExtractNextEntry(RingBuffer& input, const std::string& destination);

// One entry: 0 to go on, -1 to stop (end of the archive, or a signature block, whose length and
// text are stored in the given places). `hash` and `fields` may be null (no hashing); with a
// hash, content is read into its room and `readBuffer` is unused.
int ReadArchiveEntry(RingBuffer& input, ArchiveExtraction& extraction, int64_t& signatureLength,
                     std::optional<std::string>* signatureText, MixedHashStream* hash,
                     FieldList* fields, std::span<uint8_t> readBuffer);

// True only for "bxArcSpBlock_DigitalSignature1"; logs every "bxArcSpBlock_" name.
bool IsSignatureBlockName(std::string_view entryPath);
// True when the path has at least 5 characters and ends in "p2.l2".
bool IsNestedArchiveName(std::string_view destinationPath);
// Feeds each collected field with its NUL to the mixed hash and empties the list; nothing
// without a hash state.
void HashFieldList(FieldList* fields, MixedHashStream* hash);

// The unpack200 tool that pack200 entries are unpacked with; empty when there is none (no
// runtime in place yet, or one from Java 14 on). It may name a tool of the archive being
// extracted: that is only started once the archive has verified.
void SetUnpack200Path(std::string path);
const std::string& Unpack200Path();
