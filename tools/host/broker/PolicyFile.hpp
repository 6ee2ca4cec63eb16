#pragma once
// A policy the bench sets and the broker consults: one word in a file of the
// machine-owned state folder, replaced whole so a reader never sees half of it.
#include <optional>
#include <string>

namespace moorwick::host::policy_file {

// The word stored at `path`; nothing when the file is missing or empty.
std::optional<std::string> read(const std::string& path);
// Stores `word`; `what` names the policy in the error when it cannot.
void write(const std::string& path, const std::string& word, const std::string& what);

}  // namespace moorwick::host::policy_file
