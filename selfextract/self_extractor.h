// The one file a user downloads and starts: this program with an installer bundle appended
// (stream/payload_trailer.h). Started, it extracts the bundle into a private folder of its own
// (mode 0700, below $TMPDIR or /tmp), starts the bundle's wrapper with its own arguments (the
// wrapper installs, keeps a copy of the bundle in the master folder and puts the application on
// the desktop), waits for it, removes the folder and ends with the wrapper's status. A download
// cut short, or one that does not decode, ends with status 1 and one line, and leaves nothing.
// SIGTERM and SIGHUP are passed on to the wrapper, so that the folder goes when it goes.
// Main thread; the extraction's stage threads end before the wrapper starts.
#pragma once
#include <string>

// The private folder's parent: $TMPDIR when it is an absolute path, else "/tmp".
std::string SelfExtractFolderParent();

// The program: `selfPath` is the file that carries the bundle (the running executable).
int RunSelfExtractor(const std::string& selfPath, int argc, char** argv);
