#pragma once
// The order a person expects of names and version numbers: runs of digits
// compare by their value ("disk9s1" before "disk10s1", "1.10" after "1.9"),
// leading zeros aside ("007" and "7" are equal), and everything else
// character by character in code point order (the UTF-8 bytes compared
// unsigned). A system without locale data orders by bytes, so no collator of
// the platform's locales is relied on.
#include <string>
#include <string_view>

namespace moorwick::natural_order {

enum class Letters {
    asWritten,     // "B" before "a"
    ignoringCase,  // both sides in the full Unicode lowercase form first
};

// -1, 0 or 1 as `a` sorts before, with or after `b`.
int compare(std::string_view a, std::string_view b, Letters letters = Letters::asWritten);

inline bool less(std::string_view a, std::string_view b, Letters letters = Letters::asWritten) {
    return compare(a, b, letters) < 0;
}

}  // namespace moorwick::natural_order
