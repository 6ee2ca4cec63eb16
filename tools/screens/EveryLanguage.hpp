#pragma once
// The whole window is pictured once in every language of the catalog, beyond
// the two whose every screen is made: only in those that have a table among
// the resources, since the tables arrive one by one.
#include "core/l10n/LocalizationBundle.hpp"

#include <string>
#include <vector>

namespace moorwick::screens {

// The screen drawn in every language.
inline constexpr const char* wholeWindowScreen = "main-window";

// The catalog's codes other than `done` whose table `bundle` holds, in the
// catalog's order; each code without a table is named on standard error.
std::vector<std::string> furtherLanguagesWithTables(const std::vector<std::string>& done,
                                                    const LocalizationBundle& bundle);

}  // namespace moorwick::screens
