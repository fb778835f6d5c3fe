// The archive stream format's reader: entries (folders, files, pack200 files, nested compressed
// archives, the signature block) written into a destination folder, with the mixed hash over
// every byte before the signature block and the signature check at the end.
//
// Threads: ExtractArchive runs on an UnArchiver stage thread, ExtractNextEntry on the caller's
// (the worker's). The unpack200 path and the loaded public key (archive/signature.h) are
// process-wide: the worker sets them before it starts the extraction that reads them, and
// extractor threads only read them.
#pragma once
#include <tomcrypt.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream/records.h"
#include "stream/ring_buffer.h"

inline constexpr std::size_t kArchiveReadBufferBytes = 1048576;
inline constexpr std::size_t kSignatureTextMax = 4096;
inline constexpr int kNestedInputId = 5;
inline constexpr int kNestedInputCapacity = 1048576;

// Reads entries until the archive ends, then checks the signature against the loaded public
// key. Returns 0; a failed check (or a refused entry path) empties the destination and ends the
// process with status 1.
int ExtractArchive(RingBuffer& input, const std::string& destination);
// Reads and writes exactly one entry, without hashing or signature check (a signature block is
// read and ignored). Uses SharedTransferBuffer(). The result carries no meaning for callers.
int ExtractNextEntry(RingBuffer& input, const std::string& destination);

// One entry: 0 to go on, -1 to stop (end of the archive, or a signature block, whose length and
// text are stored in the given places). `hash` and `fields` may be null (no hashing).
int ReadArchiveEntry(RingBuffer& input, const std::string& destination, int64_t& signatureLength,
                     std::optional<std::string>* signatureText, hash_state* hash, FieldList* fields,
                     std::span<uint8_t> readBuffer);

// True only for "bxArcSpBlock_DigitalSignature1"; logs every "bxArcSpBlock_" name.
bool IsSignatureBlockName(std::string_view entryPath);
// True when the path has at least 5 characters and ends in "p2.l2".
bool IsNestedArchiveName(std::string_view destinationPath);
// Feeds each collected field with its NUL to the mixed hash and empties the list; nothing
// without a hash state.
void HashFieldList(FieldList* fields, hash_state* hash);

// The unpack200 tool that pack200 entries are unpacked with; empty until a runtime is in place.
void SetUnpack200Path(std::string path);
const std::string& Unpack200Path();
