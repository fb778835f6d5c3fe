// The bxbundle command line, parsed by CLI11: the application that every command adds its
// subcommand to (one file per command, tools/bxbundle/<command>.cc), the options that several
// commands share, and the one way a command reports. Every failure is one line on standard
// error, "bxbundle <command>: ...", and exit status 1. Single-threaded.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/bundle_check.h"
#include "tools/bundle_inputs.h"
#include "tools/progress_line.h"

namespace bxbundle {

// A command after its command line parsed: its work, which returns the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Each adds its command to `bxbundle`; the options it reads live as long as the process.
Command AddKeygenCommand(CLI::App& bxbundle);
Command AddPubkeyCommand(CLI::App& bxbundle);
Command AddArchiveCommand(CLI::App& bxbundle);
Command AddTailCommand(CLI::App& bxbundle);
Command AddParamsCommand(CLI::App& bxbundle);
Command AddLaunchFileCommand(CLI::App& bxbundle);
Command AddLsoCommand(CLI::App& bxbundle);
Command AddBundleCommand(CLI::App& bxbundle);
Command AddSiteCommand(CLI::App& bxbundle);
Command AddExtractCommand(CLI::App& bxbundle);
Command AddVerifyCommand(CLI::App& bxbundle);

// The application with its help layout ("Usage: bxbundle COMMAND [options]" first).
void SetUpApplication(CLI::App& bxbundle);
// A command: `summary` is its line in the command list, `details` follows its options in --help.
CLI::App* AddCommand(CLI::App& bxbundle, const std::string& name, const std::string& summary,
                     const std::string& details = {});
// Parses the command line, runs the command it names and returns the exit status: 0 after help.
int RunCommandLine(CLI::App& bxbundle, const std::vector<Command>& commands, int argc, char** argv);

// "bxbundle <command>: <message>" on standard error; returns 1.
int Fail(std::string_view command, const std::string& message);

// Validators of one value each. A value that does not pass ends the parse with
// "--<option> <what the validator says>".
// A whole number from `low` to `high` (and a multiple of `step`); otherwise `message`
// ("must be 0 to 9").
CLI::Validator NumberIn(int64_t low, int64_t high, std::string message, int64_t step = 1);
// Decimal digits only, or empty (none): versions, which the installer compares as numbers.
CLI::Validator WholeNumber();
// "NAME=VALUE" with a name; `valueName` says what follows the "=" ("VALUE", "FILE").
CLI::Validator NamedValue(std::string valueName);
// "ENTRY=FILE" with an entry path that stays inside the destination (as the reader requires)
// and is not the signature block's name.
CLI::Validator EntryAndFile();
// A relative entry path that stays inside the destination.
CLI::Validator EntryPath();
// "NAME=VALUE" (passed by one of the validators above) split at its first "=".
std::pair<std::string, std::string> SplitNamedValue(const std::string& text);

// A repeatable option: `add` takes each value as it is parsed, so the values of several such
// options keep their order.
CLI::Option* AddRepeatedOption(CLI::App* command, const std::string& name,
                               const std::function<void(const std::string&)>& add,
                               const std::string& valueName, const std::string& help);
// Repeatable options whose values keep their order across options (entries, params): each value
// goes into `into` with its option's name ("entry") when it is parsed.
using OrderedValues = std::vector<std::pair<std::string, std::string>>;
CLI::Option* AddOrderedOption(CLI::App* command, const std::string& name, OrderedValues& into,
                              const std::string& valueName, const std::string& help);

// --quiet and --progress: a progress line on a terminal's standard error, plain lines into a
// redirected one only with --progress, nothing with --quiet.
struct ProgressOptions {
  bool quiet = false;
  bool forced = false;
  bundlekit::ProgressMode Mode() const;
};
void AddProgressOptions(CLI::App* command, ProgressOptions& options, const std::string& quietHelp);

// --preset, --extreme and --threads.
struct CompressionOptions {
  uint32_t preset = bundlekit::kDefaultPreset;
  bool extreme = false;
  int64_t threads = -1;  // -1: not given
  // The preset to write with; sets the compression threads for the whole process.
  uint32_t Apply() const;
};
void AddCompressionOptions(CLI::App* command, CompressionOptions& options,
                           const std::string& presetHelp, const std::string& threadsHelp);

// The runtime of `bundle` and `site`: --runtime HOME or --jlink MODULES (with --jdk), its version
// and name, and how its archive is compressed and shown.
struct RuntimeOptions {
  bundlekit::RuntimeSource source;
  CompressionOptions compression;
  ProgressOptions progress;
  CLI::Option* runtime = nullptr;
  CLI::Option* jlink = nullptr;
  CLI::Option* jdk = nullptr;
  CLI::Option* version = nullptr;
};
void AddRuntimeOptions(CLI::App* command, RuntimeOptions& options, std::string& jreName);
// The runtime source, or none when neither --runtime nor --jlink was given; false after the
// error line.
bool RuntimeOf(std::string_view command, const RuntimeOptions& options,
               std::optional<bundlekit::RuntimeSource>* runtime);

// Outputs of the small commands. True (after the error line) when `path` exists and `force`
// is not set.
bool RefuseExisting(std::string_view command, bool force, const std::string& path);
// Writes the file whole or not at all; "bxbundle <command>: wrote <what> <path> (<n> bytes)".
int WriteOutput(std::string_view command, const std::string& path, const std::string& bytes,
                unsigned mode, const std::string& what);
// Also when spelled differently ("k" and "./k"): one output would replace the other.
bool NameOneFile(const std::string& a, const std::string& b);

// The options of `extract` and `verify`: --in, --public-key (required with `keyRequired`),
// --unpack200 and --quiet.
void AddArchiveCheckOptions(CLI::App* command, std::string& archive, std::string& publicKeyPath,
                            bundlekit::ExtractOptions& extraction, bool keyRequired);

// The long work of `bundle` and `site` (MakeBundle, MakeSite) with its progress line, in a child
// process that leaves nothing behind when interrupted; "bxbundle <command>: wrote <summary>".
using LongWork = std::function<bool(bundlekit::ProgressLine& progress, std::string* summary,
                                    std::string* error)>;
int RunLongWork(std::string_view command, const std::string& out, const ProgressOptions& progress,
                const LongWork& work);
// The same for work with several outputs (`bundle` with --one-file).
int RunLongWork(std::string_view command, const std::vector<std::string>& outs,
                const ProgressOptions& progress, const LongWork& work);

// The key files, each with the failure line that names the file.
std::optional<bundlekit::Bytes> ReadPrivateKey(std::string_view command, const std::string& path);
std::optional<bundlekit::Bytes> ReadPublicKey(std::string_view command, const std::string& path);

}  // namespace bxbundle
