// bxbundle lso: a last-successful-options file (JVM options, for tests and demos).
#include <memory>

#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

// Declares the lso command, which gathers JVM options in a shared list while the command line is
// parsed. The returned function has BuildLsoFile turn the list into bytes and gives them to
// WriteOutput, so a failed build ends before the output is touched.
Command AddLsoCommand(CLI::App& bxbundle) {
  struct Options {
    std::string out;
    std::vector<std::string> jvmOptions;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(
      bxbundle, "lso", "Writes a last-successful-options file (JVM options, for tests and demos).");
  command
      ->add_option("--out", options->out,
                   "the file to write, normally BXApps/JRE-LastSuccessfulOptions-JREFOLDER in the "
                   "master folder")
      ->type_name("FILE")
      ->required();
  // One value per occurrence, so that a following argument is not taken as another JVM option.
  // Repeated options are appended in command line order.
  command->add_option("--option", options->jvmOptions, "a JVM option; repeatable")
      ->type_name("OPT")
      ->allow_extra_args(false);

  return {command, [options] {
            std::string error;
            std::optional<bundlekit::Bytes> bytes =
                bundlekit::BuildLsoFile(options->jvmOptions, &error);
            if (!bytes) return Fail("lso", error);
            return WriteOutput("lso", options->out, std::string(bytes->begin(), bytes->end()), 0644,
                               "options file");
          }};
}

}  // namespace bxbundle
