/*
 * Scans templates from left to right, with one parser deciding what counts as a placeholder for
 * every function here. Filling first cuts the template into pieces and then joins them, so the
 * text of an argument is never scanned for placeholders itself. The other scans report positions
 * or a count without needing arguments. An unacceptable placeholder makes the whole result
 * nullopt; no partial result is returned.
 */
#include "platform/portable/TextTemplate.hpp"

#include <cctype>
#include <charconv>
#include <system_error>
#include <string_view>

namespace moorwick {
namespace {

// One parsed placeholder, as byte offsets into the template; begin is the offset of its "%".
struct Placeholder {
    size_t begin;
    size_t end;        // one past the conversion character
    int position;      // 1-based explicit position, or 0 for the next argument
    bool integer;
};

// Parses the placeholder starting at tmpl[i] == '%'; returns nullopt when it
// is not one we accept.
std::optional<Placeholder> parsePlaceholder(const std::string& tmpl, size_t i) {
    // Digits right after "%" may be a position or a width, and only a following "$" tells which.
    // In "%2$@" they give position 2; in "%5d" the scan goes back to the first digit and the 5 is
    // skipped below as a width.
    size_t j = i + 1;
    int position = 0;
    size_t digitsStart = j;
    while (j < tmpl.size() && std::isdigit(static_cast<unsigned char>(tmpl[j]))) ++j;
    if (j > digitsStart && j < tmpl.size() && tmpl[j] == '$') {
        // A position too large for a number is no placeholder of ours.
        const auto [end, failure] = std::from_chars(tmpl.data() + digitsStart, tmpl.data() + j, position);
        // "%0$@" is refused here too, since positions start at 1 and the callers subtract 1.
        if (failure != std::errc() || end != tmpl.data() + j || position <= 0) return std::nullopt;
        ++j;
    } else {
        j = digitsStart;
    }
    // Flags, width and precision are accepted and ignored: arguments arrive as text.
    while (j < tmpl.size() && std::string_view("-+ #0.123456789").find(tmpl[j]) != std::string_view::npos) ++j;
    while (j < tmpl.size() && std::string_view("hlqLzjt").find(tmpl[j]) != std::string_view::npos) ++j;
    // A template that ends inside a placeholder, such as "100%" or "%l", is refused.
    if (j >= tmpl.size()) return std::nullopt;
    if (std::string_view("@dDiuUxXoOfFeEgGsScCp").find(tmpl[j]) == std::string_view::npos) return std::nullopt;
    // Only the decimal conversions count as integer; "%x", "%o" and "%c" are accepted but do not.
    return Placeholder{i, j + 1, position, std::string_view("dDiuU").find(tmpl[j]) != std::string_view::npos};
}

}  // namespace

// Arguments that no placeholder takes are no failure; a placeholder that reaches beyond
// argumentCount is.
std::optional<std::vector<TemplatePiece>> templatePieces(const std::string& tmpl, size_t argumentCount) {
    std::vector<TemplatePiece> pieces;
    // Joins neighbouring literals into one piece: "50%% off" arrives as "50", "%" and " off" and
    // becomes the single piece "50% off". A new piece starts only at the beginning or after a
    // placeholder.
    auto literal = [&](std::string_view text) {
        if (pieces.empty() || pieces.back().argument) pieces.push_back({std::string(), std::nullopt});
        pieces.back().text += text;
    };
    size_t next = 0;
    bool usedPositional = false, usedSequential = false;
    size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] != '%') {
            size_t end = tmpl.find('%', i);
            if (end == std::string::npos) end = tmpl.size();
            literal(std::string_view(tmpl).substr(i, end - i));
            i = end;
            continue;
        }
        // "%%" must be recognised before parsing, because the parser does not accept "%" as a
        // conversion character.
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            literal("%");
            i += 2;
            continue;
        }
        auto ph = parsePlaceholder(tmpl, i);
        if (!ph) return std::nullopt;
        size_t index;
        if (ph->position > 0) {
            usedPositional = true;
            index = static_cast<size_t>(ph->position - 1);
        } else {
            usedSequential = true;
            index = next++;
        }
        // "%1$@ %@" is refused: once positions are named, it is not clear which argument the next
        // unnumbered placeholder would take.
        if (usedPositional && usedSequential) return std::nullopt;
        if (index >= argumentCount) return std::nullopt;
        pieces.push_back({std::string(), index, ph->integer});
        i = ph->end;
    }
    return pieces;
}

std::optional<std::string> fillTemplate(const std::string& tmpl, const std::vector<std::string>& arguments) {
    auto pieces = templatePieces(tmpl, arguments.size());
    if (!pieces) return std::nullopt;
    std::string out;
    out.reserve(tmpl.size() + 32);
    for (const auto& piece : *pieces) out += piece.argument ? arguments[*piece.argument] : piece.text;
    return out;
}

// Offsets refer to the template as written, so "%%" is skipped over and still counts two bytes: in
// "%%%d" the only span is 2 to 4, with argument 0.
std::optional<std::vector<PlaceholderSpan>> placeholderSpans(const std::string& tmpl) {
    std::vector<PlaceholderSpan> spans;
    size_t next = 0;
    bool usedPositional = false, usedSequential = false;
    for (size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] != '%') { ++i; continue; }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') { i += 2; continue; }
        auto ph = parsePlaceholder(tmpl, i);
        if (!ph) return std::nullopt;
        (ph->position > 0 ? usedPositional : usedSequential) = true;
        if (usedPositional && usedSequential) return std::nullopt;
        const size_t argument = ph->position > 0 ? static_cast<size_t>(ph->position - 1) : next++;
        spans.push_back({ph->begin, ph->end, argument, ph->integer});
        i = ph->end;
    }
    return spans;
}

std::optional<size_t> templateArgumentCount(const std::string& tmpl) {
    size_t count = 0, maxPosition = 0;
    for (size_t i = 0; i < tmpl.size();) {
        if (tmpl[i] != '%') { ++i; continue; }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') { i += 2; continue; }
        auto ph = parsePlaceholder(tmpl, i);
        if (!ph) return std::nullopt;
        // The highest position decides, not the number of placeholders: "%2$@" needs 2 arguments,
        // and "%1$@ %1$@" needs 1.
        if (ph->position > 0) maxPosition = std::max(maxPosition, static_cast<size_t>(ph->position));
        else ++count;
        i = ph->end;
    }
    return std::max(count, maxPosition);
}

}  // namespace moorwick
