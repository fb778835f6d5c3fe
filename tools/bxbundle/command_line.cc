// The shared parts of bxbundle's command line (see command_line.h).
#include "tools/bxbundle/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "tools/bundle_writer.h"
#include "tools/interruptible_run.h"

namespace bxbundle {
namespace {

// The help of a command opens with its usage line, then says what it does; what follows its
// options (details, or the hint to the commands' help) is the footer.
class HelpFormatter : public CLI::Formatter {
 public:
  // The labels replace CLI11's own words in the usage line and the headings. The width is the
  // column where descriptions start; an option whose name and type do not fit has its description
  // on the next line.
  HelpFormatter() {
    label("OPTIONS", "options");
    label("SUBCOMMAND", "COMMAND");
    column_width(34);
  }
  // CLI11 asks for Sub mode when a command is shown expanded inside its parent's help, and that
  // layout stays its own. The full layout has no section for positional arguments, so a command
  // that gains one needs it added here to have it described.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) +
           make_subcommands(app, mode) + "\n" + make_footer(app);
  }
};

// The application itself has no parent and points to the command list; a subcommand points to its
// own help. The text starts with a space because callers append it directly to their message.
std::string SeeHelp(const CLI::App& command) {
  return command.get_parent() == nullptr ? " (bxbundle --help lists the commands)"
                                         : " (see bxbundle " + command.get_name() + " --help)";
}

// One line for a command line that did not parse. CLI11's wording stays, except where this
// tool's own (which its documentation shows) says more: the first unknown option or argument,
// an option without its value, and a validator's message after the option's name.
std::string UsageProblem(const CLI::ParseError& problem, const CLI::App& command) {
  // Each test below either returns a finished line or falls through, so an error that lacks the
  // expected details still ends with CLI11's text.
  std::string what = problem.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&problem) != nullptr) {
    const std::vector<std::string> extras = command.remaining();
    if (!extras.empty()) {
      const std::string& first = extras.front();
      // The value is cut off so that the line names just the option: "--foo=3" is reported as
      // "unknown option --foo".
      if (first.starts_with("-")) {
        return "unknown option " + first.substr(0, first.find('=')) + SeeHelp(command);
      }
      return "unexpected argument '" + first + "'" + SeeHelp(command);
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&problem) != nullptr) {
    // For the application itself this error comes from require_subcommand(1), so the wording is
    // about a missing command and not a missing option.
    if (command.get_parent() == nullptr) return "a command is required" + SeeHelp(command);
    return what + SeeHelp(command);
  }
  // "--out: 1 required FILE missing"
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&problem) != nullptr) {
    // The option's name is what stands before the colon, so the example becomes "--out needs a
    // value (FILE)". If the text has no colon, the whole of it is looked up, no option matches and
    // CLI11's wording is kept.
    const std::string name = what.substr(0, what.find(':'));
    if (const CLI::Option* option = command.get_option_no_throw(name); option != nullptr) {
      return name + " needs a value (" + option->get_type_name() + ")";
    }
  }
  // "--preset: must be 0 to 9"
  if (dynamic_cast<const CLI::ValidationError*>(&problem) != nullptr && what.starts_with("--")) {
    // Takes out the colon so that name and message read as one sentence: "--preset must be 0 to
    // 9". A message that does not start with a long option's name is left alone.
    if (std::size_t colon = what.find(": "); colon != std::string::npos) {
      return what.substr(0, colon) + " " + what.substr(colon + 2);
    }
  }
  return what;
}

// Accepts a relative path made of ordinary names, judged by its text alone without looking at the
// disk. In "lib/../x" the parts are "lib" and "..", and the second one refuses the path. Parts are
// compared whole, so a name such as "..x" passes.
bool IsSafeEntryPath(std::string_view path) {
  // The empty test has to come first, since front() and back() are undefined on an empty view.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // An empty part means two slashes in a row, as in "a//b".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Reads a decimal number that must fill the whole text and lie within both bounds. "12x" is
// refused because the conversion stops at the x, and "abc" because it stops at once.
std::optional<int64_t> ParseNumber(const std::string& text, int64_t low, int64_t high) {
  // An empty text would otherwise convert to 0 and end at its terminator, and so pass as a number.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

// Call this before any AddCommand: CLI11 copies the formatter and the option defaults into a
// subcommand when it is created, so later changes would not reach it.
void SetUpApplication(CLI::App& bxbundle) {
  bxbundle.formatter(std::make_shared<HelpFormatter>());
  bxbundle.set_help_flag("-h,--help", "show this help");
  bxbundle.footer("bxbundle COMMAND --help shows the options of a command.");
  // An option given twice counts with its last value, as in most tools; repeatable options
  // say so.
  bxbundle.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // One command a run: a second command's name is an argument of the first.
  bxbundle.require_subcommand(1);
}

// The footer replaces the one inherited from the application, so a command without details ends
// its help after its options.
CLI::App* AddCommand(CLI::App& bxbundle, const std::string& name, const std::string& summary,
                     const std::string& details) {
  CLI::App* command = bxbundle.add_subcommand(name, summary);
  command->group("Commands");
  command->set_help_flag("-h,--help", "show this help");
  command->footer(details);
  return command;
}

// Handles an empty line, "help" and unknown commands itself, lets CLI11 parse the rest and then
// runs the one command that was parsed. Commands must already be added to bxbundle and listed in
// `commands`, as the names are checked against that list.
int RunCommandLine(CLI::App& bxbundle, const std::vector<Command>& commands, int argc,
                   char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // With no arguments the help counts as an error: standard error and status 1, unlike --help,
    // which goes to standard output with status 0.
    std::cerr << bxbundle.help();
    return 1;
  }
  // Replaced in the first place only, so "bxbundle help bundle" is parsed as "bxbundle --help
  // bundle" and shows the help of that command.
  if (args.front() == "help") args.front() = "--help";
  const bool named = std::any_of(commands.begin(), commands.end(), [&](const Command& command) {
    return command.app->get_name() == args.front();
  });
  // Checked before the parse so that a misspelt command is named in the error. A first argument
  // that starts with "-" is left to CLI11.
  if (!named && !args.front().starts_with("-")) {
    std::fprintf(stderr, "bxbundle: unknown command '%s' (bxbundle --help lists them)\n",
                 args.front().c_str());
    return 1;
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments from the back
  try {
    // CallForHelp derives from ParseError, so its handler has to stay first; otherwise a request
    // for help would be reported as a usage error.
    bxbundle.parse(args);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes this on to the chosen subcommand, if there is one, so the same call serves the
    // application and each command.
    std::cout << bxbundle.help();
    return 0;
  } catch (const CLI::ParseError& problem) {
    // The error is blamed on the subcommand if parsing got that far, else on the application.
    // Taking the first is enough, as at most one is accepted.
    const std::vector<CLI::App*> chosen = bxbundle.get_subcommands();
    const CLI::App& command = chosen.empty() ? bxbundle : *chosen.front();
    const std::string prefix = chosen.empty() ? "bxbundle" : "bxbundle " + command.get_name();
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), UsageProblem(problem, command).c_str());
    return 1;
  }
  for (const Command& command : commands) {
    // Any nonzero status is reduced to 1, the one failure status of the tool.
    if (command.app->parsed()) return command.run() == 0 ? 0 : 1;
  }
  // Reached when none of the listed commands was parsed.
  return 1;
}

// Returning 1 lets a command end with `return Fail(...)`; functions that return bool or an
// optional ignore the result. The length is passed to printf because a string_view need not end in
// a null character.
int Fail(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "bxbundle %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               message.c_str());
  return 1;
}

// The validator returns an empty string for a value that passes and leaves the text unchanged.
// Multiples are counted from zero, not from `low`: with low 5 and step 4, 8 passes and 5 does not.
// `step` must not be zero, as it is a divisor.
CLI::Validator NumberIn(int64_t low, int64_t high, std::string message, int64_t step) {
  return CLI::Validator(
      [low, high, message = std::move(message), step](std::string& text) {
        std::optional<int64_t> value = ParseNumber(text, low, high);
        return value && *value % step == 0 ? std::string() : message;
      },
      "");
}

// An empty value passes, so an option with this check can be present on the command line and still
// hold no version.
CLI::Validator WholeNumber() {
  return CLI::Validator(
      [](std::string& text) {
        return text.empty() || bundlekit::IsWholeNumber(text)
                   ? std::string()
                   : "must be a whole number, not '" + text + "'";
      },
      "");
}

// The "=" must not be the first character, which gives every pair a name. The value may be empty:
// "a=" passes and "=a" does not.
CLI::Validator NamedValue(std::string valueName) {
  return CLI::Validator(
      [valueName = std::move(valueName)](std::string& text) {
        const std::size_t eq = text.find('=');
        return eq != std::string::npos && eq > 0
                   ? std::string()
                   : "takes NAME=" + valueName + ", not '" + text + "'";
      },
      "");
}

CLI::Validator EntryAndFile() {
  return CLI::Validator(
      [](std::string& text) {
        const std::size_t eq = text.find('=');
        // The search result is tested first, because a substr up to npos would take the whole text
        // for the entry path. Only the part before the first "=" is checked; the file after it is
        // not looked at here.
        if (eq == std::string::npos || !IsSafeEntryPath(std::string_view(text).substr(0, eq))) {
          return "takes ENTRY=FILE with a relative entry path, not '" + text + "'";
        }
        // The reader would take such a file for the signature block and stop there.
        if (text.substr(0, eq) == bundlekit::kSignatureBlockName) {
          return "cannot name an entry " + text.substr(0, eq) +
                 ": it is the signature block's name";
        }
        return std::string();
      },
      "");
}

CLI::Validator EntryPath() {
  return CLI::Validator(
      [](std::string& text) {
        return IsSafeEntryPath(text) ? std::string()
                                     : "takes a relative entry path, not '" + text + "'";
      },
      "");
}

// Later "=" signs stay in the value: "path=a=b" gives "path" and "a=b". Text without one becomes a
// name with an empty value.
std::pair<std::string, std::string> SplitNamedValue(const std::string& text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) return {text, {}};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// CLI11 keeps a copy of `add`, so whatever it captured by reference must live until the parse is
// over.
CLI::Option* AddRepeatedOption(CLI::App* command, const std::string& name,
                               const std::function<void(const std::string&)>& add,
                               const std::string& valueName, const std::string& help) {
  // Run as each value is parsed, so that the values of several options keep their order.
  return command->add_option_function<std::string>(name, add, help)
      ->type_name(valueName)
      ->trigger_on_parse()
      ->allow_extra_args(false);
}

CLI::Option* AddOrderedOption(CLI::App* command, const std::string& name, OrderedValues& into,
                              const std::string& valueName, const std::string& help) {
  // Drops the leading dashes, so `name` must be a long option: "--entry" is stored as "entry". The
  // key is copied into the callback, while `into` is held by reference and must outlive the parse.
  const std::string key = name.substr(2);
  return AddRepeatedOption(
      command, name, [&into, key](const std::string& value) { into.emplace_back(key, value); },
      valueName, help);
}

// The terminal is tested when this is called, not when the options are parsed, and it is standard
// error that counts, since progress lines go there.
bundlekit::ProgressMode ProgressOptions::Mode() const {
  return bundlekit::ChooseProgressMode(quiet, forced, ::isatty(STDERR_FILENO) == 1);
}

void AddProgressOptions(CLI::App* command, ProgressOptions& options, const std::string& quietHelp) {
  command->add_flag("--quiet", options.quiet, quietHelp);
  command->add_flag("--progress", options.forced,
                    "progress lines also into a redirected standard error");
}

// A tool that outgrows this many threads has no use for them.
constexpr int64_t kMaxThreadsOption = 1024;

// Call this before compressing, as it also sets the thread count. A negative count leaves the
// current setting alone, while 0 is passed on as a real choice. The extreme variant is a flag bit
// joined to the preset number, so 6 becomes 6 with that bit set.
uint32_t CompressionOptions::Apply() const {
  if (threads >= 0) bundlekit::SetCompressionThreads(static_cast<uint32_t>(threads));
  return extreme ? preset | bundlekit::kExtremePresetFlag : preset;
}

// The range checks keep both numbers valid for Apply. They also keep -1 free to mean "not given",
// since "--threads=-1" is refused.
void AddCompressionOptions(CLI::App* command, CompressionOptions& options,
                           const std::string& presetHelp, const std::string& threadsHelp) {
  command->add_option("--preset", options.preset, presetHelp)
      ->type_name("0-9")
      ->check(NumberIn(0, 9, "must be 0 to 9"));
  command->add_flag("--extreme", options.extreme, "the slower \"extreme\" variant of the preset");
  command->add_option("--threads", options.threads, threadsHelp)
      ->type_name("N")
      ->check(NumberIn(0, kMaxThreadsOption,
                       "must be 0 (one per core) to " + std::to_string(kMaxThreadsOption)));
}

// The option pointers are stored beside the values because RuntimeOf has to tell an option that
// was given empty from one that was not given. CLI11 owns the options, so the pointers are good as
// long as the command exists.
void AddRuntimeOptions(CLI::App* command, RuntimeOptions& options, std::string& jreName) {
  options.runtime =
      command
          ->add_option("--runtime", options.source.home, "pack this runtime home (with bin/java)")
          ->type_name("HOME");
  // --runtime has to be added first, because excludes needs its option. CLI11 then refuses a
  // command line that has both.
  options.jlink = command
                      ->add_option("--jlink", options.source.jlinkModules,
                                   "make the runtime with the JDK's jlink (e.g. java.base)")
                      ->type_name("MODULES")
                      ->excludes(options.runtime);
  options.jdk = command
                    ->add_option("--jdk", options.source.jdkHome,
                                 "the JDK for --jlink (default $JAVA_HOME, else jlink on PATH)")
                    ->type_name("HOME");
  options.version = command
                        ->add_option("--jre-version", options.source.version,
                                     "the runtime's version (default its major Java version)")
                        ->type_name("N")
                        ->check(WholeNumber());
  command
      ->add_option("--jre-name", jreName,
                   "the runtime's name (default Mac64JRE, the launcher's default)")
      ->type_name("NAME");
  AddCompressionOptions(command, options.compression, "xz preset (default 6)",
                        "xz compression threads, 0 for one per core (default)");
  AddProgressOptions(command, options.progress, "no progress lines");
}

// Needs options set up by AddRuntimeOptions and a finished parse, since it counts through the
// stored pointers. It checks only what was given, not whether the runtime home or the modules
// exist.
bool RuntimeOf(std::string_view command, const RuntimeOptions& options,
               std::optional<bundlekit::RuntimeSource>* runtime) {
  const bool fromHome = options.runtime->count() > 0;
  const bool fromJlink = options.jlink->count() > 0;
  // `--jlink ""` has a count of 1 and an empty value; without this test it would be passed on as a
  // source with no modules.
  if ((fromHome && options.source.home.empty()) ||
      (fromJlink && options.source.jlinkModules.empty())) {
    // Only one of the two can have been given, so testing fromJlink alone picks the right message.
    Fail(command,
         fromJlink ? "--jlink needs modules (e.g. java.base)" : "--runtime needs a runtime home");
    return false;
  }
  if (!fromHome && !fromJlink) {
    // These two options describe a runtime, so they are refused when there is none instead of
    // being silently ignored.
    if (options.jdk->count() > 0 || options.version->count() > 0) {
      Fail(command, "--jdk and --jre-version belong to --runtime or --jlink");
      return false;
    }
    // Clears whatever the caller's optional held, so that success with no value means that no
    // runtime was asked for.
    runtime->reset();
    return true;
  }
  *runtime = options.source;
  return true;
}

bool RefuseExisting(std::string_view command, bool force, const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone. A failed lookup counts as absent, and a path that cannot be reached shows up when the
  // file is written.
  if (!force && ::lstat(path.c_str(), &info) == 0) {
    Fail(command, path + " exists (--force replaces it)");
    return true;
  }
  return false;
}

// The result is an exit status, so a command can return it directly. The line on standard output
// appears only after the write has succeeded.
int WriteOutput(std::string_view command, const std::string& path, const std::string& bytes,
                unsigned mode, const std::string& what) {
  std::string error;
  if (!bundlekit::WriteFileAtomically(path, bundlekit::Bytes(bytes.begin(), bytes.end()),
                                      static_cast<mode_t>(mode), &error)) {
    return Fail(command, error);
  }
  std::printf("bxbundle %.*s: wrote %s %s (%zu bytes)\n", static_cast<int>(command.size()),
              command.data(), what.c_str(), path.c_str(), bytes.size());
  return 0;
}

bool NameOneFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code code;
  // weakly_canonical resolves the part of a path that exists and tidies the rest by its text, so
  // outputs that are not written yet can be compared too. Errors go into `code` and do not throw.
  return a == b || fs::weakly_canonical(fs::absolute(a, code), code) ==
                       fs::weakly_canonical(fs::absolute(b, code), code);
}

// `keyRequired` changes the help text together with the requirement. When the key is optional and
// not given, publicKeyPath keeps the caller's value.
void AddArchiveCheckOptions(CLI::App* command, std::string& archive, std::string& publicKeyPath,
                            bundlekit::ExtractOptions& extraction, bool keyRequired) {
  command->add_option("--in", archive, "the compressed archive")->type_name("FILE")->required();
  command
      ->add_option("--public-key", publicKeyPath,
                   keyRequired ? "public key file (from keygen)"
                               : "public key file (from keygen) to check the signature with")
      ->type_name("FILE")
      ->required(keyRequired);
  command->add_option("--unpack200", extraction.unpack200, "the unpack200 tool for pack200 entries")
      ->type_name("PROGRAM");
  command->add_flag("--quiet", extraction.quiet, "without the extraction's log lines");
}

// Wraps the single output in a list, so both forms share one way of running and reporting.
int RunLongWork(std::string_view command, const std::string& out, const ProgressOptions& progress,
                const LongWork& work) {
  return RunLongWork(command, std::vector<std::string>{out}, progress, work);
}

int RunLongWork(std::string_view command, const std::vector<std::string>& outs,
                const ProgressOptions& progress, const LongWork& work) {
  // Made outside the interruptible run and lent to the work by reference, so it lives until that
  // run has returned.
  bundlekit::ProgressLine line(progress.Mode(), stderr);
  return bundlekit::RunInterruptible(outs, [&] {
    std::string summary, error;
    // The work fills `error` when it returns false and `summary` when it returns true; just one of
    // them is printed. The status returned here is the result of the run's body.
    if (!work(line, &summary, &error)) return Fail(command, error);
    std::printf("bxbundle %.*s: wrote %s\n", static_cast<int>(command.size()), command.data(),
                summary.c_str());
    return 0;
  });
}

// An empty result means that the error line is already printed, so the caller should just return 1
// and not report again.
std::optional<bundlekit::Bytes> ReadPrivateKey(std::string_view command, const std::string& path) {
  std::string error;
  std::optional<bundlekit::Bytes> der = bundlekit::ReadPrivateKeyFile(path, &error);
  if (!der) Fail(command, error);
  return der;
}

std::optional<bundlekit::Bytes> ReadPublicKey(std::string_view command, const std::string& path) {
  std::string error;
  std::optional<bundlekit::Bytes> der = bundlekit::ReadPublicKeyFile(path, &error);
  if (!der) Fail(command, error);
  return der;
}

}  // namespace bxbundle
