// The developer test options of the wrapper: none is implemented yet.
#include "wrapper/test_options.h"

bool RunEntryTestOption(int argc, char** argv) { return false; }

bool RunWorkerTestOption(int argc, char** argv) { return false; }
