/*
 * Converts UTF-8 text to UTF-16 for ICU, runs the compiled pattern over it and turns what was
 * found back into UTF-8 groups and byte offsets. Each call builds its own matcher and offset
 * tracker, so the pattern is the only state that calls share, and it is not changed after
 * construction. The matcher refers to the converted text without copying it, so that text has to
 * outlive the matcher in each method. Where ICU cannot create a matcher, the searches return
 * nothing and a replacement returns its text unchanged.
 */
#include "platform/portable/IcuRegex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace moorwick {
namespace {

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// UTF-8 length of input[from, to) without building the text.
size_t utf8Length(const icu::UnicodeString& input, int32_t from, int32_t to) {
    size_t bytes = 0;
    for (int32_t i = from; i < to;) {
        UChar32 c = input.char32At(i);
        // One to four bytes by code point, while the index moves by one or two UTF-16 units:
        // U+1F600 adds 4 bytes and 2 units.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        i += U16_LENGTH(c);
    }
    return bytes;
}

// Byte offsets are carried forward from the previous match, so a text with
// many matches is measured once, not once per match.
struct OffsetTracker {
    int32_t index = 0;
    size_t bytes = 0;
    size_t at(const icu::UnicodeString& input, int32_t position) {
        // Successive matches move forward, so only the stretch since the last position is
        // measured; an earlier position starts again from 0.
        if (position < index) {
            index = 0;
            bytes = 0;
        }
        bytes += utf8Length(input, index, position);
        index = position;
        return bytes;
    }
};

IcuRegex::Match makeMatch(icu::RegexMatcher& m, const icu::UnicodeString& input, OffsetTracker& offsets) {
    IcuRegex::Match match;
    UErrorCode status = U_ZERO_ERROR;
    int32_t s = m.start(status), e = m.end(status);
    if (U_SUCCESS(status)) {
        match.begin = offsets.at(input, s);
        match.end = offsets.at(input, e);
    }
    int32_t count = m.groupCount();
    for (int32_t i = 0; i <= count; ++i) {
        // ICU calls do nothing when handed a failed status, so it is cleared before each one.
        status = U_ZERO_ERROR;
        int64_t start = m.start64(i, status);
        // A start of -1 means the group took no part in the match; the empty slot keeps later
        // groups at their own numbers.
        if (U_FAILURE(status) || start < 0) {
            match.groups.push_back(std::nullopt);
            continue;
        }
        status = U_ZERO_ERROR;
        match.groups.push_back(toUtf8(m.group(i, status)));
    }
    return match;
}

}  // namespace

IcuRegex::IcuRegex(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    // A pattern that does not compile throws here, so the other methods can use pattern_ without a
    // null check.
    if (U_FAILURE(status) || !pattern_) throw std::logic_error("invalid regular expression: " + pattern);
}

IcuRegex::~IcuRegex() = default;

std::optional<IcuRegex::Match> IcuRegex::matchWhole(const std::string& text) const {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) return std::nullopt;
    OffsetTracker offsets;
    return makeMatch(*m, input, offsets);
}

std::optional<IcuRegex::Match> IcuRegex::matchPrefix(const std::string& text) const {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
    OffsetTracker offsets;
    return makeMatch(*m, input, offsets);
}

std::optional<IcuRegex::Match> IcuRegex::findFirst(const std::string& text) const {
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !m->find()) return std::nullopt;
    OffsetTracker offsets;
    return makeMatch(*m, input, offsets);
}

std::vector<IcuRegex::Match> IcuRegex::findAll(const std::string& text) const {
    std::vector<Match> out;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(input, status));
    if (U_FAILURE(status)) return out;
    OffsetTracker offsets;
    while (m->find()) out.push_back(makeMatch(*m, input, offsets));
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
    OffsetTracker offsets;
    while (m->find()) {
        status = U_ZERO_ERROR;
        int32_t start = m->start(status);
        int32_t end = m->end(status);
        if (U_FAILURE(status)) continue;
        any = true;
        out += toUtf8(input.tempSubStringBetween(last, start));
        out += replacement(makeMatch(*m, input, offsets));
        // The next copied stretch starts here. Replacing digits by "#" in "a1b2" copies "a", adds
        // "#", copies "b", adds "#", and leaves an empty tail.
        last = end;
    }
    if (!any) return text;
    out += toUtf8(input.tempSubString(last));
    return out;
}

}  // namespace moorwick
