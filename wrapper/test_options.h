// The developer test options of the wrapper: "--kestrovane-extracttest" (a local compressed
// archive through the decoding chain, checked with the built-in test key),
// "--kestrovane-downloadtest2" (download and extract into "/tmp"), "--kestrovane-downloadtest"
// (download into "deleteme.tmp") in the entry, before anything else, and "-TESTSPLASH" (the splash
// with a fixed progress sequence) on the worker thread. None reads a tail or a params file.
#pragma once
#include <cstddef>
#include <string_view>

// Build settings, defined per wrapper build (test_settings.cc): the hex text of the DER public
// key the extract test verifies with, and the folder it extracts into.
extern const char* const kTestPublicKeyHex;
extern const char* const kExtractTestDestination;

inline constexpr std::string_view kExtractTestInput = "test.p2.l2";
// What the extract test copies from its input at most; a shorter file is copied to its end.
inline constexpr long kExtractTestByteCount = 63'586'021;
inline constexpr std::size_t kTestKeyBufferBytes = 552;

// Called by the entry with three or more arguments, before anything else: true when the first
// argument after the executable path named a test option and that test has run (the entry then
// returns 0).
bool RunEntryTestOption(int argc, char** argv);
// Called on the worker thread before the installation flow: with "-TESTSPLASH" as the first
// argument runs the splash test, which ends the process with status 1; false otherwise.
bool RunWorkerTestOption(int argc, char** argv);
