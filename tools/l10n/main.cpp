// Finds every Chinese interface text (the translation keys) in the sources
// and checks translation tables against them.
//
//   moorwick-l10n extract <source folder>...          the keys, one quoted per line
//   moorwick-l10n check <Localizable.strings> <source folder>...
//                                                      lists keys the table lacks or gives twice; exit 1 if any
//   moorwick-l10n merge <Localizable.strings> <source folder>...
//                                                      the table with missing keys added (value = key)
//   moorwick-l10n catalog [--require-all] <resources> <folder>... --uses <folder>...
//                                                      checks the table of every catalog language present
//                                                      under <resources>: keys of the <folder>s missing,
//                                                      keys given twice, keys no literal below the --uses
//                                                      folders holds, placeholders unlike the key's; lists
//                                                      the languages without a table (a failure with
//                                                      --require-all); exit 1 on any problem
#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/StringsTable.hpp"
#include "tools/l10n/CatalogCheck.hpp"
#include "tools/l10n/SourceKeyExtractor.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace moorwick;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::fprintf(stderr,
                     "usage: moorwick-l10n extract <folder>...\n"
                     "       moorwick-l10n check <table> <folder>...\n"
                     "       moorwick-l10n merge <table> <folder>...\n"
                     "       moorwick-l10n catalog [--require-all] <resources> <folder>... --uses <folder>...\n");
        return 2;
    };
    if (args.size() < 2) return usage();
    const std::string command = args[0];
    if (command == "extract") {
        for (const auto& key : SourceKeyExtractor::keysInFolders({args.begin() + 1, args.end()}))
            std::printf("%s\n", StringsTable::quote(key).c_str());
        return 0;
    }
    if (command == "catalog") {
        bool requireAll = false;
        std::vector<std::string> rest, keyFolders, useFolders;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--require-all") requireAll = true;
            else rest.push_back(args[i]);
        }
        auto uses = std::find(rest.begin(), rest.end(), "--uses");
        if (rest.size() < 2 || uses == rest.end() || uses == rest.begin() + 1 || uses + 1 == rest.end()) return usage();
        keyFolders.assign(rest.begin() + 1, uses);
        useFolders.assign(uses + 1, rest.end());
        std::vector<std::string> codes;
        for (const auto& option : AppLanguageCatalog::selectableLanguages()) codes.push_back(option.code);
        const auto keys = SourceKeyExtractor::keysInFolders(keyFolders);
        const auto report = catalog_check::check(rest[0], codes, keys, SourceKeyExtractor::literalsInFolders(useFolders),
                                                 requireAll);
        for (const auto& line : report.problems) std::printf("%s\n", line.c_str());
        std::string missing;
        for (const auto& code : report.missingCodes) missing += " " + code;
        std::printf("%zu keys, %zu of %zu language tables checked, %zu problems\n", keys.size(), report.tablesChecked,
                    codes.size(), report.problems.size());
        if (!missing.empty()) std::printf("languages without a table yet:%s\n", missing.c_str());
        return report.problems.empty() ? 0 : 1;
    }
    if ((command != "check" && command != "merge") || args.size() < 3) return usage();
    std::vector<std::string> duplicates;
    auto table = StringsTable::readFile(args[1], &duplicates);
    if (!table) {
        std::fprintf(stderr, "moorwick-l10n: %s is missing or not a valid strings table\n", args[1].c_str());
        return 2;
    }
    auto keys = SourceKeyExtractor::keysInFolders({args.begin() + 2, args.end()});
    if (command == "check") {
        int missing = 0;
        for (const auto& key : keys)
            if (!table->count(key)) {
                std::printf("missing: %s\n", StringsTable::quote(key).c_str());
                ++missing;
            }
        // A key given twice has two translations of which only one is ever shown.
        for (const auto& key : duplicates) std::printf("given twice: %s\n", StringsTable::quote(key).c_str());
        std::printf("%zu keys, %d missing from %s\n", keys.size(), missing, args[1].c_str());
        return missing == 0 && duplicates.empty() ? 0 : 1;
    }
    for (const auto& key : keys) table->emplace(key, key);
    std::fputs(StringsTable::serialize(*table).c_str(), stdout);
    return 0;
}
