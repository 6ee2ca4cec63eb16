#pragma once
// Checks the translation tables of every interface language against the
// sources: each table present must hold every key that reaches the interface,
// no key the code never uses, and templates whose placeholders take the same
// arguments as the Chinese key's.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

namespace catalog_check {

// The arguments a printf-style template takes: argument position (from 1) to
// its kind (length modifier and conversion, "lld", "@", "d"...). Positional
// forms (%2$@) name their position; plain ones take the next. nullopt when a
// placeholder is malformed or one position is given two kinds.
std::optional<std::map<int, std::string>> templateArguments(const std::string& text);

// Why a translation's placeholders do not fit its key's, or nullopt when they do.
std::optional<std::string> placeholderMismatch(const std::string& key, const std::string& translation);

struct Report {
    std::vector<std::string> problems;       // one line each; any makes the check fail
    std::vector<std::string> missingCodes;   // catalog codes without a table
    size_t tablesChecked = 0;
};

// `keys` are the texts handed to translation calls, `literals` every literal of
// the sources. Codes without a table are listed, and are problems only when
// `requireAll` is set.
Report check(const std::string& resourcesDir, const std::vector<std::string>& codes,
             const std::set<std::string>& keys, const std::set<std::string>& literals, bool requireAll);

}  // namespace catalog_check

}  // namespace moorwick
