/*
 * Compares each language's strings table with the texts found in the sources and collects every
 * disagreement as one readable line. The check walks the language codes, loads each table, and
 * tests it for missing, repeated and unused keys, then hands each key and value to the placeholder
 * comparison. That comparison reduces both texts to maps from argument position to kind, so
 * wording and order may differ while the arguments taken must agree. Nothing is shared between
 * calls; the results travel in the returned report.
 */
#include "tools/l10n/CatalogCheck.hpp"

#include "core/l10n/PluralText.hpp"
#include "core/l10n/StringsTable.hpp"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace moorwick::catalog_check {

std::optional<std::map<int, std::string>> templateArguments(const std::string& text) {
    std::map<int, std::string> arguments;
    int next = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        size_t j = i + 1;
        // A literal percent sign has to be doubled. "50% off" parses as a placeholder, since the
        // space is a flag and "o" a conversion, giving {1: "o"}.
        if (j < text.size() && text[j] == '%') {
            i = j;
            continue;
        }
        auto digits = [&] {
            size_t start = j;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            return text.substr(start, j - start);
        };
        // Zero means no explicit position was written, which is why a written position below 1 is
        // rejected.
        int position = 0;
        size_t mark = j;
        std::string number = digits();
        if (!number.empty() && j < text.size() && text[j] == '$') {
            position = std::stoi(number);
            if (position < 1) return std::nullopt;
            ++j;
        } else {
            // The digits were not a position, so they are read again as flags and width: in "%05d"
            // the 0 is a flag and the 5 the width.
            j = mark;
        }
        while (j < text.size() && std::strchr("-+ #0'", text[j])) ++j;
        if (j < text.size() && text[j] == '*') return std::nullopt;  // a width argument: never used here
        digits();
        if (j < text.size() && text[j] == '.') {
            ++j;
            digits();
        }
        std::string kind;
        // The doubled modifiers come first; otherwise "%lld" would match "l" and then fail on the
        // second "l" as a conversion.
        for (const char* length : {"hh", "ll", "h", "l", "q", "z", "t", "j", "L"}) {
            if (text.compare(j, std::strlen(length), length) == 0) {
                kind = length;
                j += kind.size();
                break;
            }
        }
        if (j >= text.size() || !std::strchr("@dDiuUxXoOfFeEgGcCsSpaA", text[j])) return std::nullopt;
        kind += text[j];
        // Only plain placeholders advance the counter, so "%2$@ %d" gives {1: "d", 2: "@"}.
        int at = position ? position : next++;
        // Repeating a position with the same kind is fine and stays one entry, as in "%1$@ %1$@".
        auto [it, inserted] = arguments.emplace(at, kind);
        if (!inserted && it->second != kind) return std::nullopt;
        i = j;
    }
    return arguments;
}

namespace {

std::string describeArguments(const std::map<int, std::string>& arguments) {
    std::string out;
    for (const auto& [position, kind] : arguments)
        out += (out.empty() ? "" : " ") + std::to_string(position) + ":%" + kind;
    return out.empty() ? "none" : out;
}

// Follows symbolic links, and any failure of stat counts as no file.
bool isRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> placeholderMismatch(const std::string& key, const std::string& translation) {
    auto expected = templateArguments(key);
    if (!expected) return "the key's own placeholders are malformed";
    // A text that chooses its words by a count takes the key's placeholders in every form.
    const auto blocks = pluralBlockCategories(translation);
    if (!blocks) return "malformed plural choice in the translation";
    // "other" is always tested, so a translation without plural blocks still gets one pass, under
    // the strict comparison.
    std::set<std::string> categories{"other"};
    for (const auto& named : *blocks) categories.insert(named.begin(), named.end());
    for (const auto& category : categories) {
        const auto form = withPluralCategory(translation, category);
        auto actual = form ? templateArguments(*form) : std::nullopt;
        if (!actual) return "malformed placeholder in the translation";
        // A form other than "other" may leave the counted number out
        // (Arabic's "مجلد واحد", one folder), keeping the others where they stand.
        bool fits = *expected == *actual;
        if (!fits && category != "other") {
            fits = true;
            for (const auto& [position, kind] : *expected) {
                const auto it = actual->find(position);
                // An absent position is tolerated only for an integer kind; a present one must
                // keep its kind. For the key "%lld %@", the form "%@" fails because it puts "@" at
                // position 1, while "%2$@" passes.
                if (it == actual->end() ? kind.find_first_of("dDiuU") == std::string::npos : it->second != kind)
                    fits = false;
            }
            // A form may drop a number but never take a position the key lacks.
            fits = fits && actual->size() <= expected->size() &&
                   std::all_of(actual->begin(), actual->end(),
                               [&](const auto& argument) { return expected->count(argument.first); });
        }
        if (!fits)
            return "placeholders " + describeArguments(*actual) + ", the key has " + describeArguments(*expected) +
                   (blocks->empty() ? "" : " (the " + category + " form)");
    }
    return std::nullopt;
}

Report check(const std::string& resourcesDir, const std::vector<std::string>& codes,
             const std::set<std::string>& keys, const std::set<std::string>& literals, bool requireAll) {
    Report report;
    for (const auto& code : codes) {
        const std::string path = resourcesDir + "/" + code + ".lproj/Localizable.strings";
        if (!isRegularFile(path)) {
            report.missingCodes.push_back(code);
            if (requireAll) report.problems.push_back(code + ": no table at " + path);
            continue;
        }
        std::vector<std::string> duplicates;
        auto table = StringsTable::readFile(path, &duplicates);
        if (!table) {
            report.problems.push_back(code + ": " + path + " is not a valid strings table");
            continue;
        }
        // Counts only tables that parsed; absent and invalid ones have already been skipped.
        ++report.tablesChecked;
        for (const auto& key : keys)
            if (!table->count(key)) report.problems.push_back(code + ": missing " + StringsTable::quote(key));
        for (const auto& key : duplicates)
            report.problems.push_back(code + ": given twice " + StringsTable::quote(key));
        for (const auto& [key, value] : *table) {
            // A key found merely as some literal in the sources is not reported as unused, even if
            // no translation call was recognised for it.
            if (!keys.count(key) && !literals.count(key))
                report.problems.push_back(code + ": no code uses " + StringsTable::quote(key));
            if (auto why = placeholderMismatch(key, value))
                report.problems.push_back(code + ": " + *why + " in " + StringsTable::quote(key) + " = " +
                                          StringsTable::quote(value));
        }
    }
    return report;
}

}  // namespace moorwick::catalog_check
