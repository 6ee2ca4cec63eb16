/*
 * Answers questions about UTF-8 text and transforms it with ICU's character data. Functions that
 * need whole-text rules convert to UTF-16 and back, while those that look at single characters
 * walk the UTF-8 bytes directly, so their offsets stay byte offsets of the caller's text. In those
 * walks an ill-formed sequence shows up as a negative code point, which each function handles
 * itself. The skeleton function at the end chains unescaping, decomposition, look-alike
 * replacement and recomposition, in that order.
 */
#include "platform/portable/UnicodeText.hpp"

#include "platform/portable/PercentEncoding.hpp"

#include <memory>
#include <mutex>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace moorwick::unicode_text {

// The root locale keeps the result the same on every system: under Turkish rules "I" would become
// a dotless i. Ill-formed bytes come back as U+FFFD, and the length may change.
std::string lowercased(const std::string& utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Counts what a reader sees as characters: "e" followed by a combining acute accent is 1, and so
// is a flag made of two code points. If no break iterator can be made, it counts code points
// instead.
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

// Steps back from the end by whole visible characters, so an accent is not cut from its letter.
// For "abcd" and count 2 the boundary moves from 4 to 3 to 2, giving "cd". A count beyond the
// text's length gives the whole text, and 0 gives an empty one.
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
        // Without a break iterator the step is one code point, which still keeps surrogate pairs
        // together.
        start = text.length() > static_cast<int32_t>(count) ? text.moveIndex32(text.length(), -static_cast<int32_t>(count)) : 0;
    }
    std::string out;
    text.tempSubString(start).toUTF8String(out);
    return out;
}

// Format characters are invisible ones such as U+200B or the direction override U+202E. The
// zero-width joiner is one as well, so an emoji built with it also gives true.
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
    // Tab, the line breaks and U+0085 have the category "control", so the separator categories
    // below would miss them. Those categories do cover the no-break space and the ideographic
    // space U+3000, but not U+200B, which is a format character.
    if (c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}
}  // namespace

// Moves two byte offsets inwards and cuts the original bytes, so what lies between them is kept
// exactly, ill-formed bytes included. An ill-formed byte at either end stops the trimming there.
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
    // For a text of blanks alone, begin has already reached length, so this loop does not run and
    // the result is empty.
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
// Marks count, so that a letter followed by a combining accent still reads as part of a word. The
// test for a negative c must come first, as an ill-formed sequence has no category to look up.
bool isLetterMarkOrNumber(UChar32 c) {
    const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    return c >= 0 && (U_GET_GC_MASK(c) & mask) != 0;
}
}  // namespace

// Looks at the character that ends at the byte offset; nullopt means that there is none. An offset
// inside a character gives false: at offset 1 of the two-byte "é" only its lead byte lies before.
std::optional<bool> isAlphanumericBefore(const std::string& utf8, size_t offset) {
    if (offset == 0 || offset > utf8.size()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t previous = static_cast<int32_t>(offset);
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    return isLetterMarkOrNumber(c);
}

// The counterpart for the character that starts at the offset. The end of the text gives nullopt,
// and an offset on a continuation byte gives false.
std::optional<bool> isAlphanumericAt(const std::string& utf8, size_t offset) {
    if (offset >= utf8.size()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t next = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, next, static_cast<int32_t>(utf8.size()), c);
    return isLetterMarkOrNumber(c);
}

}  // namespace moorwick::unicode_text

namespace moorwick::unicode_text {
namespace {

using percent_encoding::hexValue;

// "%70%61ss" is "pass": escapes of printable ASCII only, so that a decoded
// byte can never start a character of its own.
std::string decodedPrintableEscapes(const std::string& text) {
    if (text.find('%') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            const int byte = high < 0 || low < 0 ? -1 : high * 16 + low;
            // Other escapes stay as written: "%0A" is 10 and "%E4" is 228, both outside the range,
            // so their "%" is copied and the scan goes on with the next character.
            if (byte >= 0x20 && byte < 0x7F) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool isPrintableAscii(const icu::UnicodeString& s) {
    // An empty prototype must not pass, or the character it stands for would vanish from the
    // skeleton.
    if (s.isEmpty()) return false;
    for (int32_t i = 0; i < s.length(); ++i)
        if (s.charAt(i) < 0x20 || s.charAt(i) >= 0x7F) return false;
    return true;
}

// These scripts are exempt from replacement in lookAlikeSkeleton, so that ordinary Chinese,
// Japanese or Korean text does not turn into ASCII where a sign happens to resemble a letter.
bool isCjk(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           script == USCRIPT_HANGUL || script == USCRIPT_BOPOMOFO;
}

// The confusable prototype of one character, from the Unicode security
// tables; the checker is made once and only read afterwards, which its
// library allows from any thread.
std::optional<icu::UnicodeString> confusableAscii(UChar32 c) {
    static USpoofChecker* checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    // Without the checker, look-alikes simply stay as they are; the rest of the skeleton is still
    // built.
    if (!checker) return std::nullopt;
    // Two units, because a character above U+FFFF is a surrogate pair in UTF-16.
    UChar one[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(one, length, c);
    UChar skeleton[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uspoof_getSkeleton(checker, 0, one, length, skeleton, 16, &status);
    if (U_FAILURE(status) || n <= 0 || n > 3) return std::nullopt;
    icu::UnicodeString out(skeleton, n);
    if (!isPrintableAscii(out)) return std::nullopt;
    return out;
}

}  // namespace

// Maps texts that look alike to the same text, for comparing and not for display. A full-width "Ａ"
// becomes "A" by decomposition, "é" loses its accent and becomes "e", and a Cyrillic "а" becomes
// the Latin "a" through the confusable tables. Letter case is kept.
std::string lookAlikeSkeleton(const std::string& utf8) {
    const std::string unescaped = decodedPrintableEscapes(utf8);
    bool plain = true;
    for (unsigned char c : unescaped) plain = plain && c < 0x80;
    // Pure ASCII has nothing to decompose or replace, so it returns before any normalizer is
    // fetched.
    if (plain) return unescaped;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return unescaped;
    const icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString::fromUTF8(unescaped), status);
    if (U_FAILURE(status)) return unescaped;
    icu::UnicodeString out;
    bool afterAscii = false;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        if (c < 0x80) {
            out.append(c);
            afterAscii = true;
            continue;
        }
        // Invisible characters are dropped without touching afterAscii, so an accent that follows
        // "a" and a zero-width joiner is still removed.
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
        // Only marks on an ASCII base are dropped. The voicing mark split off from "が" stays,
        // because removing it would make a different letter.
        if (u_charType(c) == U_NON_SPACING_MARK && afterAscii) continue;
        afterAscii = false;
        if (!isCjk(c) && (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER)) {
            if (auto ascii = confusableAscii(c)) {
                out.append(*ascii);
                // The replacement counts as ASCII, so accents on a look-alike letter fall away as
                // they do on a real one.
                afterAscii = true;
                continue;
            }
        }
        out.append(c);
    }
    // Puts back together what the decomposition split and the loop kept, such as Hangul syllables
    // and voiced kana.
    const icu::UnicodeString composed = nfc->normalize(out, status);
    std::string text;
    (U_SUCCESS(status) ? composed : out).toUTF8String(text);
    return text;
}

}  // namespace moorwick::unicode_text
