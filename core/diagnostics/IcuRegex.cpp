/*
 * Wraps ICU regular expressions for callers that hold UTF-8 strings. The constructor compiles the
 * pattern once; each search converts the text to UTF-16, makes its own matcher and turns hits into
 * a Match through makeMatch. Positions in a Match are therefore byte offsets into UTF-8, whereas
 * ICU counts UTF-16 units. A failed search gives an empty result, not an exception.
 */
#include "core/diagnostics/IcuRegex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace moorwick {
namespace {

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

IcuRegex::Match makeMatch(icu::RegexMatcher& m, const icu::UnicodeString& input) {
    IcuRegex::Match match;
    UErrorCode status = U_ZERO_ERROR;
    int32_t s = m.start(status), e = m.end(status);
    if (U_SUCCESS(status)) {
        // Measures the UTF-8 length of the text before the match, then of the match. For "é1" with
        // "1" matched, s is 1 and e is 2; the prefix takes two bytes, so begin is 2 and end is 3.
        match.begin = utf8(input.tempSubString(0, s)).size();
        match.end = match.begin + utf8(input.tempSubStringBetween(s, e)).size();
    }
    status = U_ZERO_ERROR;
    int32_t count = m.groupCount();
    // Group 0 is the whole match, hence the inclusive bound: groups holds groupCount + 1 entries.
    for (int32_t i = 0; i <= count; ++i) {
        status = U_ZERO_ERROR;
        int64_t start = m.start64(i, status);
        // A group that took no part starts at -1. Its empty slot keeps later groups at their
        // numbers and differs from a group that matched empty text.
        if (U_FAILURE(status) || start < 0) {
            match.groups.push_back(std::nullopt);
            continue;
        }
        status = U_ZERO_ERROR;
        match.groups.push_back(utf8(m.group(i, status)));
    }
    return match;
}

}  // namespace

IcuRegex::IcuRegex(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    // Throwing here lets the search methods use pattern_ without a null check.
    if (U_FAILURE(status) || !pattern_) throw std::logic_error("invalid regular expression: " + pattern);
}

IcuRegex::~IcuRegex() = default;

std::optional<IcuRegex::Match> IcuRegex::matchWhole(const std::string& text) const {
    // The matcher refers to this string without copying it, so the string must outlive the
    // matcher.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) return std::nullopt;
    return makeMatch(*m, input);
}

std::optional<IcuRegex::Match> IcuRegex::matchPrefix(const std::string& text) const {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    // lookingAt anchors at the start only: "[0-9]+" on "12ab" gives "12", which matchWhole would
    // reject.
    if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
    return makeMatch(*m, input);
}

std::optional<IcuRegex::Match> IcuRegex::findFirst(const std::string& text) const {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !m->find()) return std::nullopt;
    return makeMatch(*m, input);
}

std::vector<IcuRegex::Match> IcuRegex::findAll(const std::string& text) const {
    std::vector<Match> out;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status)) return out;
    while (m->find()) out.push_back(makeMatch(*m, input));
    return out;
}

std::string IcuRegex::replace(const std::string& text, const std::function<std::string(const Match&)>& replacement) const {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status)) return text;
    std::string out;
    int32_t last = 0;
    bool any = false;
    while (m->find()) {
        status = U_ZERO_ERROR;
        // These are UTF-16 positions into input; the byte offsets of the Match passed to the
        // callback would cut in the wrong place here.
        int32_t start = m->start(status);
        int32_t end = m->end(status);
        if (U_FAILURE(status)) continue;
        any = true;
        // Copies the text between two matches. With digits replaced by "#", "a1b2" grows as "a#",
        // then "a#b#", while last moves from 0 to 2 to 4.
        out += utf8(input.tempSubStringBetween(last, start));
        out += replacement(makeMatch(*m, input));
        last = end;
    }
    // Returning the argument keeps its bytes exactly; a round trip through UTF-16 would alter
    // malformed UTF-8.
    if (!any) return text;
    out += utf8(input.tempSubString(last));
    return out;
}

}  // namespace moorwick
