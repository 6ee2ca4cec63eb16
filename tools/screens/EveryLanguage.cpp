/*
 * Goes through the language catalog once and keeps the codes whose strings table is on disk. Codes
 * already done are passed over silently, while one without a table is reported and skipped, so it
 * does not stop the rest.
 */
#include "tools/screens/EveryLanguage.hpp"

#include "core/l10n/AppLanguageCatalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace moorwick::screens {

std::vector<std::string> furtherLanguagesWithTables(const std::vector<std::string>& done,
                                                    const LocalizationBundle& bundle) {
    std::vector<std::string> codes;
    for (const auto& option : AppLanguageCatalog::selectableLanguages()) {
        if (std::find(done.begin(), done.end(), option.code) != done.end()) continue;
        const std::string table =
            bundle.localizationPath(option.code) + "/" + LocalizationBundle::tableFileName;
        struct stat st{};
        // A folder bearing the table's name does not count; st is read only once stat has
        // succeeded and filled it.
        if (!bundle.hasLocalization(option.code) || ::stat(table.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "%s: no table for %s yet, its picture is skipped\n", wholeWindowScreen,
                         option.code.c_str());
            continue;
        }
        codes.push_back(option.code);
    }
    return codes;
}

}  // namespace moorwick::screens
