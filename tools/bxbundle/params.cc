// bxbundle params: a params file, its leading bytes, the params marker and the name/value pairs.
#include <memory>

#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

// Declares the params command. Its three kinds of property option all feed one ordered list, which
// the returned function turns into name/value pairs, reading files and encoding them where the
// kind asks for it. BuildParams then joins the optional leading bytes and the pairs in memory, and
// WriteOutput stores the result. An input that cannot be read ends the command before any output.
Command AddParamsCommand(CLI::App& bxbundle) {
  struct Options {
    std::string out;
    std::string leadingPath;
    OrderedValues params;  // "param" NAME=VALUE, "param-file" or "param-base64" NAME=FILE
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(
      bxbundle, "params", "Writes a params file: leading bytes, the params marker, then the pairs.",
      "Properties the wrapper interprets include update_url, jre_name, splash_image (base64\n"
      "PNG: use --param-base64), splash_buffer, show_no_ui, force_spawn, wrapper_autotest.");
  command
      ->add_option("--out", options->out,
                   "the file to write, normally Resources/AppParams.excludefromsigning")
      ->type_name("FILE")
      ->required();
  command
      ->add_option("--leading", options->leadingPath,
                   "bytes to put in front of the marker (e.g. a plist)")
      ->type_name("FILE");
  // The three options share one list, because separate lists would lose the order between kinds.
  // --param a=1 --param-file b=F --param c=3 gives the pairs a, b, c.
  AddOrderedOption(command, "--param", options->params, "NAME=VALUE",
                   "a property; repeatable, kept in order")
      ->check(NamedValue("VALUE"));
  AddOrderedOption(command, "--param-file", options->params, "NAME=FILE",
                   "a property whose value is FILE's content")
      ->check(NamedValue("FILE"));
  AddOrderedOption(command, "--param-base64", options->params, "NAME=FILE",
                   "a property whose value is FILE's content in base64")
      ->check(NamedValue("FILE"));

  return {command, [options] {
            const Options& o = *options;
            std::vector<bundlekit::Param> params;
            std::string error;
            // The first half of an item is the name of the option it came from, without the
            // dashes; the second is the argument, whose form NamedValue checked during parsing.
            for (const auto& [option, value] : o.params) {
              auto [name, text] = SplitNamedValue(value);
              // A plain property is complete as given. For the other two kinds the text after the
              // name is a path.
              if (option == "param") {
                params.push_back({name, text});
                continue;
              }
              // A file is read whole before its pair is added, and the first one that fails ends
              // the command.
              std::optional<bundlekit::Bytes> content = bundlekit::ReadWholeFile(text, &error);
              if (!content) return Fail("params", error);
              // Base64 makes binary content, such as an image, into text. --param-file passes the
              // bytes on unchanged, including a final line feed if the file has one.
              params.push_back({name, option == "param-base64"
                                          ? bundlekit::Base64Encode(*content)
                                          : std::string(content->begin(), content->end())});
            }
            // Stays empty without --leading, and BuildParams then gets no bytes to put in front of
            // the marker.
            bundlekit::Bytes leading;
            if (!o.leadingPath.empty()) {
              std::optional<bundlekit::Bytes> content =
                  bundlekit::ReadWholeFile(o.leadingPath, &error);
              if (!content) return Fail("params", error);
              leading = std::move(*content);
            }
            std::optional<bundlekit::Bytes> bytes = bundlekit::BuildParams(params, leading, &error);
            if (!bytes) return Fail("params", error);
            return WriteOutput("params", o.out, std::string(bytes->begin(), bytes->end()), 0644,
                               "params file");
          }};
}

}  // namespace bxbundle
