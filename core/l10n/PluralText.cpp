/*
 * Cuts a text with choice blocks into literal runs and blocks, then joins it again with one form
 * picked for each block. Every function that takes a text goes through segments() except
 * hasPluralBlock, so they agree on what is malformed and answer nullopt for it. withPluralCategory
 * picks by a given name; withPluralForms first works out which argument each block counts and asks
 * ICU's rules for the category. Placeholders stay in the result, to be filled afterwards with the
 * same arguments. Without rules for a language, the choice falls to "other".
 */
#include "core/l10n/PluralText.hpp"

#include "core/l10n/IcuLocale.hpp"
#include "platform/portable/TextTemplate.hpp"

#include <unicode/plurrule.h>
#include <unicode/strenum.h>
#include <unicode/unistr.h>

#include <charconv>
#include <map>
#include <memory>

namespace moorwick {
namespace {

// Names are matched exactly, with no trimming or case folding: "[[One:a|other:b]]" and "[[
// one:a|other:b]]" are both malformed.
const std::set<std::string> knownCategories{"zero", "one", "two", "few", "many", "other"};

// A text cut into literal runs and blocks; a block maps categories to forms.
struct Segment {
    std::string literal;
    std::map<std::string, std::string> forms;  // empty for a literal run
};

std::optional<std::vector<Segment>> segments(const std::string& text) {
    std::vector<Segment> out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find("[[", i), close = text.find("]]", i);
        // With neither mark left both finds give npos, so this test is false and the tail becomes
        // a literal. A lone "]]" has open at npos, which is larger than any position, and is
        // refused.
        if (close < open) return std::nullopt;  // a closing mark outside any block
        if (open == std::string::npos) {
            out.push_back({text.substr(i), {}});
            break;
        }
        if (open > i) out.push_back({text.substr(i, open - i), {}});
        const size_t end = text.find("]]", open + 2);
        if (end == std::string::npos) return std::nullopt;
        const std::string body = text.substr(open + 2, end - open - 2);
        // The body ends at the first "]]", so an opening mark within it means a nested or unclosed
        // block.
        if (body.find("[[") != std::string::npos) return std::nullopt;
        Segment block;
        // Runs at least once, so an empty block "[[]]" yields an empty form without a colon and is
        // refused, as is the empty form after a trailing bar.
        for (size_t from = 0;;) {
            size_t bar = body.find('|', from);
            const std::string form = body.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
            const size_t colon = form.find(':');
            if (colon == std::string::npos) return std::nullopt;
            const std::string category = form.substr(0, colon);
            if (!knownCategories.count(category)) return std::nullopt;
            // Only the first colon separates, so a form may hold colons itself: "other:Total:
            // %lld" gives "other" and "Total: %lld". emplace leaves an existing entry alone and
            // reports it, which is how a category given twice is caught.
            if (!block.forms.emplace(category, form.substr(colon + 1)).second) return std::nullopt;
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        // formOf and withPluralForms read "other" with at(), which would throw without this
        // guarantee. It also keeps the forms of a block from being empty, the sign by which a
        // literal run is known.
        if (!block.forms.count("other")) return std::nullopt;
        out.push_back(std::move(block));
        i = end + 2;
    }
    return out;
}

const std::string& formOf(const Segment& block, const std::string& category) {
    const auto it = block.forms.find(category);
    return it == block.forms.end() ? block.forms.at("other") : it->second;
}

// The whole text must be a number: "12" and "-3" pass, while "", "+3", "1,000" and "12 " give
// nullopt, and so does a value outside int64_t.
std::optional<int64_t> wholeNumber(const std::string& text) {
    int64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Returns null when ICU reports a failure, so callers must test the result before they select.
std::unique_ptr<icu::PluralRules> rulesOf(const std::string& language) {
    // The renderings of the program's own read as the languages they are drawn from.
    std::string code = language;
    if (code == "br") code = "en";
    if (code == "zh-martian") code = "zh-Hans";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icuLocale(code), status));
    if (U_FAILURE(status)) return nullptr;
    return rules;
}

}  // namespace

bool hasPluralBlock(const std::string& text) {
    // A stray "]]" counts too, so that a damaged text is not taken for one without blocks.
    return text.find("[[") != std::string::npos || text.find("]]") != std::string::npos;
}

std::optional<std::vector<std::set<std::string>>> pluralBlockCategories(const std::string& text) {
    const auto parts = segments(text);
    if (!parts) return std::nullopt;
    std::vector<std::set<std::string>> out;
    for (const auto& part : *parts) {
        if (part.forms.empty()) continue;
        std::set<std::string> named;
        for (const auto& [category, form] : part.forms) named.insert(category);
        out.push_back(std::move(named));
    }
    return out;
}

std::optional<std::string> withPluralCategory(const std::string& text, const std::string& category) {
    const auto parts = segments(text);
    if (!parts) return std::nullopt;
    std::string out;
    // The category is not checked against the known names; one that a block lacks, or that does
    // not exist, reads as "other".
    for (const auto& part : *parts) out += part.forms.empty() ? part.literal : formOf(part, category);
    return out;
}

std::optional<std::string> withPluralForms(const std::string& text, const std::vector<std::string>& arguments,
                                           const std::string& language) {
    const auto parts = segments(text);
    if (!parts) return std::nullopt;
    // Which argument each block counts: read off the text with every block in
    // its "other" form, whose placeholders every form shares.
    std::string canonical;
    // For "%@: [[one:%lld folder|other:%lld folders]]" the canonical text is "%@: %lld folders"
    // and the block's range is 4 to 16, the end not included.
    std::vector<std::pair<size_t, size_t>> ranges;  // each block's bytes in the canonical text
    for (const auto& part : *parts) {
        if (part.forms.empty()) {
            canonical += part.literal;
            continue;
        }
        const size_t begin = canonical.size();
        canonical += part.forms.at("other");
        ranges.emplace_back(begin, canonical.size());
    }
    // A text without blocks is returned before its placeholders are read, so it cannot fail on
    // them here.
    if (ranges.empty()) return text;
    const auto spans = placeholderSpans(canonical);
    if (!spans) return std::nullopt;
    std::optional<size_t> firstInteger;
    for (const auto& span : *spans)
        if (span.integer) {
            firstInteger = span.argument;
            break;
        }
    const auto rules = rulesOf(language);
    std::string out;
    size_t block = 0;
    for (const auto& part : *parts) {
        if (part.forms.empty()) {
            out += part.literal;
            continue;
        }
        // ranges has entries for blocks alone, so the index moves on here and not for literal
        // runs.
        const auto [begin, end] = ranges[block++];
        // In "%lld of %lld [[one:item|other:items]]" the block begins at 13 and holds no integer.
        // The spans at 0 and 8 both lie before it, so the later one wins; if it takes argument 1,
        // the arguments "3" and "1" give "one" in English, and the text becomes "%lld of %lld
        // item".
        std::optional<size_t> counted, before;
        for (const auto& span : *spans) {
            if (!span.integer) continue;
            if (span.begin >= begin && span.begin < end) {
                counted = span.argument;
                break;
            }
            if (span.begin < begin) before = span.argument;
        }
        if (!counted) counted = before ? before : firstInteger;
        // Stays "other" when the text has no integer placeholder, the argument is not a whole
        // number, or the language has no rules.
        std::string category = "other";
        if (counted) {
            // Checked even when no rules were found, so a text that counts an argument it is not
            // given fails in any language.
            if (*counted >= arguments.size()) return std::nullopt;
            const auto count = wholeNumber(arguments[*counted]);
            if (count && rules) {
                std::string chosen;
                // The rules may name a category the block does not hold; formOf then takes
                // "other".
                rules->select(static_cast<double>(*count)).toUTF8String(chosen);
                category = chosen;
            }
        }
        out += formOf(part, category);
    }
    return out;
}

// Selects by the same rules as withPluralForms, so the two agree on the category of a count.
std::string pluralCategory(int64_t count, const std::string& language) {
    const auto rules = rulesOf(language);
    if (!rules) return "other";
    std::string category;
    rules->select(static_cast<double>(count)).toUTF8String(category);
    return category;
}

std::set<std::string> pluralCategoriesOf(const std::string& language) {
    std::set<std::string> out;
    const auto rules = rulesOf(language);
    if (!rules) return {"other"};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
    if (U_FAILURE(status) || !keywords) return {"other"};
    // snext returns null after the last keyword. The string belongs to the enumeration, hence the
    // copy into name.
    while (const icu::UnicodeString* keyword = keywords->snext(status)) {
        if (U_FAILURE(status)) break;
        std::string name;
        keyword->toUTF8String(name);
        out.insert(name);
    }
    return out;
}

}  // namespace moorwick
