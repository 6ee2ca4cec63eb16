#include "platform/portable/NaturalOrder.hpp"

#include "platform/portable/UnicodeText.hpp"

namespace moorwick::natural_order {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int exactCompare(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Without leading zeros the longer run is the larger value; runs
            // of one length compare digit by digit.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

int compare(std::string_view a, std::string_view b, Letters letters) {
    if (letters == Letters::asWritten) return exactCompare(a, b);
    // Folded once for the whole name: the digits are ASCII, so folding moves
    // no run of them.
    return exactCompare(unicode_text::lowercased(std::string(a)), unicode_text::lowercased(std::string(b)));
}

}  // namespace moorwick::natural_order
