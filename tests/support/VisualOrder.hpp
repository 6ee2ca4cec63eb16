#pragma once
// A line as it is laid out on the screen, from left to right, in a paragraph
// that reads from the right or from the left: how a test sees where a path's
// slash, a flag or a number ends up beside the words around it.
#include <gtest/gtest.h>

#include <unicode/ubidi.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

namespace moorwick::test {

inline std::string shownInOrder(const std::string& text, bool rightToLeft) {
    const icu::UnicodeString logical = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_openSized(logical.length(), 0, &status);
    ubidi_setPara(bidi, logical.getBuffer(), logical.length(), rightToLeft ? UBIDI_RTL : UBIDI_LTR, nullptr, &status);
    std::vector<UChar> visual(size_t(logical.length()) * 2 + 1);
    const int32_t length = ubidi_writeReordered(bidi, visual.data(), int32_t(visual.size()),
                                                UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
    ubidi_close(bidi);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    std::string out;
    if (U_SUCCESS(status)) icu::UnicodeString(visual.data(), length).toUTF8String(out);
    return out;
}

}  // namespace moorwick::test
