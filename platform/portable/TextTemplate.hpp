#pragma once
// Filling a text template that uses the platform's format placeholders
// ("%@", "%d", "%lld", "%s", "%1$@", "%%"). Templates come from translation
// files, so a template whose placeholders do not match its arguments is
// reported (nullopt) instead of being filled wrongly.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

std::optional<std::string> fillTemplate(const std::string& tmpl, const std::vector<std::string>& arguments);

// Number of arguments a template consumes, or nullopt when it is malformed.
std::optional<size_t> templateArgumentCount(const std::string& tmpl);

}  // namespace moorwick
