/*
 * Writes log entries as lines that carry the kind and byte length of each body part, and reads
 * such lines back. encode counts the repaired text before its line breaks are indented; parse
 * matches the prefix, reads the lengths, takes the indent off again and accepts an entry when the
 * byte counts agree. Whatever does not fit comes back as a raw line instead of an error.
 */
#include "core/log/LogLineFormat.hpp"

#include "core/l10n/OneLineText.hpp"
#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/Utf8Text.hpp"

#include <cstdlib>

namespace moorwick::log_line_format {
namespace {

// Both regexes below are built from this shape, so it must change together with prefix(). A
// session id has to be 1 to 32 letters or digits, without hyphens, and a level 1 to 16 capitals,
// or the line is not recognised.
#define MOORWICK_LINE_PREFIX R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[[A-Z]{1,16}\] \[session:[0-9A-Za-z]{1,32}\] \[pid:\d{1,10}\] )"

const IcuRegex& structuredLineRegex() {
    // Group 1 is the prefix as written, group 2 the parts field. The regex is allocated once and
    // not freed, so it stays usable while other statics are destroyed at exit.
    static const IcuRegex& r = *new IcuRegex("^(" MOORWICK_LINE_PREFIX R"()\[parts:((?:[oncipt]\d{1,10})*)\] )");
    return r;
}

const IcuRegex& strictPrefixRegex() {
    static const IcuRegex& r = *new IcuRegex("^" MOORWICK_LINE_PREFIX);
    return r;
}

#undef MOORWICK_LINE_PREFIX

bool isKindLetter(char c) {
    // A kind added to LogPartKind must also be listed here and in the regex's letter class, or
    // lines that use it read back as raw.
    switch (static_cast<LogPartKind>(c)) {
        case LogPartKind::own:
        case LogPartKind::number:
        case LogPartKind::code:
        case LogPartKind::identifier:
        case LogPartKind::path:
        case LogPartKind::outside: return true;
    }
    return false;
}

struct Spec {
    std::vector<std::pair<LogPartKind, size_t>> parts;
    size_t total = 0;
};

// "o12t7" gives two parts and a total of 19; an empty field gives no parts and a total of 0. One
// letter without digits refuses the whole field. The regex lets through at most ten digits per
// length, so the conversion cannot overflow.
std::optional<Spec> parseSpec(const std::string& spec) {
    Spec out;
    for (size_t i = 0; i < spec.size();) {
        if (!isKindLetter(spec[i])) return std::nullopt;
        const auto kind = static_cast<LogPartKind>(spec[i]);
        size_t j = i + 1;
        while (j < spec.size() && spec[j] >= '0' && spec[j] <= '9') ++j;
        if (j == i + 1) return std::nullopt;
        const size_t length = std::strtoull(spec.substr(i + 1, j - i - 1).c_str(), nullptr, 10);
        out.parts.emplace_back(kind, length);
        out.total += length;
        i = j;
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        const size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string indented(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += continuationIndent;
    }
    return out;
}

}  // namespace

std::string prefix(const std::string& timestamp, const std::string& level, const std::string& sessionID, int processID) {
    return "[" + timestamp + "] [" + level + "] [session:" + sessionID + "] [pid:" + std::to_string(processID) + "] ";
}

std::string encode(const std::string& linePrefix, const LogText& body) {
    std::string spec, text;
    for (const auto& part : body.parts()) {
        std::string repaired = utf8_text::isValid(part.text) ? part.text : utf8_text::repaired(part.text);
        // What came in from outside cannot turn a viewer's text round or
        // break its lines: its controls are shown (its line feeds are
        // indented below, as the program's own are).
        if (part.kind != LogPartKind::own) repaired = visibleControls(repaired);
        // The length leaves out the indent that indented() adds below, because parse compares it
        // after taking the blanks off.
        spec += static_cast<char>(part.kind) + std::to_string(repaired.size());
        text += repaired;
    }
    return linePrefix + "[parts:" + spec + "] " + indented(text) + "\n";
}

std::optional<std::string> detailKey(const std::vector<LogPart>& parts) {
    if (parts.size() < detailKeyParts) return std::nullopt;
    auto own = [&](size_t i) { return parts[i].kind == LogPartKind::own; };
    // The kinds are checked as well as the texts, so a value from outside that imitates the layout
    // of a detail is not taken for a key.
    if (!own(0) || !own(1) || !own(2) || parts[0].text != "  " || parts[2].text != ": ") return std::nullopt;
    return parts[1].text;
}

size_t strictPrefixLength(const std::string& line) {
    auto m = strictPrefixRegex().matchPrefix(line);
    return m ? m->end : 0;
}

std::vector<Line> parse(const std::string& text) {
    const auto lines = splitLines(text);
    const std::string indent = continuationIndent;
    std::vector<Line> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        auto m = line.empty() || line[0] != '[' ? std::nullopt : structuredLineRegex().matchPrefix(line);
        auto spec = m ? parseSpec(m->group(2)) : std::nullopt;
        if (spec) {
            std::string body = line.substr(m->end);
            size_t next = i + 1;
            // Stops as soon as the declared total is reached, so an indented line after a complete
            // entry is not swallowed. With a total of 3, the body "a" followed by "    b" becomes
            // "a\nb" and fits.
            while (body.size() < spec->total && next < lines.size() && lines[next].rfind(indent, 0) == 0) {
                body += "\n" + lines[next].substr(indent.size());
                ++next;
            }
            if (body.size() == spec->total) {
                Line entry;
                entry.prefix = m->group(1);
                size_t at = 0;
                for (const auto& [kind, length] : spec->parts) {
                    entry.parts.push_back({kind, body.substr(at, length)});
                    at += length;
                }
                out.push_back(std::move(entry));
                // The loop's own increment then lands on the first line after the entry.
                i = next - 1;
                continue;
            }
        }
        // When the lengths do not add up, just this first line becomes raw; the continuation lines
        // tried above are examined again one by one.
        out.push_back(Line{std::nullopt, {}, line});
    }
    return out;
}

}  // namespace moorwick::log_line_format
