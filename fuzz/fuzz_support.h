// What every fuzz target shares: the set-up of a target process (log lines away from the
// terminal, the exit hook), running a reader so that a specified process end is told apart from
// a crash, scratch folders for the readers that write files, and the key the seeds are signed
// with.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/signature.h"

// Once per process: standard output goes to /dev/null (FUZZ_VERBOSE=1 keeps it), libtomcrypt
// gets its big-number provider, and the exit hook is set so that ExitWithStatus ends only the
// calling thread.
void FuzzInit();

// Runs `body` on a thread of its own and waits for it. A process end that the code under test
// asks for (ExitWithStatus, on this thread or on a stage thread it started) ends that thread
// instead; the first such status since the call began is returned.
std::optional<int> RunUntilExit(const std::function<void()>& body);

// A folder that exists only while one input runs: Path() is empty at the start of each input.
// It sits two levels below the process's own root, and Check() aborts (a finding) when anything
// appeared beside it, so a reader that writes outside its destination is caught.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }
  // Empties the folder, after checking that nothing was written outside it.
  void Reset();

 private:
  std::string root_;
  std::string path_;
};

void WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes);

// The public key (SubjectPublicKeyInfo DER) the seed archives are signed with, made by
// fuzz_seeds at build time; empty when the seed folder holds none.
const std::vector<uint8_t>& SeedPublicKey();
// Loads the seed key as the process-wide key, or clears it.
void UseSeedKey(bool loaded);
