// bxbundle tail: the tail's static fields and top-level entries, alone (Resources/Tail) or behind
// the tail marker on a copy of an executable.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/process.h"
#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"
#include "tools/installer_bundle.h"

namespace bxbundle {
namespace {

// `bxbundle verify` of the archive in a child process (the extraction chain ends its process on
// a failed check), with its output discarded.
bool VerifiesInChild(const std::string& archive, const std::string& publicKeyPath) {
  // Close-on-exec keeps this extra descriptor from staying open in the program that is started. If
  // opening fails the value is negative, which the close below allows for.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SpawnOptions options;
  options.standardOutput = null;
  // Sends the child's error output where its standard output goes, so that its messages do not mix
  // with this command's own.
  options.errorToOutput = true;
  pid_t pid = 0;
  // Runs this same executable again, so the check does not depend on a search path or on where
  // bxbundle is installed.
  int started = SpawnWithOptions(
      {"/proc/self/exe", "verify", "--in", archive, "--public-key", publicKeyPath, "--quiet"}, &pid,
      options);
  // The parent has no use for the descriptor once the start has been tried, whether or not it
  // worked.
  if (null >= 0) ::close(null);
  // A child that could not be started counts as an archive that did not verify.
  if (started != 0) return false;
  int status = WaitProcess(pid);
  // A negative status, an end by a signal and a nonzero exit code all mean false; a normal exit
  // with 0 is the one success.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The wrapper takes exactly this many top-level entries: five of the updater, one runtime, two
// of the application, each group only when its version is set.
std::size_t EntriesCalledFor(const bundlekit::TailFields& fields) {
  // With an updater and an application but no runtime this gives 5 + 0 + 2 = 7. All three versions
  // give 8, and none gives 0, so a tail without versions may hold no entries.
  return (fields.guVersion.empty() ? 0 : 5) + (fields.jreVersion.empty() ? 0 : 1) +
         (fields.appVersion.empty() ? 0 : 2);
}

}  // namespace

// Declares the tail command. The parser fills the static fields directly and gathers the three
// kinds of entry option in one ordered list. The returned function reads the public key, turns the
// list into archive entries, checks their number against the versions, checks the nested archives
// and writes the tail last, so that a refused input leaves the output file alone.
Command AddTailCommand(CLI::App& bxbundle) {
  struct Options {
    std::string out;
    std::string executable;
    bool forLauncher = false;
    bundlekit::TailFields fields;
    std::string publicKeyPath;
    OrderedValues entries;  // "entry", "pack200-entry" (ENTRY=FILE) or "folder-entry" (ENTRY)
    bool noVerify = false;
    // These values stand when their options are left out. The defaults named in the help texts
    // below must be changed together with them.
    Options() {
      fields.minSplashMs = "0";
      fields.canOverrideSplash = "0";
      fields.installType = "perm_user";
    }
  };
  auto options = std::make_shared<Options>();
  bundlekit::TailFields& fields = options->fields;
  CLI::App* command = AddCommand(
      bxbundle, "tail", "Writes a tail: the static properties, then the top-level entries.",
      "Entries are stored in the order given (--entry, --pack200-entry and --folder-entry\n"
      "mixed): five of the updater when --gu-version is set (\"lzma64\" first), then one of\n"
      "the runtime when --jre-version is set, then two of the application when --app-version\n"
      "is set. An entry whose path ends in \"p2.l2\" is a nested archive (from `archive`);\n"
      "with --public-key each must verify with that key, as the wrapper requires.\n"
      "With --executable the output is a copy of it, the tail marker and the tail; without,\n"
      "the tail alone (the bundle's Resources/Tail).");
  command->add_option("--out", options->out, "the file to write")->type_name("FILE")->required();
  command
      ->add_option("--executable", options->executable,
                   "append the tail to a copy of this executable")
      ->type_name("FILE");
  // Kept so that --required-java-version can exclude it: a launcher's tail has no such property,
  // and giving both is a parse error.
  CLI::Option* launcher =
      command->add_flag("--launcher", options->forLauncher,
                        "a launcher's tail (no \"Required Java Version\", no entry check)");
  // The name is a path component of the master folder and the component name of the
  // application's version folders, which the folder search splits at "-".
  command->add_option("--app-name", fields.appName, "\"App Name\": names the master folder")
      ->type_name("TEXT")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) {
            return bundlekit::IsValidComponentName(text)
                       ? std::string()
                       : "must be a name without '-' or '/', not '" + text + "'";
          },
          ""));
  // The wrapper compares these versions as numbers with installed version folders.
  command
      ->add_option("--app-version", fields.appVersion,
                   "\"App Version\"; empty for an online wrapper")
      ->type_name("N")
      ->check(WholeNumber());
  command
      ->add_option("--jre-version", fields.jreVersion,
                   "\"JRE Version\"; empty when no runtime is embedded")
      ->type_name("N")
      ->check(WholeNumber());
  command->add_option("--gu-version", fields.guVersion, "\"GU Version\" of the embedded updater")
      ->type_name("N")
      ->check(WholeNumber());
  command->add_option("--min-splash-ms", fields.minSplashMs, "\"Min Splash MS\" (default 0)")
      ->type_name("N");
  command
      ->add_option("--public-key", options->publicKeyPath,
                   "public key file (from keygen): \"Signature Public Key\"")
      ->type_name("FILE");
  command
      ->add_option("--can-override-splash", fields.canOverrideSplash,
                   "\"Can Override Splash\" (default 0)")
      ->type_name("0|1");
  command
      ->add_option("--install-type", fields.installType,
                   "\"Install Type\": perm_all, perm_user (default) or temporary")
      ->type_name("TYPE");
  command
      ->add_option("--silent-parameter", fields.silentParameter,
                   "\"Silent Parameter\": the argument that makes a run silent")
      ->type_name("ARG");
  command
      ->add_option("--required-java-version", fields.requiredJavaVersion,
                   "\"Required Java Version\" of a system runtime")
      ->type_name("V")
      ->excludes(launcher);
  command
      ->add_option("--update-url", fields.updateUrl,
                   "\"Update URL\", or D for the params file's update_url")
      ->type_name("URL");
  // The three entry options append to the same list, which preserves their order when they are
  // mixed. The order is part of the result, since the entries are stored as given and the first
  // one gets special treatment.
  AddOrderedOption(command, "--entry", options->entries, "ENTRY=FILE",
                   "a file entry (a nested archive when ENTRY ends in p2.l2)")
      ->check(EntryAndFile());
  AddOrderedOption(command, "--pack200-entry", options->entries, "ENTRY=FILE",
                   "a pack200 file entry")
      ->check(EntryAndFile());
  AddOrderedOption(command, "--folder-entry", options->entries, "ENTRY", "a folder entry")
      ->check(EntryPath());
  command->add_flag("--no-verify", options->noVerify,
                    "skip checking the nested archives against --public-key");

  return {
      command, [options] {
        Options& o = *options;
        // The key is read before any entry is looked at. The tail stores it as hex text, while the
        // child processes further down are given the path and read the file themselves.
        if (!o.publicKeyPath.empty()) {
          std::optional<bundlekit::Bytes> key = ReadPublicKey("tail", o.publicKeyPath);
          if (!key) return 1;
          o.fields.signaturePublicKey = bundlekit::ToHex(*key);
        }
        std::vector<bundlekit::ArchiveEntry> entries;
        for (const auto& [option, value] : o.entries) {
          // A folder entry is a bare path with no \"=FILE\" part, so it has to be dealt with
          // before the value is split.
          if (option == "folder-entry") {
            entries.push_back(bundlekit::FolderEntry(value));
            continue;
          }
          auto [path, file] = SplitNamedValue(value);
          // The two file kinds differ just in the type recorded. `path` is the name inside the
          // tail and `file` is the source on disk.
          entries.push_back(bundlekit::FileEntryFromDisk(
              path, file,
              std::string(option == "pack200-entry" ? bundlekit::kPack200Type
                                                    : bundlekit::kFileType)));
        }
        // A launcher's tail skips both the count check and the note about the first entry.
        if (!o.forLauncher) {
          // For example, --gu-version 2 with --jre-version 11 calls for 5 + 1 = 6 entries, and a
          // seventh is refused as much as a missing one.
          const std::size_t expected = EntriesCalledFor(o.fields);
          if (entries.size() != expected) {
            return Fail("tail", "the versions given call for " + std::to_string(expected) +
                                    " entries (5 with --gu-version, 1 with --jre-version, 2 "
                                    "with --app-version), not " +
                                    std::to_string(entries.size()));
          }
          // There is a first entry to look at here: a set updater version makes the expected count
          // at least 5, and the count has just been matched. A different name gives a note on the
          // error output, and the command goes on.
          if (!o.fields.guVersion.empty() && entries.front().path != kLzmaToolName) {
            std::fprintf(stderr,
                         "bxbundle tail: note: the first updater entry is '%s'; the wrapper "
                         "makes its first entry executable as \"lzma64\"\n",
                         entries.front().path.c_str());
          }
        }
        std::string error;
        // Applies to launcher tails as well, and with or without a key. It comes before the
        // signature checks, so a failure here starts no child process.
        if (!bundlekit::CheckNestedArchives(entries, &error)) return Fail("tail", error);
        // With the key in the tail the wrapper checks every nested archive against it and
        // ends the installation at one that fails: find that out now, through this tool's
        // own verify.
        if (!o.publicKeyPath.empty() && !o.forLauncher && !o.noVerify) {
          // Nested archives are verified one after another, with one child process for each, and
          // the first failure ends the command. Other entries are passed over.
          for (const bundlekit::ArchiveEntry& entry : entries) {
            if (!bundlekit::IsNestedArchiveEntry(entry)) continue;
            // The check needs the file on disk, not the entry's name in the tail; the message
            // gives both so that either can be found.
            if (!VerifiesInChild(entry.sourceFile, o.publicKeyPath)) {
              return Fail("tail", entry.sourceFile + " (entry " + entry.path +
                                      ") does not verify with the tail's public key; the "
                                      "wrapper would refuse it (bxbundle verify shows why)");
            }
          }
        }
        // An empty `executable` asks for the tail alone; otherwise the output is a copy of that
        // file with the tail behind it.
        if (!bundlekit::WriteTail(o.fields, entries, o.forLauncher, o.executable, o.out, &error)) {
          return Fail("tail", error);
        }
        std::printf("bxbundle tail: wrote %s (%s, %zu entries)\n", o.out.c_str(),
                    o.executable.empty() ? "tail file" : "executable with tail", entries.size());
        return 0;
      }};
}

}  // namespace bxbundle
