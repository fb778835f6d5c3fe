// The launcher executable: runs an installed application's main class in-process.
#include "launcher/launcher_entry.h"

int main(int argc, char** argv) { LauncherMain(argc, argv); }
