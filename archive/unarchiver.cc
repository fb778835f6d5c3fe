// ExtractArchive, ExtractNextEntry and the entry reader behind both. Content moves through one
// reusable read buffer per extraction; no entry is ever held whole in memory.
#include "archive/unarchiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/entry_place.h"
#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/spawner.h"
#include "support/text.h"

namespace {

constexpr std::string_view kSpecialBlockPrefix = "bxArcSpBlock_";
constexpr std::string_view kSignatureBlockSuffix = "DigitalSignature1";
constexpr std::string_view kNestedSuffix = "p2.l2";
constexpr std::string_view kPackedSuffix = ".p2";
constexpr int64_t kNoSignature = -1;
// Entry types (any other number is a plain file): a file the archive marks executable is a
// plain file to a reader that does not know the mark.
constexpr long kExecutableFileType = 3;

std::string& Unpack200Slot() {
  static auto* path = new std::string();  // never destroyed: read by threads until exit
  return *path;
}

// The end of an extraction that must not be trusted: everything in the destination goes.
[[noreturn]] void FailExtraction(const std::string& destination) {
  Log("***********************************************************************\n");
  Log("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n");
  Log("[Unarchiver] Brindlex will disregard this update.\n");
  (void)DeleteFolder(destination);
  Log("***********************************************************************\n");
  ExitFailure();
}

// Writes every byte, resuming after short writes and interruptions.
bool WriteAll(const UniqueFd& file, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress and no reason: say it is the device
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Any other end of an extraction with status 1: nothing it wrote was verified, so the
// destination is emptied as after a failed check.
[[noreturn]] void AbandonExtraction(const std::string& destination) {
  Log("[Unarchiver] Extraction stopped: removing what was extracted to %s\n", destination.c_str());
  (void)DeleteFolder(destination);
  ExitFailure();
}

[[noreturn]] void CannotWrite(const std::string& destination) {
  const int error = errno;  // of the write or close that failed
  Log("\t[Unarchiver] *************************** Unable to extract archive file. Unable to write "
      "to file.\n");
  // Why, in words a user can act on (a full disk above all).
  Log("\t[Unarchiver] Writing failed: %s\n", std::strerror(error));
  AbandonExtraction(destination);
}

// Copies `length` bytes of the stream into the file, hashing them when a state is given. A
// stream that ends early leaves the bytes that arrived.
void CopyContent(RingBuffer& input, const std::string& destination, int64_t length,
                 const UniqueFd& file, hash_state* hash, std::span<uint8_t> readBuffer) {
  int64_t remaining = length;
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(
        std::min<int64_t>(remaining, static_cast<int64_t>(readBuffer.size())));
    int got = RBRead(input, readBuffer.first(want));
    if (got < 0) break;
    std::span<const uint8_t> bytes(readBuffer.data(), static_cast<std::size_t>(got));
    if (!WriteAll(file, bytes)) CannotWrite(destination);
    if (hash != nullptr) (void)MixedHashUpdate(*hash, bytes);
    remaining -= got;
  }
}

// The entry's stored bytes are a complete compressed archive: a chain of its own decodes and
// extracts it into the same destination while the bytes are copied over.
void ExtractNestedArchive(RingBuffer& input, const std::string& destination, int64_t length,
                          hash_state* hash, std::span<uint8_t> readBuffer) {
  Log("\t[Unarchiver] .p2.l2 detected. Performing in sync unarchive.\n");
  std::shared_ptr<RingBuffer> nested = RBCreate(kNestedInputId, kNestedInputCapacity);
  ArchiveExtractorHandle chain = StartArchiveExtractor(nested, destination);
  // Every piece must fit the nested buffer in one write.
  std::span<uint8_t> piece = readBuffer.first(
      std::min<std::size_t>(readBuffer.size(), static_cast<std::size_t>(nested->capacity)));
  bool forwarding = true;
  int64_t remaining = length;
  while (remaining > 0) {
    std::size_t want =
        static_cast<std::size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(piece.size())));
    int got = RBRead(input, piece.first(want));
    if (got < 0) break;
    std::span<const uint8_t> bytes(piece.data(), static_cast<std::size_t>(got));
    // Once the nested chain has finished it closes its input: the stored bytes beyond its
    // compressed stream are still read off the outer stream (and hashed), never waited on.
    if (forwarding && RBWrite(*nested, bytes) < 0) forwarding = false;
    if (hash != nullptr) (void)MixedHashUpdate(*hash, bytes);
    remaining -= got;
  }
  // A nested stream cut short must end its chain rather than wait for more input.
  RBClose(*nested);
  chain.unArchiver.join();
  Log("\t[Unarchiver] .p2.l2 in sync unarchive complete.\n");
  FinishArchiveExtractor(chain);
}

void UnpackPack200(const EntryPlace& place, const std::string& packedPath,
                   const std::string& targetPath) {
  Log("\t[Unarchiver] Requires unpacking200...\n");
  const std::string& tool = Unpack200Path();
  if (tool.empty()) {
    // No Java runtime is in place yet, so there is no tool to unpack with.
    Log("\t[Unarchiver] ERROR: no unpack200 tool is set; cannot unpack %s\n", packedPath.c_str());
  } else {
    Spawner spawner = CreateSpawner();
    SetSpawnerExe(spawner, tool);
    AppendSpawnerArg(spawner, packedPath);
    AppendSpawnerArg(spawner, targetPath);
    (void)runSpawnerAndWait(spawner);
    FreeSpawner(spawner);
  }
  if (!FileExists(targetPath)) {
    Log("\t[Unarchiver] ERROR: unpack200 (%s) does not exist!\n", targetPath.c_str());
  }
  (void)unlinkat(place.parent.get(), place.leaf.c_str(), 0);
}

}  // namespace

void SetUnpack200Path(std::string path) { Unpack200Slot() = std::move(path); }
const std::string& Unpack200Path() { return Unpack200Slot(); }

bool IsSignatureBlockName(std::string_view entryPath) {
  if (!entryPath.starts_with(kSpecialBlockPrefix)) return false;
  Log("[Unarchiver] Found special block %.*s\n", static_cast<int>(entryPath.size()),
      entryPath.data());
  return entryPath.substr(kSpecialBlockPrefix.size()) == kSignatureBlockSuffix;
}

bool IsNestedArchiveName(std::string_view destinationPath) {
  return destinationPath.size() >= kNestedSuffix.size() && destinationPath.ends_with(kNestedSuffix);
}

void HashFieldList(FieldList* fields, hash_state* hash) {
  if (hash == nullptr || fields == nullptr) return;
  for (const std::string& field : fields->items) {
    // The stored field is its text and the NUL that ends it.
    (void)MixedHashUpdate(*hash,
                          {reinterpret_cast<const uint8_t*>(field.c_str()), field.size() + 1});
  }
  FieldListClear(fields);
}

int ReadArchiveEntry(RingBuffer& input, const std::string& destination, int64_t& signatureLength,
                     std::optional<std::string>* signatureText, hash_state* hash, FieldList* fields,
                     std::span<uint8_t> readBuffer) {
  FieldListClear(fields);
  if (signatureLength != kNoSignature) return -1;

  std::optional<std::string> typeText = ReadStringField(input, kDefaultFieldMax, fields);
  if (!typeText || typeText->empty()) {
    Log("[Unarchiver] WARNING. EOF encountered.\n");
    return -1;
  }
  long type = std::atol(typeText->c_str());
  std::optional<std::string> entryPath = ReadStringField(input, kDefaultFieldMax, fields);
  if (!entryPath) {
    Log("[Unarchiver] WARNING. EOF encountered.\n");
    return -1;
  }
  bool signatureBlock = IsSignatureBlockName(*entryPath);
  Log("[Unarchiver] Extracting %s (::%ld from %s)\n", entryPath->c_str(), type, typeText->c_str());

  // An entry that would land outside the destination (or write through a link on its way)
  // makes the whole archive untrustworthy: the same end as a failed signature check.
  if (!EntryPathStaysInside(*entryPath)) FailExtraction(destination);
  std::string destinationPath = PathJoin(destination, *entryPath);
  std::string targetPath = destinationPath;
  std::string displayName = *entryPath;
  const bool pack200 = type == 2;
  if (pack200) {
    destinationPath += kPackedSuffix;
    displayName += kPackedSuffix;
  }
  EntryPlace place = PrepareEntryPlace(destination, *entryPath, pack200 ? kPackedSuffix : "");
  if (pack200 && place.status == PlaceStatus::kReady &&
      IsLinkIn(place.parent, place.leaf.substr(0, place.leaf.size() - kPackedSuffix.size()))) {
    place.status = PlaceStatus::kThroughLink;  // unpack200 would write through the link
  }
  if (place.status == PlaceStatus::kThroughLink) FailExtraction(destination);

  if (type == 1) {
    if (place.status == PlaceStatus::kReady && !place.leaf.empty()) {
      (void)MakeFolderAt(place.parent.get(), place.leaf, destinationPath);
    }
    Log("\t[Unarchiver] Created folder %s\n", displayName.c_str());
    HashFieldList(fields, hash);
    return 0;
  }

  int64_t length = ReadLongField(input, fields);
  if (length == 0) {
    Log("\t[Unarchiver] Skipping empty file %s\n", displayName.c_str());
    HashFieldList(fields, hash);
    return 0;
  }
  if (signatureBlock) {
    signatureLength = ReadLongField(input, nullptr);
    std::optional<std::string> text = ReadStringField(input, kSignatureTextMax, nullptr);
    if (signatureText != nullptr) *signatureText = std::move(text);
    return -1;
  }
  HashFieldList(fields, hash);

  if (!pack200 && IsNestedArchiveName(destinationPath)) {
    ExtractNestedArchive(input, destination, length, hash, readBuffer);
  } else {
    // Executable when the archive says so; writable by nobody but the one who extracts.
    const mode_t mode = type == kExecutableFileType ? 0755 : 0644;
    UniqueFd file(place.status == PlaceStatus::kReady && !place.leaf.empty()
                      ? openat(place.parent.get(), place.leaf.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)
                      : -1);
    // The mode whatever the creation mask or an earlier file of that name had.
    if (file.valid()) (void)fchmod(file.get(), mode);
    Log("\t[Unarchiver] Extracting to file %s (length:%ld)\n", displayName.c_str(),
        static_cast<long>(length));
    if (!file.valid()) {
      Log("\t[Unarchiver] *************************** Unable to extract archive file. Unable to "
          "open file for writing.\n");
      AbandonExtraction(destination);
    }
    CopyContent(input, destination, length, file, hash, readBuffer);
    if (!file.close()) CannotWrite(destination);
    Log("[Unarchiver] Extracted %s length:%ld\n", displayName.c_str(), static_cast<long>(length));
  }

  if (destinationPath.find("unpack200") != std::string::npos) ChModTree755(destinationPath);
  if (pack200) UnpackPack200(place, destinationPath, targetPath);
  return 0;
}

int ExtractArchive(RingBuffer& input, const std::string& destination) {
  Log("[Unarchiver] [START] Extracting archive %s\n", destination.c_str());
  std::fflush(stdout);
  int64_t signatureLength = kNoSignature;
  std::optional<std::string> signatureText;
  hash_state hash;
  const bool hashing = RegisterMixedHash(hash);
  FieldList fields;
  std::vector<uint8_t> readBuffer(kArchiveReadBufferBytes);

  while (ReadArchiveEntry(input, destination, signatureLength, &signatureText,
                          hashing ? &hash : nullptr, &fields, readBuffer) != -1) {
  }

  const rsa_key* key = LoadedPublicKey();
  if (signatureLength != kNoSignature) {
    Log("[Unarchiver] Verifying signature\n");
    std::optional<MixedDigest> digest = hashing ? MixedHashFinish(hash) : std::nullopt;
    const std::string text = signatureText.value_or("");
    std::vector<uint8_t> signature = HexToBytes(text, text.size() / 2 + 2);
    Log("[Unarchiver] Produced a signature of length %d\n", static_cast<int>(signature.size()));
    if (key == nullptr) {
      // Nothing to check against; an unsigned archive is taken the same way when no key is set.
      Log("[Unarchiver] No public key loaded: signature not checked.\n");
    } else if (digest && VerifySignature(signature, *digest, *key)) {
      Log("[Unarchiver] Archive signature verified.\n");
    } else {
      FailExtraction(destination);
    }
  } else if (key != nullptr) {
    FailExtraction(destination);
  }
  Log("[Unarchiver] [END] Extracting archive %s\n", destination.c_str());
  return 0;
}

int ExtractNextEntry(RingBuffer& input, const std::string& destination) {
  int64_t signatureLength = kNoSignature;
  return ReadArchiveEntry(input, destination, signatureLength, nullptr, nullptr, nullptr,
                          SharedTransferBuffer());
}
