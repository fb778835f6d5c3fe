// bxbundle archive: a folder's archive stream, optionally signed and compressed, with extra
// entries from outside the folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"
#include "tools/installer_bundle.h"

namespace bxbundle {
namespace {

namespace fs = std::filesystem;

// Serves both the check of --format and the action. The action dereferences the result without
// testing it, which holds because the validator has already refused unknown names and the default
// "xz" is known here. A new format must also be added to the option's help texts.
std::optional<bundlekit::Compression> CompressionNamed(const std::string& name) {
  if (name == "xz") return bundlekit::Compression::kXz;
  if (name == "lzma") return bundlekit::Compression::kLzma;
  if (name == "none") return bundlekit::Compression::kNone;
  return std::nullopt;
}

// A previous output inside the folder would be packed into the next one (as a nested archive).
bool LiesInside(const std::string& out, const std::string& folder) {
  std::error_code code;
  fs::path folderPath = fs::weakly_canonical(folder, code);
  // The output is made absolute first, so a bare file name is judged by the current directory.
  // Resolving links and ".." on both sides lets different spellings of one folder compare equal,
  // and the output itself need not exist yet.
  fs::path outParent = fs::weakly_canonical(fs::absolute(out, code).parent_path(), code);
  // Paths are compared component by component. For the folder /a/b, an output in /a/b/c matches to
  // the folder's end and lies inside, while one in /a/bc differs at the second name, where a
  // comparison of plain strings would see a common prefix.
  auto [folderEnd, outEnd] =
      std::mismatch(folderPath.begin(), folderPath.end(), outParent.begin(), outParent.end());
  return !code && folderEnd == folderPath.end();
}

}  // namespace

Command AddArchiveCommand(CLI::App& bxbundle) {
  struct Options {
    std::string folder;
    std::string out;
    std::string keyPath;
    std::string format = "xz";
    CompressionOptions compression;
    // Both options append to this one list, which keeps the order in which they were mixed on the
    // command line; two separate lists would lose it.
    OrderedValues extraEntries;  // "pack200" or "nested", ENTRY=FILE
    ProgressOptions progress;
  };
  // The parser stores references to these fields and the action runs after this function has
  // returned. The action's copy of the shared pointer keeps them alive until then.
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(
      bxbundle, "archive",
      "Packs a folder into an archive stream, optionally signed and compressed.",
      "Entries: every folder and file below --folder, sorted by name, each folder before its\n"
      "contents; empty files are stored as zero-length entries. A file whose name ends in\n"
      "\"p2.l2\" is stored as a nested archive: it must be an archive made by this command.\n"
      "A signed archive ends with a signature block: RSA-PSS (salt 64) over the mixed hash\n"
      "(SHA-256 then Keccak-256) of every byte before it.");
  command->add_option("--folder", options->folder, "the folder to pack")
      ->type_name("DIR")
      ->required();
  command->add_option("--out", options->out, "the archive to write, normally NAME.p2.l2")
      ->type_name("FILE")
      ->required();
  command
      ->add_option("--key", options->keyPath,
                   "private key to sign with (from keygen); unsigned without it")
      ->type_name("FILE");
  command
      ->add_option("--format", options->format,
                   "xz (default), legacy lzma, or none (the plain stream)")
      ->type_name("xz|lzma|none")
      ->check(CLI::Validator(
          [](std::string& text) {
            // CLI11 takes an empty string from a validator as success and any other text as the
            // error message.
            return CompressionNamed(text) ? std::string() : "must be xz, lzma or none";
          },
          ""));
  AddCompressionOptions(command, options->compression, "compression preset (default 6)",
                        "xz compression threads, 0 for one per core (default); the output is "
                        "the same for every count");
  AddOrderedOption(command, "--pack200", options->extraEntries, "ENTRY=FILE",
                   "add FILE as a pack200 entry (unpacked to ENTRY); repeatable")
      ->check(EntryAndFile());
  AddOrderedOption(command, "--nested", options->extraEntries, "ENTRY=FILE",
                   "add FILE (an archive) as the nested archive ENTRY; repeatable")
      ->check(EntryAndFile());
  AddProgressOptions(command, options->progress,
                     "no progress line (shown on a terminal's standard error)");

  return {
      command, [options] {
        const Options& o = *options;
        const uint32_t preset = o.compression.Apply();
        // Checked before the key is read or the folder listed, so this mistake costs no work and
        // writes nothing.
        if (LiesInside(o.out, o.folder)) {
          return Fail("archive", "the output " + o.out + " lies inside the folder being packed");
        }
        // Stays empty without --key, and an empty key is what makes the archive unsigned, here and
        // in the closing message.
        bundlekit::Bytes privateDer;
        if (!o.keyPath.empty()) {
          std::optional<bundlekit::Bytes> der = ReadPrivateKey("archive", o.keyPath);
          if (!der) return 1;
          privateDer = std::move(*der);
        }
        std::string error;
        std::optional<std::vector<bundlekit::ArchiveEntry>> entries =
            bundlekit::ListFolderEntries(o.folder, &error);
        if (!entries) return Fail("archive", error);
        // Extra entries from outside the folder, after its own, in the order given.
        for (const auto& [option, value] : o.extraEntries) {
          auto [path, file] = SplitNamedValue(value);
          const bool nested = option == "nested";
          // Name and option must agree in both directions: --nested with the path "lib/x" and
          // --pack200 with "lib/x.p2.l2" are both refused.
          if (nested != path.ends_with(bundlekit::kNestedArchiveSuffix)) {
            return Fail("archive", nested
                                       ? "a nested archive entry's path must end in p2.l2: " + path
                                       : "a pack200 entry's path must not end in p2.l2: " + path);
          }
          // A nested archive has the same type as a plain file; its suffix alone sets it apart,
          // which is why the path was checked first.
          entries->push_back(bundlekit::FileEntryFromDisk(
              path, file, std::string(nested ? bundlekit::kFileType : bundlekit::kPack200Type)));
        }
        bundlekit::ProgressLine progress(o.progress.Mode(), stderr);
        // Nested archives are checked first, and a failure there skips the write, so a bad entry
        // is reported before any output is made.
        if (!bundlekit::CheckNestedArchives(*entries, &error) ||
            !bundlekit::WriteArchiveFile(fs::path(o.out).filename().string(), *entries, privateDer,
                                         *CompressionNamed(o.format), preset, o.out,
                                         bundlekit::ProgressSinkOf(progress), &error)) {
          return Fail("archive", error);
        }
        // Zeroed first, so the size prints as 0 should stat fail.
        struct stat info {};
        ::stat(o.out.c_str(), &info);
        std::printf("bxbundle archive: wrote %s: %zu entries, %s, %s, %lld bytes\n", o.out.c_str(),
                    entries->size(), privateDer.empty() ? "unsigned" : "signed", o.format.c_str(),
                    static_cast<long long>(info.st_size));
        return 0;
      }};
}

}  // namespace bxbundle
