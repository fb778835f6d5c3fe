// Moving a file-system item where a plain rename may fail (for example across file systems):
// the second attempt of a folder rename. Runs no shell. Any thread.
#pragma once
#include <string>

// Moves `from` to `to`, across file systems too (the system mv, which copies and then removes).
// Like the platform's file manager it refuses a target that already exists, even an empty
// folder. On failure returns false and puts a human-readable reason in *error when error is not
// null.
[[nodiscard]] bool MoveItem(const std::string& from, const std::string& to, std::string* error);
