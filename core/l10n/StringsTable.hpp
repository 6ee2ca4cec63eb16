#pragma once
// A strings table in the platform's text format: `"key" = "value";` pairs with
// C-style escapes and comments, UTF-8.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class StringsTable {
public:
    using Entries = std::map<std::string, std::string>;

    // Parses the text; nullopt when it is not a well-formed table (a damaged
    // table must not yield half its entries as if they were all). A key given
    // twice keeps its last value; `duplicates`, when given, collects such keys.
    static std::optional<Entries> parse(const std::string& text, std::vector<std::string>* duplicates = nullptr);
    // Reads and parses a file; nullopt when missing, unreadable or malformed.
    static std::optional<Entries> readFile(const std::string& path, std::vector<std::string>* duplicates = nullptr);
    // The text form of entries, sorted by key, one per line.
    static std::string serialize(const Entries& entries);
    static std::string quote(const std::string& text);
};

}  // namespace moorwick
