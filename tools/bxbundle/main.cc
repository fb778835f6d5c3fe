// bxbundle: the bundle builder's command line over bundlekit, one command a file beside this one.
#include <vector>

#include "tools/bxbundle/command_line.h"

// CLI11 throws while the commands are set up only for a wrong option declaration, a programmer's
// error that ends the program at once; RunCommandLine handles what a command line does wrong.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): see above
  CLI::App bxbundle("Builds and checks the files of a bundle.", "bxbundle");
  bxbundle::SetUpApplication(bxbundle);
  const std::vector<bxbundle::Command> commands = {
      bxbundle::AddKeygenCommand(bxbundle),  bxbundle::AddPubkeyCommand(bxbundle),
      bxbundle::AddArchiveCommand(bxbundle), bxbundle::AddTailCommand(bxbundle),
      bxbundle::AddParamsCommand(bxbundle),  bxbundle::AddLaunchFileCommand(bxbundle),
      bxbundle::AddLsoCommand(bxbundle),     bxbundle::AddBundleCommand(bxbundle),
      bxbundle::AddSiteCommand(bxbundle),    bxbundle::AddExtractCommand(bxbundle),
      bxbundle::AddVerifyCommand(bxbundle),
  };
  return bxbundle::RunCommandLine(bxbundle, commands, argc, argv);
}
