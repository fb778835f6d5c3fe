// Checking a built archive the way the wrapper reads it: the file goes through a FileReader ring
// buffer into the system's own extraction chain (UnLZMAer, UnArchiver, signature check).
// Runs on the caller's thread plus the chain's stage threads; sets the process-wide public key,
// so it is for tools and process-level use, not for a process that extracts anything else.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace bundlekit {

// Extracts the compressed archive at `archivePath` into the existing folder `destination` in one
// decoding pass, with `publicKeyDer` (SubjectPublicKeyInfo) as the loaded key, or none when it
// is empty. Returns when the chain has finished; as in the wrapper, a signature that fails (or
// is missing while a key is loaded) empties the destination and ends the process with status 1
// inside the chain. False (with the reason) when the archive cannot be opened, the key cannot be
// imported, or the compressed stream did not decode to its end: then the destination holds
// what was extracted before the end and must not be used (extract into a fresh folder and move
// it into place only after true).
// Pack200 entries are unpacked with `unpack200` (a program path; empty: none set).
[[nodiscard]] bool ExtractArchiveFile(const std::string& archivePath,
                                      std::span<const uint8_t> publicKeyDer,
                                      const std::string& destination,
                                      const std::string& unpack200 = {},
                                      std::string* error = nullptr);

// What `bxbundle extract` and `verify` do with an archive, on top of ExtractArchiveFile: the
// archive goes into a fresh scratch folder, so that a failed check (which ends the process inside
// the chain) leaves nothing half-extracted. When the chain ends the process, an exit handler
// removes the scratch folder and prints the command's last line ("bxbundle extract: ..." with
// the stream's problem when it is known); this process may run one of them at a time.
struct ExtractOptions {
  std::string unpack200;  // the unpack200 tool for pack200 entries; empty: none
  bool quiet = false;     // without the extraction's log lines on standard output
};
// Extracts into a scratch folder beside `destination` (an empty folder, or none yet: its parent
// is created), which is moved there only when the archive decoded whole and, with a key, its
// signature verified. `summary` says what was done.
[[nodiscard]] bool ExtractIntoPlace(const std::string& archivePath,
                                    std::span<const uint8_t> publicKeyDer,
                                    const std::string& destination, const ExtractOptions& options,
                                    std::string* summary, std::string* error);
// Extracts into a scratch folder in the temporary folder and removes it: true only for an
// archive that decodes whole and whose signature verifies with the key.
[[nodiscard]] bool VerifyArchive(const std::string& archivePath,
                                 std::span<const uint8_t> publicKeyDer,
                                 const ExtractOptions& options, std::string* summary,
                                 std::string* error);

// While ExtractArchiveFile runs (for an exit handler, when the chain ends the process): why the
// archive's compressed stream did not decode whole, when that is known (it does not decode, or
// ends early); empty otherwise.
[[nodiscard]] std::string ActiveExtractionStreamProblem();

}  // namespace bundlekit
