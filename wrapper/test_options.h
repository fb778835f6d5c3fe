// Hooks for the developer test options of the wrapper ("--kestrovane-extracttest",
// "--kestrovane-downloadtest", "--kestrovane-downloadtest2" in the entry, "-TESTSPLASH" on the
// worker thread). Neither runs any option yet: both return false.
#pragma once

// Called by the entry with three or more arguments, before anything else: true when the first
// argument after the executable path named a test option and that test has run (the entry then
// returns 0).
bool RunEntryTestOption(int argc, char** argv);
// Called on the worker thread before the installation flow: true when a test option ran (it
// ends the process itself; true only makes the worker stop).
bool RunWorkerTestOption(int argc, char** argv);
