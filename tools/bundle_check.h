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

// While ExtractArchiveFile runs (for an exit handler, when the chain ends the process): why the
// archive's compressed stream did not decode whole, when that is known (it does not decode, or
// ends early); empty otherwise.
[[nodiscard]] std::string ActiveExtractionStreamProblem();

}  // namespace bundlekit
