// ExtractArchive, ExtractNextEntry and the entry reader behind both. Content moves through one
// reusable read buffer per extraction; no entry is ever held whole in memory.
#include "archive/unarchiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "archive/archive_format.h"
#include "archive/entry_place.h"
#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/spawner.h"
#include "support/text.h"

namespace {

constexpr int64_t kNoSignature = -1;

std::string& Unpack200Slot() {
  static auto* path = new std::string();  // never destroyed: read by threads until exit
  return *path;
}

// Removes what the extraction created, newest first, and then what the extractions it is nested
// in created: the process ends with it, and none of it was verified. A folder goes only when it
// is empty again (rmdir); nothing that was there before is touched.
void RemoveCreated(ArchiveExtraction& extraction) {
  for (ArchiveExtraction* level = &extraction; level != nullptr; level = level->outer) {
    for (auto made = level->created.rbegin(); made != level->created.rend(); ++made) {
      (void)(made->folder ? rmdir(made->path.c_str()) : unlink(made->path.c_str()));
    }
    level->created.clear();
    level->heldSteps.clear();
  }
}

void RemoveCreatedAndLog(ArchiveExtraction& extraction) {
  std::size_t count = 0;
  for (const ArchiveExtraction* level = &extraction; level != nullptr; level = level->outer) {
    count += level->created.size();
  }
  Log("[Unarchiver] Removing the %zu files and folders extracted into %s\n", count,
      extraction.destination.c_str());
  RemoveCreated(extraction);
}

// The end of an extraction that must not be trusted: everything it created goes.
[[noreturn]] void FailExtraction(ArchiveExtraction& extraction) {
  Log("***********************************************************************\n");
  Log("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n");
  Log("[Unarchiver] Brindlex will disregard this update.\n");
  RemoveCreatedAndLog(extraction);
  Log("***********************************************************************\n");
  ExitFailure();
}

bool ExistsIn(const UniqueFd& folder, const std::string& name) {
  struct stat info;
  return fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void NoteMadeFolders(ArchiveExtraction& extraction, const EntryPlace& place) {
  for (const std::string& folder : place.madeFolders) extraction.created.push_back({folder, true});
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

// Any other end of an extraction with status 1: nothing it wrote was verified, so it goes as
// after a failed check.
[[noreturn]] void AbandonExtraction(ArchiveExtraction& extraction) {
  Log("[Unarchiver] Extraction stopped: removing what was extracted to %s\n",
      extraction.destination.c_str());
  RemoveCreated(extraction);
  ExitFailure();
}

[[noreturn]] void CannotWrite(ArchiveExtraction& extraction) {
  const int error = errno;  // of the write or close that failed
  Log("\t[Unarchiver] *************************** Unable to extract archive file. Unable to write "
      "to file.\n");
  // Why, in words a user can act on (a full disk above all).
  Log("\t[Unarchiver] Writing failed: %s\n", std::strerror(error));
  AbandonExtraction(extraction);
}

// Executable when the archive says so; writable by nobody but the one who extracts.
mode_t FileModeOf(long type) {
  return KindOfEntryType(type) == EntryKind::kExecutableFile ? 0755 : 0644;
}

// The process's file creation mask, from /proc (umask() can only read it by setting it, which
// would widen what other threads create meanwhile); nullopt when it cannot be read.
std::optional<mode_t> ReadCreationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    const std::size_t digits = line.find_first_not_of(" \t", 6);
    if (digits == std::string::npos) return std::nullopt;
    unsigned mask = 0;
    const char* end = line.data() + line.size();
    const auto [stop, error] = std::from_chars(line.data() + digits, end, mask, 8);
    if (error != std::errc() || stop != end || mask > 0777) return std::nullopt;
    return static_cast<mode_t>(mask);
  }
  return std::nullopt;
}

// The entry's file inside its open parent (never through a link), with `mode` whatever the
// creation mask or an earlier file of that name had. Made new, it is this extraction's to
// remove; one that was there is only written over. One that cannot be opened ends the
// extraction.
UniqueFd OpenEntryFile(const EntryPlace& place, ArchiveExtraction& extraction,
                       const std::string& destinationPath, mode_t mode) {
  UniqueFd file;
  bool madeWithMode = false;
  if (place.status == PlaceStatus::kReady && !place.leaf.empty()) {
    constexpr int kWriting = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    file = UniqueFd(openat(place.parent.get(), place.leaf.c_str(), kWriting | O_EXCL, mode));
    if (file.valid()) {
      extraction.created.push_back({destinationPath, false});
      // A new file has `mode` unless the creation mask took bits of it: only then does it need
      // a chmod (one system call more for each of a tree's many small files).
      madeWithMode = extraction.creationMask && (mode & *extraction.creationMask) == 0;
    } else if (errno == EEXIST) {
      file = UniqueFd(openat(place.parent.get(), place.leaf.c_str(), kWriting | O_TRUNC, mode));
    }
  }
  if (!file.valid()) {
    Log("\t[Unarchiver] *************************** Unable to extract archive file. Unable to "
        "open file for writing.\n");
    AbandonExtraction(extraction);
  }
  if (!madeWithMode) (void)fchmod(file.get(), mode);
  return file;
}

// Where the next piece of content is read: the hash's own room (so that the bytes are hashed
// beside the write, without a copy), or the read buffer when nothing is hashed.
std::span<uint8_t> ContentRoom(MixedHashStream* hash, std::span<uint8_t> readBuffer,
                               int64_t remaining) {
  std::span<uint8_t> room = hash != nullptr ? hash->Room() : readBuffer;
  return room.first(
      static_cast<std::size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(room.size()))));
}

// Copies `length` bytes of the stream into the file, hashing them when a hash is given. A
// stream that ends early leaves the bytes that arrived; false then.
bool CopyContent(RingBuffer& input, ArchiveExtraction& extraction, int64_t length,
                 const UniqueFd& file, MixedHashStream* hash, std::span<uint8_t> readBuffer) {
  int64_t remaining = length;
  while (remaining > 0) {
    std::span<uint8_t> room = ContentRoom(hash, readBuffer, remaining);
    int got = RBRead(input, room);
    if (got < 0) return false;
    if (!WriteAll(file, room.first(static_cast<std::size_t>(got)))) CannotWrite(extraction);
    if (hash != nullptr) hash->Commit(static_cast<std::size_t>(got));
    remaining -= got;
  }
  return true;
}

// The entry's stored bytes are a complete compressed archive: a chain of its own decodes and
// extracts it into the same destination while the bytes are copied over. True when all the
// stored bytes arrived and the nested stream decoded to its end (or its archive ended first).
bool ExtractNestedArchive(RingBuffer& input, ArchiveExtraction& extraction, int64_t length,
                          MixedHashStream* hash, std::span<uint8_t> readBuffer) {
  Log("\t[Unarchiver] .p2.l2 detected. Performing in sync unarchive.\n");
  std::shared_ptr<RingBuffer> nested = RBCreate(kNestedInputId, kNestedInputCapacity);
  ArchiveExtractorHandle chain =
      StartArchiveExtractor(nested, extraction.destination, false, &extraction);
  bool forwarding = true;
  int64_t remaining = length;
  while (remaining > 0) {
    // Every piece must fit the nested buffer in one write.
    std::span<uint8_t> room = ContentRoom(hash, readBuffer, remaining);
    room =
        room.first(std::min<std::size_t>(room.size(), static_cast<std::size_t>(nested->capacity)));
    int got = RBRead(input, room);
    if (got < 0) break;
    std::span<const uint8_t> bytes = room.first(static_cast<std::size_t>(got));
    // Once the nested chain has finished it closes its input: the stored bytes beyond its
    // compressed stream are still read off the outer stream (and hashed), never waited on.
    if (forwarding && RBWrite(*nested, bytes) < 0) forwarding = false;
    if (hash != nullptr) hash->Commit(bytes.size());
    remaining -= got;
  }
  // A nested stream cut short must end its chain rather than wait for more input.
  RBClose(*nested);
  chain.unArchiver.join();
  Log("\t[Unarchiver] .p2.l2 in sync unarchive complete.\n");
  FinishArchiveExtractor(chain);
  // An archive that reached its end is whole. One whose decoded stream ended first is whole
  // only when its compressed stream did end there (the decoder closed the stream, so its
  // outcome is known by then); after the archive's end the decoder's outcome tells nothing,
  // as the UnArchiver closes the chain at once.
  const bool archiveWhole = chain.record->archiveResult == 0 ||
                            chain.record->decodeOutcome.load() == LZMAOutcome::kStreamEnded;
  return remaining <= 0 && archiveWhole;
}

void MakeExecutable(const PendingStep& step) {
  ChModTree755(PathJoin(step.destination, step.entryPath));
}

// Unpacks "<entry>.p2" to "<entry>" with the unpack200 tool and removes the packed file. The
// place is walked again without following links, as when the packed file was written.
void UnpackPack200(ArchiveExtraction& extraction, const PendingStep& step) {
  const std::string targetPath = PathJoin(step.destination, step.entryPath);
  const std::string packedPath = targetPath + std::string(kPackedSuffix);
  Log("\t[Unarchiver] Requires unpacking200...\n");
  EntryPlace place = PrepareEntryPlace(step.destination, step.entryPath, kPackedSuffix);
  NoteMadeFolders(extraction, place);
  const std::string targetLeaf =
      place.leaf.substr(0, place.leaf.size() - std::min(place.leaf.size(), kPackedSuffix.size()));
  if (place.status != PlaceStatus::kReady || IsLinkIn(place.parent, targetLeaf)) {
    Log("\t[Unarchiver] ERROR: cannot unpack %s: its folder changed since it was written\n",
        packedPath.c_str());
    return;
  }
  const bool targetWasThere = ExistsIn(place.parent, targetLeaf);
  const std::string& tool = Unpack200Path();
  if (tool.empty()) {
    // No runtime that has the tool is in place (none has since Java 14).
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
  } else if (!targetWasThere) {
    extraction.created.push_back({targetPath, false});
  }
  (void)unlinkat(place.parent.get(), place.leaf.c_str(), 0);
}

// Steps run in two rounds: an unpack200 tool the archive brings is executable before the first
// pack200 entry is unpacked with it, wherever the entries stand in the archive.
void TakeSteps(ArchiveExtraction& extraction, const std::vector<PendingStep>& steps) {
  for (const PendingStep& step : steps) {
    if (step.kind == PendingStep::Kind::kMakeExecutable) MakeExecutable(step);
  }
  for (const PendingStep& step : steps) {
    if (step.kind == PendingStep::Kind::kUnpack200) UnpackPack200(extraction, step);
  }
}

// An extraction that holds its steps keeps them for after its signature check; one that does
// not (an entry of the tail) takes each at once.
void Step(ArchiveExtraction& extraction, PendingStep step) {
  if (extraction.holdsSteps) {
    extraction.heldSteps.push_back(std::move(step));
  } else {
    TakeSteps(extraction, {std::move(step)});
  }
}

// The archive has verified (or no key is loaded): its held steps are taken, unless an outer
// archive has yet to verify; then they, and what was made, become that archive's.
void FinishVerified(ArchiveExtraction& extraction) {
  ArchiveExtraction* outer = extraction.outer;
  if (outer == nullptr || !outer->holdsSteps) {
    TakeSteps(extraction, extraction.heldSteps);
    extraction.heldSteps.clear();
  } else {
    for (PendingStep& step : extraction.heldSteps) outer->heldSteps.push_back(std::move(step));
    extraction.heldSteps.clear();
  }
  if (outer != nullptr) {
    for (ArchiveExtraction::Created& made : extraction.created) {
      outer->created.push_back(std::move(made));
    }
    extraction.created.clear();
  }
}

}  // namespace

void SetUnpack200Path(std::string path) { Unpack200Slot() = std::move(path); }
const std::string& Unpack200Path() { return Unpack200Slot(); }

bool IsSignatureBlockName(std::string_view entryPath) {
  if (!entryPath.starts_with(kSpecialBlockPrefix)) return false;
  Log("[Unarchiver] Found special block %.*s\n", static_cast<int>(entryPath.size()),
      entryPath.data());
  return entryPath == kSignatureBlockName;
}

bool IsNestedArchiveName(std::string_view destinationPath) {
  return destinationPath.ends_with(kNestedArchiveSuffix);
}

void HashFieldList(FieldList* fields, MixedHashStream* hash) {
  if (hash == nullptr || fields == nullptr) return;
  for (const std::string& field : fields->items) {
    // The stored field is its text and the NUL that ends it.
    hash->Append({reinterpret_cast<const uint8_t*>(field.c_str()), field.size() + 1});
  }
  FieldListClear(fields);
}

int ReadArchiveEntry(RingBuffer& input, ArchiveExtraction& extraction, int64_t& signatureLength,
                     std::optional<std::string>* signatureText, MixedHashStream* hash,
                     FieldList* fields, std::span<uint8_t> readBuffer) {
  FieldListClear(fields);
  extraction.entryCut = false;
  if (signatureLength != kNoSignature) return -1;
  const std::string& destination = extraction.destination;

  EntryHead head;
  const EntryHeadRead read = ReadEntryHead(input, head, fields);
  if (read != EntryHeadRead::kRead) {
    Log("[Unarchiver] WARNING. EOF encountered.\n");
    // The end marker, not the stream's end.
    if (read == EntryHeadRead::kEndMarker) extraction.reachedEnd = true;
    return -1;
  }
  const long type = head.type;
  const std::string& entryPath = head.path;
  bool signatureBlock = IsSignatureBlockName(entryPath);
  Log("[Unarchiver] Extracting %s (::%ld from %s)\n", entryPath.c_str(), type,
      head.typeText.c_str());

  // An entry that would land outside the destination (or write through a link on its way)
  // makes the whole archive untrustworthy: the same end as a failed signature check.
  if (!EntryPathStaysInside(entryPath)) FailExtraction(extraction);
  std::string destinationPath = PathJoin(destination, entryPath);
  std::string displayName = entryPath;
  const bool pack200 = KindOfEntryType(type) == EntryKind::kPack200;
  if (pack200) {
    destinationPath += kPackedSuffix;
    displayName += kPackedSuffix;
  }
  const std::string_view leafSuffix = pack200 ? kPackedSuffix : "";
  EntryPlace place = extraction.folders != nullptr
                         ? extraction.folders->Prepare(entryPath, leafSuffix)
                         : PrepareEntryPlace(destination, entryPath, leafSuffix);
  NoteMadeFolders(extraction, place);
  if (pack200 && place.status == PlaceStatus::kReady &&
      IsLinkIn(place.parent, place.leaf.substr(0, place.leaf.size() - kPackedSuffix.size()))) {
    place.status = PlaceStatus::kThroughLink;  // unpack200 would write through the link
  }
  if (place.status == PlaceStatus::kThroughLink) FailExtraction(extraction);

  if (KindOfEntryType(type) == EntryKind::kFolder) {
    if (place.status == PlaceStatus::kReady && !place.leaf.empty() &&
        !ExistsIn(place.parent, place.leaf) &&
        MakeFolderAt(place.parent.get(), place.leaf, destinationPath) == 0) {
      extraction.created.push_back({destinationPath, true});
    }
    Log("\t[Unarchiver] Created folder %s\n", displayName.c_str());
    HashFieldList(fields, hash);
    return 0;
  }

  int64_t length = ReadLongField(input, fields);
  if (length == 0) {
    Log("\t[Unarchiver] Skipping empty file %s\n", displayName.c_str());
    HashFieldList(fields, hash);
    // An empty file is still a file of the tree (an __init__.py, a marker file): it is made
    // empty. A pack200 entry or a nested archive without bytes has nothing to unpack.
    if (!pack200 && !IsNestedArchiveName(destinationPath)) {
      UniqueFd file = OpenEntryFile(place, extraction, destinationPath, FileModeOf(type));
      if (!file.close()) CannotWrite(extraction);
    }
    return 0;
  }
  if (signatureBlock) {
    extraction.reachedEnd = true;
    SignatureBlockTail block = ReadSignatureBlockTail(input);
    signatureLength = block.signatureLength;
    if (signatureText != nullptr) *signatureText = std::move(block.signatureHex);
    return -1;
  }
  HashFieldList(fields, hash);
  // A length that cannot be read (the stream ended) or is negative holds no content.
  if (length < 0) extraction.entryCut = true;

  if (!pack200 && IsNestedArchiveName(destinationPath)) {
    if (!ExtractNestedArchive(input, extraction, length, hash, readBuffer)) {
      extraction.entryCut = true;
    }
  } else {
    Log("\t[Unarchiver] Extracting to file %s (length:%ld)\n", displayName.c_str(),
        static_cast<long>(length));
    UniqueFd file = OpenEntryFile(place, extraction, destinationPath, FileModeOf(type));
    if (!CopyContent(input, extraction, length, file, hash, readBuffer)) {
      extraction.entryCut = true;
    }
    if (!file.close()) CannotWrite(extraction);
    Log("[Unarchiver] Extracted %s length:%ld\n", displayName.c_str(), static_cast<long>(length));
  }

  // Entries that would run are made to (or run) only once the archive has verified.
  if (destinationPath.find("unpack200") != std::string::npos) {
    std::string entry = entryPath;
    if (pack200) entry += kPackedSuffix;
    Step(extraction, {PendingStep::Kind::kMakeExecutable, destination, std::move(entry)});
  }
  if (pack200) Step(extraction, {PendingStep::Kind::kUnpack200, destination, entryPath});
  return 0;
}

int ExtractArchive(RingBuffer& input, const std::string& destination, ArchiveExtraction* outer) {
  Log("[Unarchiver] [START] Extracting archive %s\n", destination.c_str());
  std::fflush(stdout);
  ArchiveExtraction extraction;
  extraction.destination = destination;
  extraction.creationMask = ReadCreationMask();
  extraction.outer = outer;
  int64_t signatureLength = kNoSignature;
  std::optional<std::string> signatureText;
  hash_state state;
  const bool hashing = RegisterMixedHash(state);
  std::optional<MixedHashStream> hash;
  if (hashing) hash.emplace(state);
  FieldList fields;
  // Content is read into the hash's room; the read buffer serves only when nothing is hashed.
  std::vector<uint8_t> readBuffer(hashing ? 0 : kArchiveReadBufferBytes);

  extraction.folders = std::make_unique<EntryFolders>(destination);
  while (ReadArchiveEntry(input, extraction, signatureLength, &signatureText,
                          hash ? &*hash : nullptr, &fields, readBuffer) != -1) {
  }
  // The digest is complete as soon as the stream before the signature block has been read.
  std::optional<MixedDigest> digest = hash ? hash->Finish() : std::nullopt;

  const rsa_key* key = LoadedPublicKey();
  if (signatureLength != kNoSignature) {
    Log("[Unarchiver] Verifying signature\n");
    const std::string text = signatureText.value_or("");
    std::vector<uint8_t> signature = HexToBytes(text, text.size() / 2 + 2);
    Log("[Unarchiver] Produced a signature of length %d\n", static_cast<int>(signature.size()));
    if (key == nullptr) {
      // Nothing to check against; an unsigned archive is taken the same way when no key is set.
      Log("[Unarchiver] No public key loaded: signature not checked.\n");
    } else if (digest && VerifySignature(signature, *digest, *key)) {
      Log("[Unarchiver] Archive signature verified.\n");
    } else {
      FailExtraction(extraction);
    }
  } else if (key != nullptr) {
    FailExtraction(extraction);
  }
  FinishVerified(extraction);
  Log("[Unarchiver] [END] Extracting archive %s\n", destination.c_str());
  return extraction.reachedEnd ? 0 : 1;
}

NextEntry ExtractNextEntry(RingBuffer& input, const std::string& destination) {
  ArchiveExtraction extraction;
  extraction.destination = destination;
  extraction.holdsSteps = false;
  int64_t signatureLength = kNoSignature;
  if (ReadArchiveEntry(input, extraction, signatureLength, nullptr, nullptr, nullptr,
                       SharedTransferBuffer()) == -1) {
    return NextEntry::kMissing;
  }
  return extraction.entryCut ? NextEntry::kCut : NextEntry::kWhole;
}
