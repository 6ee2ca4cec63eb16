// Finds every Chinese interface text (the translation keys) in the sources
// and checks translation tables against them.
//
//   moorwick-l10n extract <source folder>...          the keys, one quoted per line
//   moorwick-l10n check <Localizable.strings> <source folder>...
//                                                      lists keys the table lacks or gives twice; exit 1 if any
//   moorwick-l10n merge <Localizable.strings> <source folder>...
//                                                      the table with missing keys added (value = key)
#include "core/l10n/StringsTable.hpp"
#include "tools/l10n/SourceKeyExtractor.hpp"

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
                     "       moorwick-l10n merge <table> <folder>...\n");
        return 2;
    };
    if (args.size() < 2) return usage();
    const std::string command = args[0];
    if (command == "extract") {
        for (const auto& key : SourceKeyExtractor::keysInFolders({args.begin() + 1, args.end()}))
            std::printf("%s\n", StringsTable::quote(key).c_str());
        return 0;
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
