// File and folder operations of the installation flow: each logs its steps and none stops the
// process. No shell is ever run; every path reaches a tool or system call as one argument.
// A path whose length with its NUL exceeds kMaxPathBytes (support/text.h) is refused with a log
// line and the operation's failure result.
// Called from the worker thread; MakeFolder, FileExists, ChModTree755 and DeleteFolder also from
// an extractor thread.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// 1 if the path can be opened for reading (a file or a folder), else 0.
int FileExists(const std::string& path);
// 0 if the folder exists or was created, -1 on failure. New folders get the install mode.
int MakeFolder(const std::string& path);
// MakeFolder for the entry `name` of the open folder `parentFd`, with no path resolved again:
// created with mkdirat and given the install mode with fchmod (no chmod child), logged with
// `path`, the joined path of the new folder. An existing folder is left as it is.
int MakeFolderAt(int parentFd, const std::string& name, const std::string& path);
// Empties the folder (never follows a symbolic link); 0 once processed, 1 if it cannot be opened.
int DeleteFolder(const std::string& folder);
// Copies the source tree into the existing destination; 0 on success, nonzero on the first failure.
int CopyFolder(const std::string& source, const std::string& destination);
void CopyFile(const std::string& source, const std::string& destination);
// Renames, retrying with the platform move, and falls back to a copy; the outcome is only logged.
// The target is never seen half made or half removed: an existing target is moved aside (to a
// name no version folder search matches) and removed only once the new folder is in place, or
// moved back when it cannot be; the copy is made under a name beside the target and renamed in.
void RenameFolder(const std::string& from, const std::string& to);
// A free name in the folder of `path` that no version folder search matches
// ("BrindlexTemp-<seconds>-<process>-<n>-<purpose>"), for folders that exist only for a moment.
std::string TransientFolderBeside(const std::string& path, const char* purpose);
// TransientFolderBeside, made there exclusively (mkdir: never an existing name, never through a
// link); empty (logged) when no such folder can be made.
std::string CreateTransientFolderBeside(const std::string& path, const char* purpose);
// A name beside `path` to write a file whole under before it is renamed over `path`
// (".partial-<process>-<file name>"): the writer's process id in it tells what a killed writer
// left from what a running one is writing.
std::string PartialFileBeside(const std::string& path);
// Removes the files that writers of `path` which no longer run left beside it under
// PartialFileBeside's names (never a folder, never through a link); how many were removed.
int RemoveStalePartialFiles(const std::string& path);
// Moves the folder out of its name at once, then removes it: it is never seen half removed.
// 0 once it is gone (or was not there), nonzero when it stays.
int RemoveFolderWhole(const std::string& folder);
// Removes what was moved aside to `path`: a folder is emptied and removed, a link or file is
// unlinked (never followed). 0 once it is gone.
int RemoveMovedAside(const std::string& path);

// The mode that MakeFolder and ChMod777 give installed folders: 0755 in every install type, so
// that no other user can change what an installation runs (an installation for all users is
// updated by whoever may write it). Set only by tests.
void SetInstallFolderMode(mode_t mode);
mode_t InstallFolderMode();

// Takes away the write access of group and others from the folder, when it has it, and then
// from every folder and file below it that has it, below folders that had it (an installation
// made when installs for all users were 0777 throughout); each is opened without following a
// link, and links are left alone. Returns how many were changed.
int RemoveOthersWriteAccess(const std::string& folder);

// chmod <install mode> path; a regular file without executable bits gets 0644 instead.
void ChMod777(const std::string& path);
void ChModTree755(const std::string& path);      // chmod -R 755 path
void ChModTreeAddExec(const std::string& path);  // chmod -R a+x path

// Runs argv (argv[0] a path, or a bare name looked up on PATH) and returns its standard output
// (with includeErrorOutput, its standard error joined to it, as "2>&1" would) with trailing line
// ends, carriage returns and spaces removed; nullopt when it cannot be started. The exit status
// is not used. At most the first 9,999 bytes are kept; the rest is read and discarded so the
// child never blocks on a full pipe.
std::optional<std::string> ReadCommandOutput(const std::vector<std::string>& argv,
                                             bool includeErrorOutput = false);
