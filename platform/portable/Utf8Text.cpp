/*
 * Checks, repairs and normalizes text held as UTF-8 bytes. A single decoder decides what counts as
 * well formed, so the validity check and the repair agree on every sequence. Both normal forms go
 * through one helper, which repairs the bytes before ICU sees them. No state is kept between
 * calls.
 */
#include "platform/portable/Utf8Text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace moorwick::utf8_text {
namespace {

// The length of the well-formed sequence at `i`, or 0 when there is none.
size_t sequenceLength(const std::string& bytes, size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    // The caller must keep i below the size, as this byte is read before any bounds check.
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t extra;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07;
    } else {
        return 0;
    }
    // i + extra is the index of the last byte needed, so E2 82 at the end of the text (0 + 2 >= 2)
    // is cut short.
    if (i + extra >= n) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The bit patterns alone let overlong forms through: C0 AF decodes to 0x2F, which is below
    // 0x80 and so refused.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return extra + 1;
}

}  // namespace

bool isValid(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t len = sequenceLength(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repaired(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t len = sequenceLength(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping just one byte keeps what follows a broken lead byte: E2 41 becomes U+FFFD
            // and then A.
            ++i;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

namespace {

std::string normalized(const std::string& bytes, bool compose) {
    // Most names are ASCII, which is its own normal form; skip ICU for them.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return bytes;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    // When ICU cannot supply the form, the caller still gets well-formed text, though not
    // normalized.
    if (U_FAILURE(status)) return repaired(bytes);
    icu::UnicodeString text = form->normalize(icu::UnicodeString::fromUTF8(repaired(bytes)), status);
    if (U_FAILURE(status)) return repaired(bytes);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string composed(const std::string& bytes) { return normalized(bytes, true); }

std::string decomposed(const std::string& bytes) { return normalized(bytes, false); }

}  // namespace moorwick::utf8_text
