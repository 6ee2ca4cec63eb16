#include "platform/portable/UnicodeText.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace moorwick::unicode_text {

std::string lowercased(const std::string& utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

size_t characterCount(const std::string& utf8) {
    if (utf8.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    if (U_FAILURE(status) || !it) return static_cast<size_t>(text.countChar32());
    it->setText(text);
    size_t count = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
    return count;
}

std::string lastCharacters(const std::string& utf8, size_t count) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    int32_t start = 0;
    if (U_SUCCESS(status) && it) {
        it->setText(text);
        int32_t p = it->last();
        for (size_t n = 0; n < count && p != icu::BreakIterator::DONE && p > 0; ++n) p = it->previous();
        start = p == icu::BreakIterator::DONE ? 0 : p;
    } else {
        start = text.length() > static_cast<int32_t>(count) ? text.moveIndex32(text.length(), -static_cast<int32_t>(count)) : 0;
    }
    std::string out;
    text.tempSubString(start).toUTF8String(out);
    return out;
}

bool containsControlOrFormat(const std::string& utf8) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(utf8.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, length, c);
        if (c < 0) return true;  // an ill-formed byte is no printable name either
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
    }
    return false;
}

}  // namespace moorwick::unicode_text

namespace moorwick::unicode_text {
namespace {
bool isBlank(UChar32 c) {
    if (c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}
}  // namespace

std::string trimmedWhitespace(const std::string& utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isBlank(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !isBlank(c)) break;
        end = previous;
    }
    return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace moorwick::unicode_text

namespace moorwick::unicode_text {
namespace {
bool isLetterMarkOrNumber(UChar32 c) {
    const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    return c >= 0 && (U_GET_GC_MASK(c) & mask) != 0;
}
}  // namespace

std::optional<bool> isAlphanumericBefore(const std::string& utf8, size_t offset) {
    if (offset == 0 || offset > utf8.size()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t previous = static_cast<int32_t>(offset);
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    return isLetterMarkOrNumber(c);
}

std::optional<bool> isAlphanumericAt(const std::string& utf8, size_t offset) {
    if (offset >= utf8.size()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t next = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, next, static_cast<int32_t>(utf8.size()), c);
    return isLetterMarkOrNumber(c);
}

}  // namespace moorwick::unicode_text
