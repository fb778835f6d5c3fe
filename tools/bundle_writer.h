// bundlekit: the writing side of this system's file formats, for the bxbundle tool and for tests
// that need real fixtures. Record fields (mirroring the readers in stream/records.h), archive
// streams (plain, signed with RSA-PSS over the mixed hash, LZMA-compressed into ".p2.l2"), the
// tail, the params file, the "BrindlexLaunch" launch file, the last-successful-options file and
// RSA key pairs.
//
// Everything here runs on the caller's thread and keeps no state between calls, except the
// hash registrations in libtomcrypt's own registry. Failures come back as false / nullopt with
// a one-line reason in `*error` when the caller passes a place for it.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "launch/launch_file.h"
#include "stream/params_format.h"
#include "stream/records.h"
#include "stream/tail_format.h"

namespace bundlekit {

using Bytes = std::vector<uint8_t>;

// ---- Record fields -------------------------------------------------------------------------
// The field writers (Records, AppendStringField, AppendLongField, AppendFlagField) are the
// record encoding's own, in stream/records.h beside the readers.

// ---- Archive entries -----------------------------------------------------------------------
// The entry types and names are the format's own (archive/archive_format.h).
using ::kExecutableFileType;
using ::kFileType;
using ::kFolderType;
using ::kNestedArchiveSuffix;
using ::kPack200Type;
using ::kSignatureBlockName;

// One entry as stored: the "Archive File Type" text (written as given, so odd types can be
// made on purpose), the relative "/"-separated path, and for anything but a folder the content,
// either in memory or streamed from `sourceFile` (its size is then the "Archive File Length").
// A file whose path ends in "p2.l2" is read back as a nested archive: its content must be a
// complete compressed archive (see BuildCompressedArchive).
struct ArchiveEntry {
  std::string type{kFileType};
  std::string path;
  Bytes content;
  std::string sourceFile;  // when not empty, the content comes from this file instead
};
ArchiveEntry FolderEntry(std::string path);
ArchiveEntry FileEntry(std::string path, std::string_view content);
ArchiveEntry FileEntry(std::string path, Bytes content);
// Type 2: the reader writes it as path + ".p2" and unpacks that to path with unpack200.
ArchiveEntry Pack200Entry(std::string path, Bytes packed);
// A nested archive: the stored bytes of a compressed archive; the path must end in "p2.l2".
ArchiveEntry NestedArchiveEntry(std::string path, Bytes compressedArchive);
ArchiveEntry FileEntryFromDisk(std::string path, std::string sourceFile,
                               std::string type = std::string(kFileType));

// The entries of everything below `folder` (not the folder itself): depth first, names sorted
// by their bytes, each folder before its contents, so the same tree always gives the same
// stream. Files are streamed from disk when written; a file whose name ends in "p2.l2" is
// thereby a nested archive entry. A file with any executable bit is stored as executable. Symbolic
// links are followed (the format has no links); a link that loops back into its own ancestors, or
// leads nowhere, is an error.
[[nodiscard]] std::optional<std::vector<ArchiveEntry>> ListFolderEntries(
    const std::string& folder, std::string* error = nullptr);

// ---- Archive streams -----------------------------------------------------------------------
// Where stream bytes go; false stops the writer.
using ByteSink = std::function<bool(std::span<const uint8_t>)>;

// Writes the entries in order and, when `privateKeyDer` is not empty, then the signature block:
// RSA-PSS (salt 64) over the mixed hash of every byte written before it. With no key the
// stream simply ends after the last entry (no end marker, as the reader expects).
[[nodiscard]] bool WriteArchiveStream(std::span<const ArchiveEntry> entries,
                                      std::span<const uint8_t> privateKeyDer, const ByteSink& sink,
                                      std::string* error = nullptr);
[[nodiscard]] std::optional<Bytes> BuildArchive(std::span<const ArchiveEntry> entries,
                                                std::span<const uint8_t> privateKeyDer = {},
                                                std::string* error = nullptr);
// Appends a signature block over exactly the bytes already in `stream` (any bytes at all: a
// test can sign a hand-made or deliberately odd stream).
[[nodiscard]] bool AppendSignatureBlock(Bytes& stream, std::span<const uint8_t> privateKeyDer,
                                        std::string* error = nullptr);

// ---- Compression ---------------------------------------------------------------------------
enum class Compression { kNone, kXz, kLzma };  // kLzma: the legacy .lzma ("alone") container
inline constexpr uint32_t kDefaultPreset = 6;
inline constexpr uint32_t kExtremePresetFlag = 0x80000000u;  // liblzma's LZMA_PRESET_EXTREME
// The uncompressed size of one .xz block: the reader decodes blocks in parallel, each thread
// holding about two blocks' worth plus the dictionary (which never exceeds the block). Trees
// of small files keep 16 MiB blocks: their files share much across a block (a tree of 56,000
// small files grows 3 % with 8 MiB blocks, 7.5 % with 4 MiB). Trees made mostly of large files
// (a Java runtime) gain little from long blocks (4 MiB cost 1.4 %), and their 4 MiB blocks let
// every core decode within the reader's memory budget.
inline constexpr uint32_t kXzBlockBytes = 16u << 20;
inline constexpr uint32_t kXzLargeFileBlockBytes = 4u << 20;
// The share of the content bytes that must lie in files of at least kXzLargeFileBlockBytes for
// an archive to get the short blocks.
inline constexpr double kXzLargeFileShare = 0.85;
// The block size of an archive of these entries (files on disk are measured by their size).
[[nodiscard]] uint32_t XzBlockBytesFor(std::span<const ArchiveEntry> entries);
// The block size of archives from now on in this process: 0 (the default) for the content's
// choice above; anything else for every archive (a comparison with another size).
void SetXzBlockBytes(uint32_t bytes);
// Compression threads for .xz from now on in this process: 0 (the default) for one per core.
// The output is the same whatever the count.
void SetCompressionThreads(uint32_t threads);

[[nodiscard]] std::optional<Bytes> Compress(std::span<const uint8_t> data, Compression method,
                                            uint32_t preset = kDefaultPreset,
                                            std::string* error = nullptr);
// True when the bytes begin a stream that the reader's LZMA decoder accepts (either container).
[[nodiscard]] bool StartsLzmaStream(std::span<const uint8_t> head);
// True when the file holds one whole compressed stream that the reader's decoder takes to its
// end (bytes after it are ignored, as the reader ignores them); else false with the reason.
[[nodiscard]] bool CheckCompressedFile(const std::string& path, std::string* error = nullptr);
// True for an entry that the reader takes for a nested archive: a path ending in "p2.l2" and a
// type that is neither folder nor pack200.
[[nodiscard]] bool IsNestedArchiveEntry(const ArchiveEntry& entry);
// Every entry that the reader takes for a nested archive (a path ending in "p2.l2", type neither
// folder nor pack200) must hold a compressed stream; false names the first that does not.
[[nodiscard]] bool CheckNestedArchives(std::span<const ArchiveEntry> entries,
                                       std::string* error = nullptr);
// The stored form of a ".p2.l2" archive: the (optionally signed) stream, compressed.
[[nodiscard]] std::optional<Bytes> BuildCompressedArchive(
    std::span<const ArchiveEntry> entries, std::span<const uint8_t> privateKeyDer = {},
    Compression method = Compression::kXz, uint32_t preset = kDefaultPreset,
    std::string* error = nullptr);
// Counts while a compressed archive is written: archive stream bytes handed to the compressor
// and compressed bytes written. Called every few MiB of input and once at the end.
struct CompressionCount {
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};
using CompressionObserver = std::function<void(const CompressionCount&)>;
// The same, streamed into a file (entries from disk are never held whole in memory). The file
// appears complete or not at all: it is written beside `outPath` and renamed into place.
[[nodiscard]] bool WriteCompressedArchive(std::span<const ArchiveEntry> entries,
                                          std::span<const uint8_t> privateKeyDer,
                                          Compression method, uint32_t preset,
                                          const std::string& outPath, std::string* error = nullptr,
                                          const CompressionObserver& observe = {});

// ---- Keys and signatures -------------------------------------------------------------------
inline constexpr int kDefaultKeyBits = 4096;
// PSS with a 64-byte digest and a 64-byte salt needs a modulus of at least 130 bytes; the
// signature's hex text must fit the reader's 4096-byte field, and libtomcrypt stops at 4096.
inline constexpr int kMinKeyBits = 1040;
inline constexpr int kMaxKeyBits = 4096;

struct KeyPair {
  Bytes privateKeyDer;  // PKCS #1 RSAPrivateKey
  Bytes publicKeyDer;   // SubjectPublicKeyInfo, what the tail's "Signature Public Key" carries
};
// A new key pair from the system's random source (bits: a multiple of 8 in the range above).
[[nodiscard]] std::optional<KeyPair> GenerateKeyPair(int bits = kDefaultKeyBits,
                                                     std::string* error = nullptr);
// The SubjectPublicKeyInfo DER of a private key.
[[nodiscard]] std::optional<Bytes> PublicKeyOf(std::span<const uint8_t> privateKeyDer,
                                               std::string* error = nullptr);
// Key files as keygen writes them. A private key file holds the PKCS #1 DER of an RSA private
// key. A public key file holds the hex text of a DER RSA public key; whatever DER form it holds,
// the SubjectPublicKeyInfo DER comes back (the form the tail carries). Failures name the file.
[[nodiscard]] std::optional<Bytes> ReadPrivateKeyFile(const std::string& path,
                                                      std::string* error = nullptr);
[[nodiscard]] std::optional<Bytes> ReadPublicKeyFile(const std::string& path,
                                                     std::string* error = nullptr);
// A public key file's text: the hex of the DER and a line feed.
std::string PublicKeyFileText(std::span<const uint8_t> publicKeyDer);
// SHA-256 followed by Keccak-256, through the archive library's "mixed" hash descriptor.
[[nodiscard]] std::optional<std::array<uint8_t, 64>> MixedHashOf(std::span<const uint8_t> data);
// RSA-PSS over a 64-byte digest with the mixed hash (and MGF1 on it), salt length 64.
[[nodiscard]] std::optional<Bytes> SignDigest(std::span<const uint8_t> digest,
                                              std::span<const uint8_t> privateKeyDer,
                                              std::string* error = nullptr);

// Lower-case hex, two digits a byte (the form of the public key and of the signature).
std::string ToHex(std::span<const uint8_t> bytes);
// Strict: an even count of hex digits and nothing else (surrounding white space ignored).
std::optional<Bytes> FromHex(std::string_view text);

// ---- Tail ----------------------------------------------------------------------------------
// The tail's static fields and their layout are stream/tail_format.h's.
using ::TailFields;
// The tail's records: the eleven static fields (ten with `forLauncher`: no "Required Java
// Version") followed by the top-level entries, uncompressed and unsigned (nested archives
// carry their own signatures).
[[nodiscard]] std::optional<Bytes> BuildTail(const TailFields& fields,
                                             std::span<const ArchiveEntry> entries,
                                             bool forLauncher = false,
                                             std::string* error = nullptr);
// The tail streamed into a file: written whole to `outPath` (a Resources/Tail file, read from its
// first byte), or, with an `executable`, a copy of it followed by the tail marker and the tail.
// An executable that already holds the tail marker is refused (the reader would stop there).
[[nodiscard]] bool WriteTail(const TailFields& fields, std::span<const ArchiveEntry> entries,
                             bool forLauncher, const std::string& executable,
                             const std::string& outPath, std::string* error = nullptr);

// ---- Params file ---------------------------------------------------------------------------
// The params file's layout, limits and writer (BuildParams) are stream/params_format.h's.
using ::BuildParams;
using ::kParamValueMax;
using ::Param;
// Standard base64 (the form of the "splash_image" value), through libtomcrypt.
std::string Base64Encode(std::span<const uint8_t> bytes);

// ---- Launch file and last-successful-options file ------------------------------------------
// The launch file's and the LSO file's layouts, limits and writers are launch/launch_file.h's.
using ::BuildLaunchFile;
using ::BuildLsoFile;
using ::kMaxLaunchFileVersion;
using ::kMinLaunchFileVersion;
using ::LaunchFile;

// ---- Files ---------------------------------------------------------------------------------
// Writes the bytes beside `path` under a temporary name created with `mode` (never wider, even
// briefly), then renames it into place: the file appears complete or not at all.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                                       mode_t mode = 0644, std::string* error = nullptr);
[[nodiscard]] std::optional<Bytes> ReadWholeFile(const std::string& path,
                                                 std::string* error = nullptr);

}  // namespace bundlekit
