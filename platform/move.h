// Moving a file-system item where a plain rename may fail (for example across file systems):
// the second attempt of a folder rename. Runs no shell.
#pragma once
#include <string>

// Moves `from` to `to` (the target must not exist, or be an empty folder). On failure returns
// false and puts a human-readable reason in *error when error is not null.
bool MoveItem(const std::string& from, const std::string& to, std::string* error);
