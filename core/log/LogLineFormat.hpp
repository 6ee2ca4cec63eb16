#pragma once
// The lines of the text and trace logs. Each line the log writes is
//   [time] [LEVEL] [session:id] [pid:n] [parts:o12t7] body
// where the parts field gives, in order, the kind (LogPartKind's letter) and
// the length in bytes of each part of the body. A line break inside the body
// is written followed by four blanks, so that no text written into an entry
// can start a line of its own; a reader takes the blanks off again.
//
// Lines written before the log kept its parts, and lines whose parts do not
// add up (torn by a crash, cut by a copy), are of unknown origin.
#include "core/log/LogText.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick::log_line_format {

inline constexpr const char* continuationIndent = "    ";

// The prefix of a line: "[time] [LEVEL] [session:id] [pid:n] ".
std::string prefix(const std::string& timestamp, const std::string& level, const std::string& sessionID, int processID);
// One whole line, ending in a line break; invalid UTF-8 in the body is
// repaired (U+FFFD), so that copies that repair it on reading keep the
// lengths.
std::string encode(const std::string& prefix, const LogText& body);

struct Line {
    // A line with its parts: the prefix as written and the body's parts.
    std::optional<std::string> prefix;
    std::vector<LogPart> parts;
    // A line of unknown origin, as it stands in the text.
    std::string raw;
    bool isStructured() const { return prefix.has_value(); }
};

// The text's lines in order; the lines of one structured entry (its body and
// the continuation lines) are one Line. A final line break gives an empty
// last line, as splitting at every break does.
std::vector<Line> parse(const std::string& text);

// A detail's line is three parts of the program's words, two blanks, the
// key and ": ", then its value's parts: the key, for such a line.
std::optional<std::string> detailKey(const std::vector<LogPart>& parts);
// How many parts of a detail's line come before its value.
inline constexpr size_t detailKeyParts = 3;

// The prefix of an unstructured line, when it has exactly the shape the log
// writes ("[time] [LEVEL] [session:id] [pid:n] "); its length, else 0.
size_t strictPrefixLength(const std::string& line);

}  // namespace moorwick::log_line_format
