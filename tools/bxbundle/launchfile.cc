// bxbundle launchfile: a "BrindlexLaunch" launch file of version 1 to 6.
#include <cstdint>
#include <memory>

#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

// Declares the launchfile command, which binds its options straight to the fields of a LaunchFile,
// so a field whose option is left out keeps the value LaunchFile gives it. Options that need a
// later file version are also noted in a list with that version. After parsing, the returned
// function compares the list with the chosen version, has BuildLaunchFile make the bytes in memory
// and passes them to WriteOutput.
Command AddLaunchFileCommand(CLI::App& bxbundle) {
  // The options refer to this object and to the output path long after this function returns. Both
  // are shared with the handler, which keeps them alive.
  auto launch = std::make_shared<bundlekit::LaunchFile>();
  auto out = std::make_shared<std::string>();
  CLI::App* command = AddCommand(bxbundle, "launchfile",
                                 "Writes a \"BrindlexLaunch\" launch file of version 1 to 6.");
  command->add_option("--out", *out, "the file to write, normally VERSIONFOLDER/BrindlexLaunch")
      ->type_name("FILE")
      ->required();
  command->add_option("--version", launch->version, "launch file version (default 6)")
      ->type_name("1-6")
      ->check(NumberIn(bundlekit::kMinLaunchFileVersion, bundlekit::kMaxLaunchFileVersion,
                       "must be 1 to 6"));
  command->add_option("--class", launch->mainClass, "main class")->type_name("NAME")->required();
  command
      ->add_option("--class-on-update", launch->classOnUpdate,
                   "class on update (stored, not used by the wrapper)")
      ->type_name("NAME");
  command
      ->add_option("--app-name", launch->appName,
                   "name of the application executable (the copy of java)")
      ->type_name("NAME");
  command->add_option("--os-icns", launch->osIcns, "icon (stored, not used)")->type_name("TEXT");
  command->add_flag("--url-required", launch->urlRequired, "set \"URL Required\"");
  // The launch reads these values as 32-bit numbers.
  const std::string megabytes = "takes megabytes, 0 (none) to " + std::to_string(INT32_MAX);
  // 0 is inside the accepted range because it stands for \"none\"; a negative number is refused
  // while the command line is parsed.
  command->add_option("--jvm-mem", launch->jvmMemMb, "maximum heap, -Xmx (0: none)")
      ->type_name("MB")
      ->check(NumberIn(0, INT32_MAX, megabytes));
  command->add_option("--jvm-stack", launch->jvmStackMb, "initial heap, -Xms (0: none)")
      ->type_name("MB")
      ->check(NumberIn(0, INT32_MAX, megabytes));
  // An option bound to a vector would otherwise take the following plain arguments as further
  // values. With this setting one occurrence takes one value, so two entries are written as
  // --classpath a.jar --classpath b.jar and are kept in that order.
  command
      ->add_option("--classpath", launch->classpath,
                   "class path entry relative to the version folder; repeatable")
      ->type_name("ENTRY")
      ->allow_extra_args(false);
  command->add_option("--extra-arg", launch->extraArgs, "extra application argument; repeatable")
      ->type_name("ARG")
      ->allow_extra_args(false);
  // Fields that only later versions carry would be silently lost.
  struct Since {
    // Owned by the CLI11 command, not by this struct, so it is valid as long as the application
    // object is. It is kept to ask after parsing whether the option was given.
    CLI::Option* option;
    // The first launch file version that carries the field.
    int version;
  };
  // The comparison has to wait until parsing is over, because --version may stand after the option
  // that depends on it. A new field of a later version must be added to this list, or an older
  // version drops it without an error.
  auto later = std::make_shared<std::vector<Since>>();
  later->push_back({command
                        ->add_option("--jre-compat-class", launch->jreCompatibilityClass,
                                     "JRE compatibility class (version 3+)")
                        ->type_name("NAME"),
                    3});
  later->push_back({command
                        ->add_option("--post-install-class", launch->postInstallClass,
                                     "post-install class (version 4+)")
                        ->type_name("NAME"),
                    4});
  later->push_back({command
                        ->add_option("--pre-uninstall-class", launch->preUninstallClass,
                                     "pre-uninstall class (version 4+)")
                        ->type_name("NAME"),
                    4});
  later->push_back({command
                        ->add_option("--jvm-option", launch->appJvmOptions,
                                     "application JVM option (version 5+); repeatable")
                        ->type_name("OPT")
                        ->allow_extra_args(false),
                    5});
  later->push_back(
      {command->add_flag("--must-fork", launch->mustFork, "set \"Must Fork\" (version 6+)"), 6});

  return {command, [launch, out, later] {
            // For example, --jvm-option with --version 4 has a count of 1, and 4 is less than 5,
            // so the command ends with \"--jvm-option needs --version 5 or later\". The test is
            // whether the option was given, not what it holds. The first mismatch in list order is
            // the one reported.
            for (const Since& since : *later) {
              if (since.option->count() > 0 && launch->version < since.version) {
                return Fail("launchfile", since.option->get_name() + " needs --version " +
                                              std::to_string(since.version) + " or later");
              }
            }
            std::string error;
            // The file is built whole in memory, so when building fails nothing has been written
            // to --out.
            std::optional<bundlekit::Bytes> bytes = bundlekit::BuildLaunchFile(*launch, &error);
            if (!bytes) return Fail("launchfile", error);
            // The string is a byte container here: it is made from a range, so zero bytes in the
            // file are kept.
            return WriteOutput("launchfile", *out, std::string(bytes->begin(), bytes->end()), 0644,
                               "launch file");
          }};
}

}  // namespace bxbundle
