// bxbundle: the bundle builder's command line. Each subcommand reads its options, hands the work
// to bundlekit and reports in one line; every failure is one "bxbundle <command>: ..." line on
// standard error and exit status 1. Single-threaded, except the extraction chain of `extract`
// and `verify`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/signature.h"
#include "platform/process.h"
#include "tools/bundle_check.h"
#include "tools/bundle_inputs.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"
#include "tools/progress_line.h"

namespace {

namespace fs = std::filesystem;
using bundlekit::Bytes;

// Turns a command line into one call of a run function: main looks the first word up in the table
// of Commands(), Parse checks the other words against that command's option list, and the run
// function fills a request, calls bundlekit and prints the result. Helpers that return nullopt
// have already printed the error line, so their callers just return 1. The bundle and site
// commands work in a forked child that the parent tidies up after. The extract and verify commands
// work in this process and lean on an exit handler, because the extraction may end the process.
// The file-level globals serve those signal and exit handlers, which receive no context.
struct OptionSpec {
  std::string_view name;       // without the leading "--"
  std::string_view valueName;  // empty: a switch without a value
  std::string_view help;
};

// The options in the order given (the order matters for entries and params).
struct Arguments {
  // Names are stored without the leading dashes, and a switch is stored with an empty value.
  // Repeated options stay as separate items, which is what lets RunArchive, RunTail and RunParams
  // walk mixed options in the order they were typed.
  std::vector<std::pair<std::string, std::string>> items;

  // Tells presence, not content: after "--jlink=" this is true while Get returns an empty string.
  // RuntimeOf relies on that difference to reject an option that was given without a usable value.
  bool Has(std::string_view name) const {
    for (const auto& item : items) {
      if (item.first == name) return true;
    }
    return false;
  }
  // The last value given for the option.
  std::optional<std::string> Get(std::string_view name) const {
    std::optional<std::string> value;
    for (const auto& item : items) {
      // Keeps overwriting instead of stopping at the first match, so "--preset 3 --preset 7"
      // yields 7. A switch that was given yields an empty string, and nullopt means the option did
      // not appear at all.
      if (item.first == name) value = item.second;
    }
    return value;
  }
  // For repeatable options such as --classpath or --jvm-option: the values come back in
  // command-line order, duplicates included, and the result is empty when the option was not
  // given.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& item : items) {
      if (item.first == name) values.push_back(item.second);
    }
    return values;
  }
};

// One row of the table in Commands(). The views point at string literals there, so copying a row
// is cheap and nothing has to own the text. The run function gets its own row back so that its
// messages can name the command.
struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view details;  // printed after the options by --help
  std::vector<OptionSpec> options;
  // Names without dashes. Parse refuses a command line that lacks one of them, and on that ground
  // the run functions dereference Get() for these names without a check. The "(required)" in an
  // option's help is only text, so a new mandatory option must be listed here as well.
  std::vector<std::string_view> required;
  int (*run)(const Command& command, const Arguments& args);
};

// Returns 1 so that a run function can end with "return Failure(...)", while helpers that return
// an optional or a bool call it for the message and ignore the result. The name is printed with an
// explicit length because a string_view promises no terminating null.
int Failure(const Command& command, const std::string& message) {
  std::fprintf(stderr, "bxbundle %.*s: %s\n", static_cast<int>(command.name.size()),
               command.name.data(), message.c_str());
  return 1;
}

void PrintHelp(const Command& command) {
  std::printf("Usage: bxbundle %.*s [options]\n\n%.*s\n\nOptions:\n",
              static_cast<int>(command.name.size()), command.name.data(),
              static_cast<int>(command.summary.size()), command.summary.data());
  for (const OptionSpec& option : command.options) {
    std::string left = "--" + std::string(option.name);
    // The left column is built first so that the name and its value placeholder are padded
    // together to 30 characters. A longer pair would push its help text to the right rather than
    // be cut.
    if (!option.valueName.empty()) left += " " + std::string(option.valueName);
    std::printf("  %-30s %.*s\n", left.c_str(), static_cast<int>(option.help.size()),
                option.help.data());
  }
  // Printed by hand because --help is in no command's option list: main answers it through
  // AsksForHelp before Parse runs, and Parse itself would call it an unknown option.
  std::printf("  %-30s %s\n", "--help", "show this help");
  if (!command.details.empty()) {
    std::printf("\n%.*s\n", static_cast<int>(command.details.size()), command.details.data());
  }
}

// "--name value" or "--name=value"; nullopt (after the error line) on anything unknown.
std::optional<Arguments> Parse(const Command& command, int argc, char** argv) {
  Arguments args;
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    // There are no positional arguments, so a word without two leading dashes is an error, and so
    // is a bare "--". A value never reaches this test, because the branch that takes the following
    // word as a value also steps over it.
    if (word.substr(0, 2) != "--" || word.size() == 2) {
      Failure(command, "unexpected argument '" + std::string(word) + "' (see bxbundle " +
                           std::string(command.name) + " --help)");
      return std::nullopt;
    }
    word.remove_prefix(2);
    std::optional<std::string> inlineValue;
    // Splits at the first "=" only, so "--param=NAME=VALUE" gives the option "param" and the value
    // "NAME=VALUE", which SplitPair divides later. The value must be copied out before the word is
    // shortened to the name.
    if (std::size_t eq = word.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(word.substr(eq + 1));
      word = word.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& option : command.options) {
      if (option.name == word) spec = &option;
    }
    if (spec == nullptr) {
      Failure(command, "unknown option --" + std::string(word) + " (see bxbundle " +
                           std::string(command.name) + " --help)");
      return std::nullopt;
    }
    if (spec->valueName.empty()) {
      // Tests whether an inline value was written, not whether it has content, so "--force=" is
      // refused just like "--force=yes".
      if (inlineValue) {
        Failure(command, "--" + std::string(word) + " takes no value");
        return std::nullopt;
      }
      args.items.emplace_back(std::string(word), "");
    } else if (inlineValue) {
      args.items.emplace_back(std::string(word), *inlineValue);
    } else if (i + 1 < argc) {
      // Takes the next word as it stands, even when it begins with dashes, so that "--extra-arg
      // --verbose" can pass a dashed argument on. AsksForHelp has to skip values by the same rule,
      // so the two must be changed together.
      args.items.emplace_back(std::string(word), argv[++i]);
    } else {
      Failure(command,
              "--" + std::string(word) + " needs a value (" + std::string(spec->valueName) + ")");
      return std::nullopt;
    }
  }
  // Checked after the whole line is read, so the order of options does not matter. Only presence
  // is tested: "--out=" passes here with an empty path.
  for (std::string_view name : command.required) {
    if (!args.Has(name)) {
      Failure(command, "--" + std::string(name) + " is required (see bxbundle " +
                           std::string(command.name) + " --help)");
      return std::nullopt;
    }
  }
  return args;
}

// True when "--help" stands where an option may, not as the value of one ("--extra-arg --help").
bool AsksForHelp(const Command& command, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--help") return true;
    // A word with "=" already carries its value, so nothing after it has to be skipped. Other
    // words without dashes are passed over here and left for Parse to reject.
    if (!word.starts_with("--") || word.find('=') != std::string_view::npos) continue;
    for (const OptionSpec& option : command.options) {
      // Follows Parse's rule for values: in "--out --help" the second word is the value of --out
      // and does not count as a request for help, whereas in "--force --help" it does, because
      // --force is a switch.
      if (option.name == word.substr(2) && !option.valueName.empty()) ++i;  // skip its value
    }
  }
  return false;
}

// ---- Shared option handling ------------------------------------------------------------------

// The progress display of long archive work: a line on a terminal, plain lines into a redirected
// standard error only with --progress, nothing with --quiet.
bundlekit::ProgressMode ProgressModeOf(const Arguments& args) {
  return bundlekit::ChooseProgressMode(args.Has("quiet"), args.Has("progress"),
                                       ::isatty(STDERR_FILENO) == 1);
}

// Accepts a decimal number that fills the whole text and lies between low and high, both included.
// With the bounds 0 and 9, "9" passes, while "10", "9x" and "-1" give nullopt. Callers print their
// own message, since only they know the option's name.
std::optional<long> ParseNumber(std::string_view text, long low, long high) {
  // Needed because strtol on an empty string converts nothing and leaves the end pointer at the
  // terminating null, so "--preset=" would otherwise pass as 0.
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it on success, so a leftover value from an
  // earlier call would make a good number look bad. The check matters for very long digit strings,
  // where strtol returns the nearest limit.
  errno = 0;
  long value = std::strtol(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

// "NAME=VALUE" split at the first "=".
std::optional<std::pair<std::string, std::string>> SplitPair(const std::string& text) {
  // "a=b=c" splits into "a" and "b=c", and "a=" into "a" and an empty value. Text without "=" or
  // with nothing in front of it is refused, so callers can count on a name that is not empty.
  std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

// Entry paths given on the command line stay inside the destination, as the reader requires.
bool IsSafeEntryPath(std::string_view path) {
  // A leading slash would make the path absolute, and a trailing one would end in an empty part.
  // Folder entries are held to this as well, so they are given as "lib", not "lib/".
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  // Walks the parts between slashes and compares each as a whole, so "a/../b" and "a//b" are
  // refused while "a..b" is an ordinary name. The loop ends at the part that has no slash after
  // it.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// An "ENTRY=FILE" option as a file entry of the given type, streamed from FILE; nullopt after
// the error line.
std::optional<bundlekit::ArchiveEntry> FileEntryOption(const Command& command,
                                                       const std::string& option,
                                                       const std::string& value,
                                                       std::string_view type) {
  // The first "=" ends the entry path: "lib/a.jar=/tmp/x=1.jar" stores the file /tmp/x=1.jar as
  // lib/a.jar. An entry path given this way therefore cannot contain "=" itself, while the file
  // name can.
  auto pair = SplitPair(value);
  if (!pair || !IsSafeEntryPath(pair->first)) {
    Failure(command,
            "--" + option + " takes ENTRY=FILE with a relative entry path, not '" + value + "'");
    return std::nullopt;
  }
  // The reader would take such a file for the signature block and stop there.
  if (pair->first == bundlekit::kSignatureBlockName) {
    Failure(command, "--" + option + ": " + pair->first + " is the signature block's name");
    return std::nullopt;
  }
  return bundlekit::FileEntryFromDisk(pair->first, pair->second, std::string(type));
}

// Hands back the file's bytes only after they have proved usable as a private key, so commands
// that pack a lot of data find a wrong file before the long work starts.
std::optional<Bytes> ReadPrivateKey(const Command& command, const std::string& path) {
  std::string error;
  std::optional<Bytes> der = bundlekit::ReadWholeFile(path, &error);
  if (!der) {
    Failure(command, "cannot read the private key: " + error);
    return std::nullopt;
  }
  // The derived public key is thrown away; deriving it is the test that the bytes hold a private
  // key. RunPublicKey builds on this when it derives the key again and uses the result without a
  // check.
  if (!bundlekit::PublicKeyOf(*der, &error)) {
    Failure(command, path + ": " + error);
    return std::nullopt;
  }
  return der;
}

// A public key file holds the hex text of the DER SubjectPublicKeyInfo (as keygen writes it).
std::optional<std::string> ReadPublicKeyHex(const Command& command, const std::string& path) {
  std::string error;
  std::optional<Bytes> text = bundlekit::ReadWholeFile(path, &error);
  if (!text) {
    Failure(command, "cannot read the public key: " + error);
    return std::nullopt;
  }
  // The file is text, but ReadWholeFile delivers bytes, so they are viewed as characters here
  // without a copy. The view must not outlive the buffer, which stays in scope for the call.
  std::optional<Bytes> der = bundlekit::FromHex(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!der || der->empty()) {
    Failure(command, path + ": not a public key file (hex text of a DER key expected)");
    return std::nullopt;
  }
  // LibTomCrypt's RSA functions need a math provider to be chosen before they are used, so this
  // comes ahead of both LoadPublicKey and rsa_export.
  UseTomMath();
  PublicKey key = LoadPublicKey(*der);
  // A key that loads but is of the private type is refused too, so a private key file passed by
  // mistake does not go on to the export.
  if (!key || key->type != PK_PUBLIC) {
    Failure(command, path + ": not an RSA public key");
    return std::nullopt;
  }
  // Whatever DER form the file held, the tail carries the SubjectPublicKeyInfo.
  Bytes spki(16384);
  // rsa_export reads this as the buffer's capacity and writes back the number of bytes used. The
  // buffer is cut to that number afterwards; without the cut, the unused zero bytes would be
  // turned into hex as part of the key.
  unsigned long size = spki.size();
  if (rsa_export(spki.data(), &size, PK_PUBLIC | PK_STD, key.get()) != CRYPT_OK) {
    Failure(command, path + ": the public key cannot be exported");
    return std::nullopt;
  }
  spki.resize(size);
  return bundlekit::ToHex(spki);
}

// Also when spelled differently ("k" and "./k"): the public key would replace the private one.
bool NameOneFile(const std::string& a, const std::string& b) {
  // Resolves links, "." and ".." in the part of each path that exists and takes the rest as
  // written, so it also works for files that are yet to be created. In /w, both "k" and "./k"
  // become /w/k.
  std::error_code code;
  return a == b || fs::weakly_canonical(fs::absolute(a, code), code) ==
                       fs::weakly_canonical(fs::absolute(b, code), code);
}

// True means that the error line has been printed and the caller must stop with status 1. Used by
// the two commands that write key files, keygen and pubkey.
bool RefuseExisting(const Command& command, const Arguments& args, const std::string& path) {
  struct stat info {};
  // lstat looks at the name itself and does not follow a link, so a symbolic link whose target is
  // missing still counts as existing and is not replaced without --force.
  if (!args.Has("force") && ::lstat(path.c_str(), &info) == 0) {
    Failure(command, path + " exists (--force replaces it)");
    return true;
  }
  return false;
}

// The last step of pubkey, params, launchfile and lso: it writes the finished bytes, prints the
// success line and returns the exit status. The text in "what" is the noun shown in front of the
// path.
int WriteOutput(const Command& command, const std::string& path, const Bytes& bytes, mode_t mode,
                const char* what) {
  std::string error;
  if (!bundlekit::WriteFileAtomically(path, bytes, mode, &error)) return Failure(command, error);
  std::printf("bxbundle %.*s: wrote %s %s (%zu bytes)\n", static_cast<int>(command.name.size()),
              command.name.data(), what, path.c_str(), bytes.size());
  return 0;
}

// ---- keygen ----------------------------------------------------------------------------------

int RunKeygen(const Command& command, const Arguments& args) {
  std::string privatePath = *args.Get("private");
  std::string publicPath = *args.Get("public");
  long bits = bundlekit::kDefaultKeyBits;
  if (auto text = args.Get("bits")) {
    auto value = ParseNumber(*text, bundlekit::kMinKeyBits, bundlekit::kMaxKeyBits);
    // ParseNumber enforces the range and the remainder test keeps the key a whole number of bytes:
    // 2048 passes, while 2050 leaves 2 and is refused. The order matters, because the value may be
    // dereferenced only once it is known to exist.
    if (!value || *value % 8 != 0) {
      return Failure(command, "--bits must be a multiple of 8 from " +
                                  std::to_string(bundlekit::kMinKeyBits) + " to " +
                                  std::to_string(bundlekit::kMaxKeyBits));
    }
    bits = *value;
  }
  if (NameOneFile(privatePath, publicPath)) {
    return Failure(command, "--private and --public name one file");
  }
  // Both paths are checked before a key is generated. Otherwise an existing public file would be
  // noticed only after the slow generation, possibly with the new private key already written.
  if (RefuseExisting(command, args, privatePath) || RefuseExisting(command, args, publicPath)) {
    return 1;
  }
  std::string error;
  std::optional<bundlekit::KeyPair> pair =
      bundlekit::GenerateKeyPair(static_cast<int>(bits), &error);
  if (!pair) return Failure(command, error);
  // The same text form that RunPublicKey writes: hex digits and one line feed. ReadPublicKeyHex
  // reads such files back, so the two writers and that reader have to agree on the format.
  std::string hex = bundlekit::ToHex(pair->publicKeyDer) + "\n";
  // The private key file is created 0600 and stays so.
  if (!bundlekit::WriteFileAtomically(privatePath, pair->privateKeyDer, 0600, &error) ||
      !bundlekit::WriteFileAtomically(publicPath, Bytes(hex.begin(), hex.end()), 0644, &error)) {
    return Failure(command, error);
  }
  std::printf(
      "bxbundle keygen: wrote a %ld-bit private key to %s (mode 0600) and its public key "
      "to %s\n",
      bits, privatePath.c_str(), publicPath.c_str());
  return 0;
}

// Rebuilds the file that keygen writes beside the private key, which helps when only the private
// key was kept. The key is read and tested before the output path is looked at, and nothing is
// written if either step fails.
int RunPublicKey(const Command& command, const Arguments& args) {
  std::string publicPath = *args.Get("public");
  // Comes first and holds even with --force, which would otherwise let the public key overwrite
  // the private key it was derived from.
  if (NameOneFile(*args.Get("private"), publicPath)) {
    return Failure(command, "--private and --public name one file");
  }
  std::optional<Bytes> privateDer = ReadPrivateKey(command, *args.Get("private"));
  if (!privateDer) return 1;
  if (RefuseExisting(command, args, publicPath)) return 1;
  // Dereferenced below without a check because ReadPrivateKey has already derived a public key
  // from these same bytes.
  std::optional<Bytes> publicDer = bundlekit::PublicKeyOf(*privateDer);
  std::string hex = bundlekit::ToHex(*publicDer) + "\n";
  return WriteOutput(command, publicPath, Bytes(hex.begin(), hex.end()), 0644, "public key");
}

// ---- archive ---------------------------------------------------------------------------------

std::optional<bundlekit::Compression> ParseFormat(const std::string& text) {
  if (text == "xz") return bundlekit::Compression::kXz;
  if (text == "lzma") return bundlekit::Compression::kLzma;
  if (text == "none") return bundlekit::Compression::kNone;
  return std::nullopt;
}

constexpr long kMaxThreadsOption = 1024;

// --preset, --extreme and --threads (set for the whole process); nullopt after the error line.
std::optional<uint32_t> PresetOf(const Command& command, const Arguments& args) {
  // The level is settled first and the extreme flag is added to it afterwards, so "--extreme
  // --preset 3" and "--preset 3 --extreme" give the same result: level 3 with the flag set.
  uint32_t preset = bundlekit::kDefaultPreset;
  if (auto text = args.Get("preset")) {
    auto value = ParseNumber(*text, 0, 9);
    if (!value) {
      Failure(command, "--preset must be 0 to 9");
      return std::nullopt;
    }
    preset = static_cast<uint32_t>(*value);
  }
  if (args.Has("extreme")) preset |= bundlekit::kExtremePresetFlag;
  if (auto text = args.Get("threads")) {
    auto value = ParseNumber(*text, 0, kMaxThreadsOption);
    if (!value) {
      Failure(command,
              "--threads must be 0 (one per core) to " + std::to_string(kMaxThreadsOption));
      return std::nullopt;
    }
    // A side effect that the return value does not show: the thread count is a process-wide
    // setting. It has to be made before compression starts, and in bundle and site before the
    // fork, so that the child inherits it. Without --threads the setting is left untouched.
    bundlekit::SetCompressionThreads(static_cast<uint32_t>(*value));
  }
  return preset;
}

// Cheap checks come first: the format, the preset, the output's place and the key are all dealt
// with before the folder is listed, so a mistyped option does not cost a walk through a large
// tree.
int RunArchive(const Command& command, const Arguments& args) {
  std::string folder = *args.Get("folder");
  std::string out = *args.Get("out");
  auto format = ParseFormat(args.Get("format").value_or("xz"));
  if (!format) return Failure(command, "--format must be xz, lzma or none");
  std::optional<uint32_t> preset = PresetOf(command, args);
  if (!preset) return 1;

  // A previous output inside the folder would be packed into the next one (as a nested archive).
  std::error_code code;
  fs::path folderPath = fs::weakly_canonical(folder, code);
  // The output usually does not exist yet, so its parent folder is what gets compared. It is made
  // absolute first, because a bare file name has no parent path of its own.
  fs::path outParent = fs::weakly_canonical(fs::absolute(out, code).parent_path(), code);
  // Compares path components, not characters. With the folder /w/app, an output in /w/app/out
  // matches the whole folder path and is refused, while /w/app2 differs at its last component and
  // is allowed; a plain string prefix test would confuse the two.
  auto [folderEnd, outEnd] =
      std::mismatch(folderPath.begin(), folderPath.end(), outParent.begin(), outParent.end());
  if (!code && folderEnd == folderPath.end()) {
    return Failure(command, "the output " + out + " lies inside the folder being packed");
  }

  // Empty stands for an unsigned archive. Both the writer and the final "signed" or "unsigned"
  // text go by this, so a given key must either fill it or end the command.
  Bytes privateDer;
  if (auto keyPath = args.Get("key")) {
    std::optional<Bytes> der = ReadPrivateKey(command, *keyPath);
    if (!der) return 1;
    privateDer = std::move(*der);
  }

  std::string error;
  std::optional<std::vector<bundlekit::ArchiveEntry>> entries =
      bundlekit::ListFolderEntries(folder, &error);
  if (!entries) return Failure(command, error);
  // Extra entries from outside the folder, after its own, in the order given.
  for (const auto& [name, value] : args.items) {
    // Both options are handled in a single pass over the items, since two separate passes with
    // All() would lose the order in which they were mixed.
    if (name != "pack200" && name != "nested") continue;
    std::optional<bundlekit::ArchiveEntry> entry = FileEntryOption(
        command, name, value, name == "pack200" ? bundlekit::kPack200Type : bundlekit::kFileType);
    if (!entry) return 1;
    // Type and path must agree. Both kinds of plain entry are created with the same file type, so
    // it is the suffix that marks an entry as a nested archive, and --nested without it would
    // quietly store an ordinary file.
    if (name == "nested" && !entry->path.ends_with(bundlekit::kNestedArchiveSuffix)) {
      return Failure(command, "a nested archive entry's path must end in p2.l2: " + entry->path);
    }
    // The opposite case: the suffix marks a nested archive, which an entry of the pack200 type is
    // not, so this combination is refused rather than written with two meanings.
    if (name == "pack200" && entry->path.ends_with(bundlekit::kNestedArchiveSuffix)) {
      return Failure(command, "a pack200 entry's path must not end in p2.l2: " + entry->path);
    }
    entries->push_back(std::move(*entry));
  }
  // The progress line counts against the contents' total size.
  bundlekit::ProgressLine progress(ProgressModeOf(args), stderr);
  const std::string progressName = fs::path(out).filename().string();
  uint64_t progressTotal = 0;
  for (const bundlekit::ArchiveEntry& entry : *entries) {
    struct stat source {};
    // An entry either holds its content in memory or names a file to be read later, so the two
    // sizes come from different places. A file that cannot be examined adds nothing here; that
    // affects only the display, and the writer deals with the file itself.
    if (entry.sourceFile.empty()) {
      progressTotal += entry.content.size();
    } else if (::stat(entry.sourceFile.c_str(), &source) == 0) {
      progressTotal += static_cast<uint64_t>(source.st_size);
    }
  }
  // Called by the writer with running counts. The final false marks the line as still in progress;
  // the call with true after the archive is written closes it.
  auto observe = [&](const bundlekit::CompressionCount& count) {
    progress.Update(progressName, count.bytesIn, progressTotal, count.bytesOut, false);
  };
  // The nested archives are checked before the writer starts, and the short-circuit keeps an
  // output from being written when one is refused. Whichever step fails has left its reason in the
  // same error string.
  if (!bundlekit::CheckNestedArchives(*entries, &error) ||
      !bundlekit::WriteCompressedArchive(*entries, privateDer, *format, *preset, out, &error,
                                         observe)) {
    return Failure(command, error);
  }
  // Zero-initialised, so that the size is reported as 0 rather than as garbage if the file cannot
  // be examined. The size serves both the closing progress line and the report.
  struct stat info {};
  ::stat(out.c_str(), &info);
  progress.Update(progressName, 0, progressTotal, static_cast<uint64_t>(info.st_size), true);
  std::printf("bxbundle archive: wrote %s: %zu entries, %s, %s, %lld bytes\n", out.c_str(),
              entries->size(), privateDer.empty() ? "unsigned" : "signed",
              args.Get("format").value_or("xz").c_str(), static_cast<long long>(info.st_size));
  return 0;
}

// ---- tail ------------------------------------------------------------------------------------

// `bxbundle verify` of the archive in a child process (the extraction chain ends its process on
// a failed check), with its output discarded.
bool VerifiesInChild(const std::string& archive, const std::string& publicKeyPath) {
  // Opened close-on-exec so that this descriptor does not leak into the child under its own
  // number; the spawn options put it in place as the child's output. The parent's copy is closed
  // as soon as the child has been started.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SpawnOptions options;
  options.standardOutput = null;
  options.errorToOutput = true;
  pid_t pid = 0;
  // /proc/self/exe runs this same program wherever it is installed, without a search on PATH. The
  // arguments go over as separate strings with no shell between, so spaces or quotes in a path
  // need no escaping.
  int started = SpawnWithOptions(
      {"/proc/self/exe", "verify", "--in", archive, "--public-key", publicKeyPath, "--quiet"}, &pid,
      options);
  if (null >= 0) ::close(null);
  if (started != 0) return false;
  int status = WaitProcess(pid);
  // True only for a normal exit with status 0. A child that was ended by a signal counts as not
  // verified, and so does a failed wait, which shows as a negative status.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Works from cheap to costly: fields and options are checked, the entries are collected and
// counted, the nested archives are examined and verified, and only then is the output written. A
// refusal at any of these steps leaves no file from this run.
int RunTail(const Command& command, const Arguments& args) {
  bundlekit::TailFields fields;
  fields.appName = args.Get("app-name").value_or("");
  fields.appVersion = args.Get("app-version").value_or("");
  fields.jreVersion = args.Get("jre-version").value_or("");
  fields.guVersion = args.Get("gu-version").value_or("");
  // Numbers travel as text in the tail's fields, so the default is the string "0" and not a
  // number.
  fields.minSplashMs = args.Get("min-splash-ms").value_or("0");
  fields.canOverrideSplash = args.Get("can-override-splash").value_or("0");
  fields.installType = args.Get("install-type").value_or("perm_user");
  fields.silentParameter = args.Get("silent-parameter").value_or("");
  fields.requiredJavaVersion = args.Get("required-java-version").value_or("");
  fields.updateUrl = args.Get("update-url").value_or("");
  if (auto keyPath = args.Get("public-key")) {
    std::optional<std::string> hex = ReadPublicKeyHex(command, *keyPath);
    if (!hex) return 1;
    fields.signaturePublicKey = *hex;
  }
  // The wrapper compares these versions as numbers with installed version folders.
  for (std::string_view option : {"app-version", "jre-version", "gu-version"}) {
    // An empty version is meaningful: it says that the group is absent. It therefore passes here
    // and later counts as zero entries, and only a version that is present has to be a number.
    std::string value = args.Get(option).value_or("");
    if (!value.empty() && !bundlekit::IsWholeNumber(value)) {
      return Failure(command,
                     "--" + std::string(option) + " must be a whole number, not '" + value + "'");
    }
  }
  // The name is a path component of the master folder and the component name of the
  // application's version folders, which the folder search splits at "-".
  if (!bundlekit::IsValidComponentName(fields.appName)) {
    return Failure(command,
                   "--app-name must be a name without '-' or '/', not '" + fields.appName + "'");
  }
  bool forLauncher = args.Has("launcher");
  // Refused rather than ignored, so that nobody believes a requirement was stored that the
  // launcher's tail does not carry.
  if (forLauncher && args.Has("required-java-version")) {
    return Failure(command, "a launcher's tail has no --required-java-version");
  }

  std::vector<bundlekit::ArchiveEntry> entries;
  for (const auto& [name, value] : args.items) {
    // All three entry options are handled in one loop because the tail stores entries in the order
    // given. This option names just a path, with no "=FILE" part, so it needs its own path check
    // instead of FileEntryOption.
    if (name == "folder-entry") {
      if (!IsSafeEntryPath(value)) return Failure(command, "not a relative entry path: " + value);
      entries.push_back(bundlekit::FolderEntry(value));
      continue;
    }
    if (name != "entry" && name != "pack200-entry") continue;
    std::optional<bundlekit::ArchiveEntry> entry =
        FileEntryOption(command, name, value,
                        name == "pack200-entry" ? bundlekit::kPack200Type : bundlekit::kFileType);
    if (!entry) return 1;
    entries.push_back(std::move(*entry));
  }
  // The wrapper takes exactly this many top-level entries: five of the updater, one runtime,
  // two of the application, each group only when its version is set.
  if (!forLauncher) {
    // An installer with an updater and an application but no runtime gives 5 + 0 + 2 = 7; with a
    // runtime it is 8. With no version set the expected count is 0, so any entry at all is then
    // refused.
    std::size_t expected = (fields.guVersion.empty() ? 0 : 5) +
                           (fields.jreVersion.empty() ? 0 : 1) +
                           (fields.appVersion.empty() ? 0 : 2);
    if (entries.size() != expected) {
      return Failure(command, "the versions given call for " + std::to_string(expected) +
                                  " entries (5 with --gu-version, 1 with --jre-version, 2 with "
                                  "--app-version), not " +
                                  std::to_string(entries.size()));
    }
    // Reading the front entry is allowed because the count check above has passed: a set updater
    // version means at least five entries. Another name draws only a note, and the tail is still
    // written.
    if (!fields.guVersion.empty() && entries.front().path != "lzma64") {
      std::fprintf(stderr,
                   "bxbundle tail: note: the first updater entry is '%s'; the wrapper "
                   "makes its first entry executable as \"lzma64\"\n",
                   entries.front().path.c_str());
    }
  }
  std::string executable = args.Get("executable").value_or("");
  std::string out = *args.Get("out");
  std::string error;
  if (!bundlekit::CheckNestedArchives(entries, &error)) return Failure(command, error);
  // With the key in the tail the wrapper checks every nested archive against it and ends the
  // installation at one that fails: find that out now, through this tool's own verify.
  if (auto keyPath = args.Get("public-key"); keyPath && !forLauncher && !args.Has("no-verify")) {
    // Only nested archives carry a signature of their own, so other entries are skipped. Each
    // nested one is extracted in a separate process, and the first failure ends the command before
    // the tail is written.
    for (const bundlekit::ArchiveEntry& entry : entries) {
      if (!bundlekit::IsNestedArchiveEntry(entry)) continue;
      if (!VerifiesInChild(entry.sourceFile, *keyPath)) {
        return Failure(command, entry.sourceFile + " (entry " + entry.path +
                                    ") does not verify with the tail's public key; the wrapper "
                                    "would refuse it (bxbundle verify shows why)");
      }
    }
  }
  if (!bundlekit::WriteTail(fields, entries, forLauncher, executable, out, &error)) {
    return Failure(command, error);
  }
  std::printf("bxbundle tail: wrote %s (%s, %zu entries)\n", out.c_str(),
              executable.empty() ? "tail file" : "executable with tail", entries.size());
  return 0;
}

// ---- params ----------------------------------------------------------------------------------

int RunParams(const Command& command, const Arguments& args) {
  std::vector<bundlekit::Param> params;
  std::string error;
  for (const auto& [name, value] : args.items) {
    // Three options share one list so that their mixed order survives into the file. The --out and
    // --leading items also pass through here and are skipped.
    if (name != "param" && name != "param-file" && name != "param-base64") continue;
    auto pair = SplitPair(value);
    if (!pair)
      return Failure(command, "--" + name + " takes NAME=" + (name == "param" ? "VALUE" : "FILE") +
                                  ", not '" + value + "'");
    if (name == "param") {
      params.push_back({pair->first, pair->second});
      continue;
    }
    // The content is taken byte for byte, so a line feed at the end of a --param-file file becomes
    // part of the value. With --param-base64 the bytes are encoded first, which suits binary
    // content such as an image.
    std::optional<Bytes> content = bundlekit::ReadWholeFile(pair->second, &error);
    if (!content) return Failure(command, error);
    params.push_back({pair->first, name == "param-base64"
                                       ? bundlekit::Base64Encode(*content)
                                       : std::string(content->begin(), content->end())});
  }
  // Stays empty without --leading, in which case nothing is put in front of the marker.
  Bytes leading;
  if (auto path = args.Get("leading")) {
    std::optional<Bytes> content = bundlekit::ReadWholeFile(*path, &error);
    if (!content) return Failure(command, error);
    leading = std::move(*content);
  }
  std::optional<Bytes> bytes = bundlekit::BuildParams(params, leading, &error);
  if (!bytes) return Failure(command, error);
  return WriteOutput(command, *args.Get("out"), *bytes, 0644, "params file");
}

// ---- launchfile and lso -------------------------------------------------------------------------

int RunLaunchFile(const Command& command, const Arguments& args) {
  bundlekit::LaunchFile launch;
  if (auto text = args.Get("version")) {
    auto value =
        ParseNumber(*text, bundlekit::kMinLaunchFileVersion, bundlekit::kMaxLaunchFileVersion);
    if (!value) return Failure(command, "--version must be 1 to 6");
    launch.version = static_cast<int>(*value);
  }
  // Fields that only later versions carry would be silently lost.
  struct Since {
    // Pairs an option with the first version whose file has room for it. A new versioned field
    // needs a row here, or a file of an older version would drop the value without a word.
    std::string_view option;
    int version;
  };
  for (Since since :
       {Since{"jre-compat-class", 3}, Since{"post-install-class", 4},
        Since{"pre-uninstall-class", 4}, Since{"jvm-option", 5}, Since{"must-fork", 6}}) {
    // With "--version 4 --jvm-option X" this stops with "needs --version 5 or later". Without
    // --version the structure's own default applies, so the comparison runs after the option has
    // been read.
    if (args.Has(since.option) && launch.version < since.version) {
      return Failure(command, "--" + std::string(since.option) + " needs --version " +
                                  std::to_string(since.version) + " or later");
    }
  }
  for (std::string_view option : {"jvm-mem", "jvm-stack"}) {
    if (auto text = args.Get(option)) {
      // The launch reads the value as a 32-bit number.
      auto value = ParseNumber(*text, 0, INT32_MAX);
      // Zero is a valid answer and means that no such limit is set, so the test is for a missing
      // number and not for a zero one.
      if (!value) {
        return Failure(command, "--" + std::string(option) + " takes megabytes, 0 (none) to " +
                                    std::to_string(INT32_MAX));
      }
      (option == "jvm-mem" ? launch.jvmMemMb : launch.jvmStackMb) = *value;
    }
  }
  // From here on options are only copied: Get for single values, Has for switches and All for
  // repeatable ones. The range and version checks above must stay in front, since BuildLaunchFile
  // receives the finished structure.
  launch.mainClass = *args.Get("class");
  launch.classOnUpdate = args.Get("class-on-update").value_or("");
  launch.appName = args.Get("app-name").value_or("");
  launch.osIcns = args.Get("os-icns").value_or("");
  launch.urlRequired = args.Has("url-required");
  launch.classpath = args.All("classpath");
  launch.extraArgs = args.All("extra-arg");
  launch.jreCompatibilityClass = args.Get("jre-compat-class").value_or("");
  launch.postInstallClass = args.Get("post-install-class").value_or("");
  launch.preUninstallClass = args.Get("pre-uninstall-class").value_or("");
  launch.appJvmOptions = args.All("jvm-option");
  launch.mustFork = args.Has("must-fork");
  std::string error;
  std::optional<Bytes> bytes = bundlekit::BuildLaunchFile(launch, &error);
  if (!bytes) return Failure(command, error);
  return WriteOutput(command, *args.Get("out"), *bytes, 0644, "launch file");
}

// The JVM options are passed on in the order given and may be none at all, because only --out is
// required.
int RunLso(const Command& command, const Arguments& args) {
  std::string error;
  std::optional<Bytes> bytes = bundlekit::BuildLsoFile(args.All("option"), &error);
  if (!bytes) return Failure(command, error);
  return WriteOutput(command, *args.Get("out"), *bytes, 0644, "options file");
}

// ---- bundle and site -------------------------------------------------------------------------

// A built executable of this tree (bxbundle is <build>/tools/bxbundle), or empty.
std::string BuiltExecutable(std::string_view relative) {
  std::error_code code;
  // Follows the link to the running program: from /b/tools/bxbundle, going up twice gives /b, and
  // "wrapper/wrapper" then leads to /b/wrapper/wrapper. An empty result covers both an unreadable
  // link and a missing file, and callers answer it by asking for an explicit path.
  fs::path self = fs::read_symlink("/proc/self/exe", code);
  if (code) return {};
  fs::path candidate = self.parent_path().parent_path() / relative;
  return fs::is_regular_file(candidate, code) ? candidate.string() : std::string();
}

// --runtime HOME or --jlink MODULES (with --jdk), and --jre-version; nullopt after the error
// line, an empty source when neither is given.
std::optional<bundlekit::RuntimeSource> RuntimeOf(const Command& command, const Arguments& args,
                                                  bool* given) {
  // The fields are filled before the checks, but the result may be used only when *given is true.
  // Without a runtime option, callers leave the request's own runtime field alone.
  bundlekit::RuntimeSource source;
  source.home = args.Get("runtime").value_or("");
  source.jlinkModules = args.Get("jlink").value_or("");
  source.jdkHome = args.Get("jdk").value_or("");
  source.version = args.Get("jre-version").value_or("");
  *given = args.Has("runtime") || args.Has("jlink");
  if (args.Has("runtime") && args.Has("jlink")) {
    Failure(command, "give --runtime or --jlink, not both");
    return std::nullopt;
  }
  // Catches an option that is present but empty, as a script produces from an unset variable.
  // Going by the empty string alone would turn that mistake into a bundle without a runtime.
  if ((args.Has("runtime") && source.home.empty()) ||
      (args.Has("jlink") && source.jlinkModules.empty())) {
    Failure(command, args.Has("jlink") ? "--jlink needs modules (e.g. java.base)"
                                       : "--runtime needs a runtime home");
    return std::nullopt;
  }
  // Without this, giving --jdk but forgetting --jlink would silently build an installer with no
  // runtime in it.
  if (!*given && (args.Has("jdk") || args.Has("jre-version"))) {
    Failure(command, "--jdk and --jre-version belong to --runtime or --jlink");
    return std::nullopt;
  }
  return source;
}

// The scratch folders that the bundle and site writers keep beside their output until the
// result is renamed into place.
std::vector<std::string> ScratchFoldersBeside(const std::string& out) {
  std::vector<std::string> found;
  fs::path where(out);
  // For the output dist/App.app this looks in dist for names that begin with ".App.app.partial-"
  // or ".App.app.inputs-". The pattern has to stay in step with the names that the writers give
  // their folders, or an interrupted run would leave them behind.
  const std::string prefix = "." + where.filename().string() + ".";
  std::error_code code;
  fs::path parent = where.has_parent_path() ? where.parent_path() : fs::path(".");
  // The error code overload turns an unreadable or missing parent folder into an empty list
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator(parent, code)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix + "partial-") || name.starts_with(prefix + "inputs-")) {
      found.push_back(entry.path().string());
    }
  }
  // RunInterruptible searches this list with binary_search, which gives wrong answers on unsorted
  // data.
  std::sort(found.begin(), found.end());
  return found;
}

// The process id of the running child, global because a signal handler gets nothing but the signal
// number. It is -1 before the fork and 0 within the child.
pid_t g_worker = -1;

// The worker leads a process group of its own with the tools it runs (jlink), so that one
// signal reaches them all.
void ForwardSignal(int signal) {
  // A negative id addresses the whole process group. The test for a positive value matters: with 0
  // the call would signal the caller's own group. kill may be called from a signal handler, so
  // nothing more is done here.
  if (g_worker > 0) ::kill(-g_worker, signal);
}

// Runs `work` in a child process. Interrupted (Ctrl-C, or killed), the child cannot clean up
// after itself, so the parent removes the scratch folders that appeared beside `out` meanwhile
// and ends with the child's signal: an interrupted run leaves nothing behind either.
int RunInterruptible(const std::string& out, const std::function<int()>& work) {
  // Taken before the fork so that scratch folders which already existed, perhaps those of another
  // run, can be told apart from the ones this child creates.
  const std::vector<std::string> before = ScratchFoldersBeside(out);
  // A fork copies unwritten stdio buffers, so text still waiting here would be printed once by
  // each process.
  std::fflush(nullptr);
  g_worker = ::fork();
  // If no child can be made, the work runs in this process instead. It still completes, but
  // without the tidying after an interruption.
  if (g_worker < 0) return work();
  if (g_worker == 0) {
    ::setpgid(0, 0);
    int status = work();
    // _exit does not flush stdio, so this has to be done by hand or the child's report would be
    // lost. _exit itself is chosen so that the child does not run exit handlers and destructors on
    // its copy of the parent's state.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::setpgid(g_worker, g_worker);  // also here: a signal may come before the child runs
  // Zero-initialised, so no restart flag is set and a signal breaks the wait below. The handlers
  // are installed after the fork and only in the parent; the child keeps the dispositions it
  // inherited and is ended by a forwarded signal that has its default action.
  struct sigaction forward {};
  forward.sa_handler = ForwardSignal;
  ::sigemptyset(&forward.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal the caller ignores (a background job's SIGINT, nohup's SIGHUP) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &forward, nullptr);
  }
  int raw = 0;
  // A forwarded signal interrupts the wait with EINTR while the child is still ending. Waiting
  // again is what ensures that the parent sees how the child finished before it removes anything.
  while (::waitpid(g_worker, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child that exited by itself, with success or with failure, has run its own cleanup, so the
  // scratch folders are searched only when it was ended by a signal.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A tool of the worker may still be writing into the scratch folders: end it first.
  ::kill(-g_worker, SIGKILL);
  // Signal 0 delivers nothing but succeeds as long as the group still has a member. At 10 ms a
  // turn the loop waits 2 seconds at most, so a process that will not go away cannot hang the
  // tool.
  for (int i = 0; i < 200 && ::kill(-g_worker, 0) == 0; ++i) ::usleep(10000);
  for (const std::string& folder : ScratchFoldersBeside(out)) {
    // Only folders missing from the earlier list are removed. The earlier list is sorted, as this
    // search requires.
    if (!std::binary_search(before.begin(), before.end(), folder)) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
  const int signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGTERM;
  // After a progress line that a terminal shows unfinished.
  std::fprintf(stderr, "%sbxbundle: interrupted (%s); nothing was written\n",
               ::isatty(STDERR_FILENO) == 1 ? "\n" : "", ::strsignal(signal));
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  // Reached only when the raised signal does not end the process, for instance because it is
  // blocked. It follows the shell's convention: 128 + 2 = 130 for SIGINT.
  return 128 + signal;
}

// Reads and checks the whole request in the parent, including the key files, so that mistakes show
// up before a child is started. Only MakeBundle and the printing of its result run in the child.
int RunBundle(const Command& command, const Arguments& args) {
  bundlekit::BundleRequest request;
  request.out = *args.Get("out");
  request.wrapperExecutable = args.Get("wrapper").value_or(BuiltExecutable("wrapper/wrapper"));
  if (request.wrapperExecutable.empty()) {
    return Failure(command, "no wrapper executable: give --wrapper FILE");
  }
  // There are three outcomes. With --no-launcher the field stays empty; an explicit --launcher is
  // used as given; and if neither is there, this build's launcher is taken, but only when there is
  // an application folder for it to belong to.
  if (!args.Has("no-launcher")) {
    request.launcherExecutable = args.Get("launcher").value_or("");
    if (request.launcherExecutable.empty() && args.Has("app-folder")) {
      request.launcherExecutable = BuiltExecutable("launcher/launcher");
      if (request.launcherExecutable.empty()) {
        return Failure(command, "no launcher executable: give --launcher FILE or --no-launcher");
      }
    }
  } else if (args.Has("launcher")) {
    return Failure(command, "--launcher and --no-launcher exclude each other");
  }
  request.appName = *args.Get("app-name");
  request.appFolder = args.Get("app-folder").value_or("");
  request.appVersion = args.Get("app-version").value_or("");
  request.mainClass = args.Get("main-class").value_or("");
  request.mainJar = args.Get("main-jar").value_or("");
  request.updaterFolder = *args.Get("gu");
  request.updaterVersion = args.Get("gu-version").value_or("1");
  request.splashImage = args.Get("splash").value_or("");
  request.lzmaTool = args.Get("lzma-tool").value_or("");
  request.jreName = args.Get("jre-name").value_or("");
  request.installType = args.Get("install-type").value_or("perm_user");
  if (request.installType != "perm_user" && request.installType != "perm_all" &&
      request.installType != "temporary") {
    return Failure(command, "--install-type must be perm_user, perm_all or temporary");
  }
  request.silentParameter = args.Get("silent-parameter").value_or("");
  request.requiredJavaVersion = args.Get("required-java-version").value_or("");
  request.updateUrl = args.Get("update-url").value_or("");
  request.minSplashMs = args.Get("min-splash-ms").value_or("0");
  // Parsed only to check it; the request keeps the original text. The upper bound is the largest
  // 32-bit signed number.
  if (!ParseNumber(request.minSplashMs, 0, INT32_MAX)) {
    return Failure(command,
                   "--min-splash-ms takes milliseconds, not '" + request.minSplashMs + "'");
  }
  request.canOverrideSplash = args.Has("can-override-splash");
  request.tailAsResource = args.Has("tail-file");
  request.bundleName = args.Get("bundle-name").value_or("");
  request.bundleIdentifier = args.Get("bundle-id").value_or("");
  for (const std::string& value : args.All("param")) {
    auto pair = SplitPair(value);
    if (!pair) return Failure(command, "--param takes NAME=VALUE, not '" + value + "'");
    request.params.push_back({pair->first, pair->second});
  }
  bool hasRuntime = false;
  std::optional<bundlekit::RuntimeSource> runtime = RuntimeOf(command, args, &hasRuntime);
  if (!runtime) return 1;
  // The field is left as it was when no runtime option was given, which is how the request
  // describes an online installer.
  if (hasRuntime) request.runtime = std::move(*runtime);
  std::optional<uint32_t> preset = PresetOf(command, args);
  if (!preset) return 1;
  request.preset = *preset;
  std::optional<Bytes> key = ReadPrivateKey(command, *args.Get("key"));
  if (!key) return 1;
  request.privateKeyDer = std::move(*key);
  if (auto publicPath = args.Get("public-key")) {
    std::optional<std::string> hex = ReadPublicKeyHex(command, *publicPath);
    if (!hex) return 1;
    request.publicKeyHex = *hex;
  }

  bundlekit::ProgressLine progress(ProgressModeOf(args), stderr);
  // These strings are filled in the child's copy of memory, so the parent's copies stay empty
  // after a successful fork. That is why the lambda prints both the summary and the error itself
  // and returns just a status, which the parent can read.
  std::string summary, error;
  return RunInterruptible(request.out, [&] {
    if (!bundlekit::MakeBundle(request, progress, &summary, &error)) return Failure(command, error);
    std::printf("bxbundle bundle: wrote %s\n", summary.c_str());
    return 0;
  });
}

// Takes the same path as RunBundle with fewer fields: checks in the parent, then MakeSite in the
// child, with the result printed there too.
int RunSite(const Command& command, const Arguments& args) {
  bundlekit::SiteRequest request;
  request.out = *args.Get("out");
  request.jreName = args.Get("jre-name").value_or("");
  bool hasRuntime = false;
  std::optional<bundlekit::RuntimeSource> runtime = RuntimeOf(command, args, &hasRuntime);
  if (!runtime) return 1;
  if (hasRuntime) request.runtime = std::move(*runtime);
  std::optional<uint32_t> preset = PresetOf(command, args);
  if (!preset) return 1;
  request.preset = *preset;
  std::optional<Bytes> key = ReadPrivateKey(command, *args.Get("key"));
  if (!key) return 1;
  request.privateKeyDer = std::move(*key);
  bundlekit::ProgressLine progress(ProgressModeOf(args), stderr);
  std::string summary, error;
  return RunInterruptible(request.out, [&] {
    if (!bundlekit::MakeSite(request, progress, &summary, &error)) return Failure(command, error);
    std::printf("bxbundle site: wrote %s\n", summary.c_str());
    return 0;
  });
}

// ---- extract and verify ----------------------------------------------------------------------

std::optional<Bytes> PublicKeyDer(const Command& command, const Arguments& args) {
  // Has three results: nullopt after a printed error, empty bytes when no key was asked for, and
  // otherwise the key. RunExtract uses the empty case to extract without a check; in RunVerify it
  // cannot arise, because --public-key is required there.
  auto path = args.Get("public-key");
  if (!path) return Bytes{};
  std::optional<std::string> hex = ReadPublicKeyHex(command, *path);
  if (!hex) return std::nullopt;
  // Decodes the hex that ReadPublicKeyHex has just produced, so the chain receives the key in its
  // re-exported form and not in whatever form the file held.
  return bundlekit::FromHex(*hex);
}

// The folder the chain extracts into (a scratch folder beside the destination, or verify's);
// removed at exit, also when the chain ends the process.
std::string g_scratchFolder;

// May be called more than once: the name is cleared after the removal, so the call from the exit
// handler then does nothing. Errors are dropped, because at exit there is nobody left to act on
// them.
void RemoveScratchFolder() {
  if (g_scratchFolder.empty()) return;
  std::error_code code;
  std::filesystem::remove_all(g_scratchFolder, code);
  g_scratchFolder.clear();
}

// When the chain ends the process with status 1, this line is the tool's last word; the two
// others frame a stream problem found then.
std::string g_failureAtExit, g_failureTool, g_failureOutcome;

// Once registered, this runs at every normal process exit, also after a success. The message tells
// the cases apart: ExtractQuietly clears it as soon as the chain returns, so it is still set only
// when the chain ended the process itself.
void ReportFailureAtExit() {
  if (!g_failureAtExit.empty()) {
    // A stream that does not decode whole is the cause when it is known to be one.
    std::string problem = bundlekit::ActiveExtractionStreamProblem();
    std::fprintf(stderr, "%s\n",
                 problem.empty() ? g_failureAtExit.c_str()
                                 : (g_failureTool + problem + g_failureOutcome).c_str());
  }
  RemoveScratchFolder();
}

// Makes a folder from `pattern` (ending in XXXXXX) and makes it the scratch folder.
bool MakeScratchFolder(const std::string& pattern, std::string* error) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // null instead of the constant string.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    *error = "cannot create a scratch folder " + pattern + ": " + std::strerror(errno);
    return false;
  }
  // Set only once the folder exists, so after a failure the cleanup has no name to act on.
  g_scratchFolder = name.data();
  return true;
}

// What the chain may have ended the process for. The extraction's own lines (on standard
// output, unless --quiet) name the entry and the cause.
void SetEarlyEndLine(const std::string& tool, bool withKey, const std::string& outcome) {
  // Has to run before ExtractQuietly, which may not return. The tool's name and the outcome are
  // kept apart as well, so that the exit handler can place a stream problem between them:
  // "bxbundle verify: ", the problem, then "; the scratch folder was removed".
  g_failureTool = "bxbundle " + tool + ": ";
  g_failureOutcome = "; " + outcome;
  g_failureAtExit =
      g_failureTool + "the archive failed its check: " +
      (withKey ? "its signature does not verify or is missing, or an entry " : "an entry ") +
      "could not be placed inside the folder or written (the extraction's lines "
      "say which)" +
      g_failureOutcome;
}

// Runs the chain into the scratch folder with its log lines on standard output, or with
// --quiet, without them.
bool ExtractQuietly(const Arguments& args, const std::string& archive, const Bytes& key,
                    std::string* error) {
  bool quiet = args.Has("quiet");
  // Text printed before the switch must reach the real standard output. Without the flush it would
  // sit in the buffer and go to /dev/null along with the log lines.
  std::fflush(stdout);
  int saved = -1;
  if (quiet) {
    // A duplicate of the original descriptor is kept so that the final report can still be shown.
    // It stays -1 without --quiet or when the duplication fails, and the restore step below tests
    // for that.
    saved = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  // Registered only now, when the scratch folder and the failure line are set. The global strings
  // were constructed before this call, so the handler runs before their destructors.
  std::atexit(ReportFailureAtExit);
  bool ran = bundlekit::ExtractArchiveFile(archive, key, g_scratchFolder,
                                           args.Get("unpack200").value_or(""), error);
  // The chain has come back, so from here on failures travel through the return value and the
  // error string. Leaving the line set would print a false failure at exit.
  g_failureAtExit.clear();
  // The opposite of the flush above: log lines still buffered must go to /dev/null before the real
  // output is put back, or --quiet would let them through.
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return ran;
}

int RunExtract(const Command& command, const Arguments& args) {
  std::optional<Bytes> key = PublicKeyDer(command, args);
  if (!key) return 1;
  std::string archive = *args.Get("in");
  // Normalising turns "a/../b" into "b", but it keeps a trailing slash: "out/" then has no file
  // name, and taking its parent gives "out". The name is needed for the scratch folder and for the
  // final rename.
  fs::path to = fs::path(*args.Get("to")).lexically_normal();
  if (!to.has_filename()) to = to.parent_path();
  // The archive is extracted into a scratch folder beside the destination and moved into place
  // only when it decoded whole (and, with a key, verified): the destination never holds a part.
  std::error_code code;
  mode_t mode = 0;
  if (fs::exists(to, code)) {
    if (!fs::is_directory(to, code) || !fs::is_empty(to, code)) {
      return Failure(command, to.string() + " must be an empty folder or not exist yet");
    }
    struct stat info {};
    // mkdtemp makes a folder that only its owner can enter. An existing destination's permissions
    // are noted here, because the scratch folder will take its place and should look the same.
    if (::stat(to.c_str(), &info) == 0) mode = info.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of
    // 022 gives 0777 & ~022 = 0755, the mode that an ordinary mkdir would have produced.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0777 & ~mask;
  }
  // A bare name such as "out" has no parent path, so the current folder stands in. Keeping the
  // scratch folder next to the destination normally puts both on one file system, which rename
  // needs.
  fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  if (!fs::exists(parent, code) && !fs::create_directories(parent, code)) {
    return Failure(command, "cannot create " + parent.string() + ": " + code.message());
  }
  std::string error;
  // For dist/out the pattern is dist/.out.partial-XXXXXX. The folder is made before the failure
  // line is set, so a failure here is reported directly and not at exit.
  if (!MakeScratchFolder((parent / ("." + to.filename().string() + ".partial-XXXXXX")).string(),
                         &error)) {
    return Failure(command, error);
  }
  SetEarlyEndLine("extract", !key->empty(), "nothing was put into " + to.string());
  if (!ExtractQuietly(args, archive, *key, &error)) {
    RemoveScratchFolder();
    return Failure(command, error + "; nothing was put into " + to.string());
  }
  // rename() replaces an empty folder.
  if (::chmod(g_scratchFolder.c_str(), mode) != 0 ||
      ::rename(g_scratchFolder.c_str(), to.c_str()) != 0) {
    // Saved first, because removing the folder makes system calls that may change errno and with
    // it the reason shown.
    std::string reason = std::strerror(errno);
    RemoveScratchFolder();
    return Failure(command, "cannot move the extracted folder to " + to.string() + ": " + reason);
  }
  // The folder now lives under its final name, so the exit handler must no longer regard it as
  // scratch.
  g_scratchFolder.clear();
  std::printf("bxbundle extract: extracted %s into %s%s\n", archive.c_str(), to.c_str(),
              key->empty() ? " (no public key: signature not checked)" : "; signature verified");
  return 0;
}

int RunVerify(const Command& command, const Arguments& args) {
  std::optional<Bytes> key = PublicKeyDer(command, args);
  if (!key) return 1;
  std::string archive = *args.Get("in");
  std::error_code code;
  // On an error this comes back as an empty path instead of throwing, and /tmp is used in its
  // place.
  std::string base = fs::temp_directory_path(code).string();
  if (base.empty()) base = "/tmp";
  std::string error;
  if (!MakeScratchFolder(base + "/bxbundle-verify-XXXXXX", &error)) return Failure(command, error);
  SetEarlyEndLine("verify", true, "the scratch folder was removed");
  bool ran = ExtractQuietly(args, archive, *key, &error);
  // Removed before the result is looked at, so that success and failure both leave nothing behind.
  // If the chain ends the process instead, the exit handler does the removal.
  RemoveScratchFolder();
  if (!ran) return Failure(command, error);
  std::printf("bxbundle verify: %s: signature verified\n", archive.c_str());
  return 0;
}

// ---- the command table -----------------------------------------------------------------------

// The options that `bundle` and `site` share, after their own: the runtime and the archives.
std::vector<OptionSpec> WithRuntimeOptions(std::vector<OptionSpec> options) {
  // Appended at the end, so that --help lists a command's own options first. The vector is taken
  // by value, so the caller's braces can be extended and returned.
  options.insert(
      options.end(),
      {
          {"runtime", "HOME", "pack this runtime home (with bin/java)"},
          {"jlink", "MODULES", "make the runtime with the JDK's jlink (e.g. java.base)"},
          {"jdk", "HOME", "the JDK for --jlink (default $JAVA_HOME, else jlink on PATH)"},
          {"jre-version", "N", "the runtime's version (default its major Java version)"},
          {"jre-name", "NAME", "the runtime's name (default Mac64JRE, the launcher's default)"},
          {"preset", "0-9", "xz preset (default 6)"},
          {"extreme", "", "the slower \"extreme\" variant of the preset"},
          {"threads", "N", "xz compression threads, 0 for one per core (default)"},
          {"quiet", "", "no progress lines"},
          {"progress", "", "progress lines also into a redirected standard error"},
      });
  return options;
}

// The one place where a command is declared: Parse, the help texts and main all read from it. An
// option missing here is rejected as unknown before its run function starts, and one with an empty
// value name is parsed as a switch. The table is built at the first call and lives until the
// program ends, so references to its rows stay valid.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"keygen",
       "Makes a new RSA key pair for signing archives.",
       "The private key is written as PKCS #1 DER, readable by its owner only (mode 0600).\n"
       "The public key is written as the hex text of its DER SubjectPublicKeyInfo: the value\n"
       "of the tail's \"Signature Public Key\" (pass the file to tail --public-key).",
       {{"private", "FILE", "where the private key goes (required)"},
        {"public", "FILE", "where the public key goes (required)"},
        {"bits", "N", "key size in bits, a multiple of 8 from 1040 to 4096 (default 4096)"},
        {"force", "", "replace existing files"}},
       {"private", "public"},
       RunKeygen},
      {"pubkey",
       "Writes the public key of a private key (hex text of its DER).",
       "",
       {{"private", "FILE", "the private key (required)"},
        {"public", "FILE", "where the public key goes (required)"},
        {"force", "", "replace an existing file"}},
       {"private", "public"},
       RunPublicKey},
      {"archive",
       "Packs a folder into an archive stream, optionally signed and compressed.",
       "Entries: every folder and file below --folder, sorted by name, each folder before its\n"
       "contents; empty files are stored as zero-length entries. A file whose name ends in\n"
       "\"p2.l2\" is stored as a nested archive: it must be an archive made by this command.\n"
       "A signed archive ends with a signature block: RSA-PSS (salt 64) over the mixed hash\n"
       "(SHA-256 then Keccak-256) of every byte before it.",
       {{"folder", "DIR", "the folder to pack (required)"},
        {"out", "FILE", "the archive to write, normally NAME.p2.l2 (required)"},
        {"key", "FILE", "private key to sign with (from keygen); unsigned without it"},
        {"format", "xz|lzma|none", "xz (default), legacy lzma, or none (the plain stream)"},
        {"preset", "0-9", "compression preset (default 6)"},
        {"extreme", "", "the slower \"extreme\" variant of the preset"},
        {"threads", "N",
         "xz compression threads, 0 for one per core (default); the output is "
         "the same for every count"},
        {"pack200", "ENTRY=FILE", "add FILE as a pack200 entry (unpacked to ENTRY); repeatable"},
        {"nested", "ENTRY=FILE", "add FILE (an archive) as the nested archive ENTRY; repeatable"},
        {"quiet", "", "no progress line (shown on a terminal's standard error)"},
        {"progress", "", "progress lines also into a redirected standard error"}},
       {"folder", "out"},
       RunArchive},
      {"tail",
       "Writes a tail: the static properties, then the top-level entries.",
       "Entries are stored in the order given (--entry, --pack200-entry and --folder-entry\n"
       "mixed): five of the updater when --gu-version is set (\"lzma64\" first), then one of\n"
       "the runtime when --jre-version is set, then two of the application when --app-version\n"
       "is set. An entry whose path ends in \"p2.l2\" is a nested archive (from `archive`);\n"
       "with --public-key each must verify with that key, as the wrapper requires.\n"
       "With --executable the output is a copy of it, the tail marker and the tail; without,\n"
       "the tail alone (the bundle's Resources/Tail).",
       {{"out", "FILE", "the file to write (required)"},
        {"executable", "FILE", "append the tail to a copy of this executable"},
        {"launcher", "", "a launcher's tail (no \"Required Java Version\", no entry check)"},
        {"app-name", "TEXT", "\"App Name\" (required): names the master folder"},
        {"app-version", "N", "\"App Version\"; empty for an online wrapper"},
        {"jre-version", "N", "\"JRE Version\"; empty when no runtime is embedded"},
        {"gu-version", "N", "\"GU Version\" of the embedded updater"},
        {"min-splash-ms", "N", "\"Min Splash MS\" (default 0)"},
        {"public-key", "FILE", "public key file (from keygen): \"Signature Public Key\""},
        {"can-override-splash", "0|1", "\"Can Override Splash\" (default 0)"},
        {"install-type", "TYPE", "\"Install Type\": perm_all, perm_user (default) or temporary"},
        {"silent-parameter", "ARG", "\"Silent Parameter\": the argument that makes a run silent"},
        {"required-java-version", "V", "\"Required Java Version\" of a system runtime"},
        {"update-url", "URL", "\"Update URL\", or D for the params file's update_url"},
        {"entry", "ENTRY=FILE", "a file entry (a nested archive when ENTRY ends in p2.l2)"},
        {"pack200-entry", "ENTRY=FILE", "a pack200 file entry"},
        {"folder-entry", "ENTRY", "a folder entry"},
        {"no-verify", "", "skip checking the nested archives against --public-key"}},
       {"out", "app-name"},
       RunTail},
      {"params",
       "Writes a params file: leading bytes, the params marker, then the pairs.",
       "Properties the wrapper interprets include update_url, jre_name, splash_image (base64\n"
       "PNG: use --param-base64), splash_buffer, show_no_ui, force_spawn, wrapper_autotest.",
       {{"out", "FILE",
         "the file to write, normally Resources/AppParams.excludefromsigning (required)"},
        {"leading", "FILE", "bytes to put in front of the marker (e.g. a plist)"},
        {"param", "NAME=VALUE", "a property; repeatable, kept in order"},
        {"param-file", "NAME=FILE", "a property whose value is FILE's content"},
        {"param-base64", "NAME=FILE", "a property whose value is FILE's content in base64"}},
       {"out"},
       RunParams},
      {"launchfile",
       "Writes a \"BrindlexLaunch\" launch file of version 1 to 6.",
       "",
       {{"out", "FILE", "the file to write, normally VERSIONFOLDER/BrindlexLaunch (required)"},
        {"version", "1-6", "launch file version (default 6)"},
        {"class", "NAME", "main class (required)"},
        {"class-on-update", "NAME", "class on update (stored, not used by the wrapper)"},
        {"app-name", "NAME", "name of the application executable (the copy of java)"},
        {"os-icns", "TEXT", "icon (stored, not used)"},
        {"url-required", "", "set \"URL Required\""},
        {"jvm-mem", "MB", "maximum heap, -Xmx (0: none)"},
        {"jvm-stack", "MB", "initial heap, -Xms (0: none)"},
        {"classpath", "ENTRY", "class path entry relative to the version folder; repeatable"},
        {"extra-arg", "ARG", "extra application argument; repeatable"},
        {"jre-compat-class", "NAME", "JRE compatibility class (version 3+)"},
        {"post-install-class", "NAME", "post-install class (version 4+)"},
        {"pre-uninstall-class", "NAME", "pre-uninstall class (version 4+)"},
        {"jvm-option", "OPT", "application JVM option (version 5+); repeatable"},
        {"must-fork", "", "set \"Must Fork\" (version 6+)"}},
       {"out", "class"},
       RunLaunchFile},
      {"lso",
       "Writes a last-successful-options file (JVM options, for tests and demos).",
       "",
       {{"out", "FILE",
         "the file to write, normally BXApps/JRE-LastSuccessfulOptions-JREFOLDER "
         "in the master folder (required)"},
        {"option", "OPT", "a JVM option; repeatable"}},
       {"out"},
       RunLso},
      {"bundle",
       "Makes a complete, signed installer bundle (App.app) in one step.",
       "The bundle: Contents/MacOS/wrapper with the tail behind the marker (or, with --tail-file,\n"
       "Contents/Resources/Tail), the params file, Contents/Info.plist; the tail holds the\n"
       "updater, the runtime (with --runtime or --jlink; without, an online installer that\n"
       "takes a system runtime or downloads one from --update-url, see `bxbundle site`) and the\n"
       "application with its launcher bundle, every nested archive signed with --key.\n"
       "The updater folder holds its launch file \"BrindlexLaunch\" and its files; its splash\n"
       "image and LZMA tool come from --splash / --lzma-tool, else from the folder\n"
       "(nativesplash.png, lzma64), the tool else from xz on PATH.\n"
       "Dynamic properties put first: jre_name, and with an application app_main_class and\n"
       "app_classpath (its jars, the main jar first), which the updater reads to start it.\n"
       "Progress of each archive goes to a terminal's standard error (--quiet: none); into a\n"
       "redirected standard error only with --progress. Nothing is left behind on failure\n"
       "or interruption.",
       WithRuntimeOptions(
           {{"out", "App.app", "the bundle to write; must not exist (required)"},
            {"app-name", "NAME", "\"App Name\": names the master folder, no '-' or '/' (required)"},
            {"app-folder", "DIR", "the application's folder (jars, resources)"},
            {"app-version", "N", "the application's version (whole number)"},
            {"main-class", "CLASS", "the application's main class"},
            {"main-jar", "JAR", "the jar holding the main class, relative to --app-folder"},
            {"gu", "DIR",
             "the updater folder with its launch file (e.g. build/demo/gu) (required)"},
            {"gu-version", "N", "the updater's version (default 1)"},
            {"key", "FILE", "private key to sign with (from keygen) (required)"},
            {"public-key", "FILE", "the published public key; the signing key must match it"},
            {"splash", "PNG", "the splash image"},
            {"lzma-tool", "FILE", "the updater's LZMA tool"},
            {"install-type", "TYPE", "perm_user (default), perm_all or temporary"},
            {"silent-parameter", "ARG", "the argument that makes a run silent"},
            {"required-java-version", "V", "the least version of a system runtime"},
            {"update-url", "URL",
             "the update site (from `bxbundle site`), or D for --param update_url"},
            {"min-splash-ms", "N", "\"Min Splash MS\" (default 0)"},
            {"can-override-splash", "", "let a splash_image property replace the splash"},
            {"param", "NAME=VALUE", "a dynamic property; repeatable, kept in order"},
            {"wrapper", "FILE", "the wrapper executable (default: this build's)"},
            {"launcher", "FILE", "the launcher executable (default: this build's)"},
            {"no-launcher", "", "no launcher bundle for the application"},
            {"tail-file", "", "store the tail as Contents/Resources/Tail"},
            {"bundle-name", "NAME", "CFBundleName (default the app name)"},
            {"bundle-id", "ID", "CFBundleIdentifier (default com.brindlex.app.NAME)"}}),
       {"out", "app-name", "gu", "key"},
       RunBundle},
      {"site",
       "Makes an update-site folder: the runtime's version file and signed archive.",
       "The folder holds \"Brindlex-NAME-version.txt\" (the version and a line feed) and\n"
       "\"Brindlex-NAME-VERSION-archive.p2.l2\", the names an online installer asks for; serve\n"
       "it over HTTP(S) and give its URL to `bxbundle bundle --update-url`.",
       WithRuntimeOptions(
           {{"out", "DIR", "the folder to write; must not exist (required)"},
            {"key", "FILE", "private key to sign with: the installers' key (required)"}}),
       {"out", "key"},
       RunSite},
      {"extract",
       "Extracts an archive through the system's own extraction chain.",
       "With --public-key the signature is checked as the wrapper checks it. The archive is\n"
       "extracted into a scratch folder beside --to and moved there only when it decoded whole\n"
       "and its signature verified; otherwise nothing reaches --to and the exit status is 1.",
       {{"in", "FILE", "the compressed archive (required)"},
        {"to", "DIR", "destination: an empty or new folder (required)"},
        {"public-key", "FILE", "public key file (from keygen) to check the signature with"},
        {"unpack200", "PROGRAM", "the unpack200 tool for pack200 entries"},
        {"quiet", "", "without the extraction's log lines"}},
       {"in", "to"},
       RunExtract},
      {"verify",
       "Checks an archive's signature by extracting it into a scratch folder.",
       "Exit status 0 when the archive extracts and its signature verifies, else 1.",
       {{"in", "FILE", "the compressed archive (required)"},
        {"public-key", "FILE", "public key file (from keygen) (required)"},
        {"unpack200", "PROGRAM", "the unpack200 tool for pack200 entries"},
        {"quiet", "", "without the extraction's log lines"}},
       {"in", "public-key"},
       RunVerify},
  };
  return commands;
}

// The stream is a parameter because the same text serves two purposes: an answer to a request for
// help on standard output, and a complaint about a missing command on standard error.
void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: bxbundle COMMAND [options]   (bxbundle COMMAND --help for its options)\n\n"
               "Builds and checks the files of a bundle.\n\nCommands:\n");
  for (const Command& command : Commands()) {
    std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 1;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  for (const Command& command : Commands()) {
    if (command.name != name) continue;
    // Asked before Parse, so that "bxbundle tail --help" works without the required options. The
    // program name and the command are skipped by the offset of 2.
    if (AsksForHelp(command, argc - 2, argv + 2)) {
      PrintHelp(command);
      return 0;
    }
    std::optional<Arguments> args = Parse(command, argc - 2, argv + 2);
    if (!args) return 1;
    // Reduces any other status to 1, so run functions may return whatever nonzero number suits
    // them; a 130 from RunInterruptible leaves the program as 1.
    return command.run(command, *args) == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "bxbundle: unknown command '%s' (bxbundle --help lists them)\n", argv[1]);
  return 1;
}
