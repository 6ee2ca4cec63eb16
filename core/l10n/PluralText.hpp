#pragma once
// A translated text chooses its words by a count where its language needs to:
// a block "[[one:%lld folder|other:%lld folders]]" holds one form for each
// plural category of the language (ICU's: zero, one, two, few, many, other),
// and the count is the whole number filled into the block's own integer
// placeholder, or else into the last one before the block, or else into the
// text's first. A language with one form writes no block. Every form of a
// block takes the same placeholders, so a text's arguments do not depend on
// the count.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

// The text has at least one choice block (well-formed or not).
bool hasPluralBlock(const std::string& text);

// The categories each block names, in the order of the blocks; nullopt when
// a block is malformed (unclosed, nested, a form without a known category,
// a category twice, no "other").
std::optional<std::vector<std::set<std::string>>> pluralBlockCategories(const std::string& text);

// The text as it reads with every block in the form of the category (its
// "other" form where it has none), blocks resolved to one category together;
// nullopt when a block is malformed.
std::optional<std::string> withPluralCategory(const std::string& text, const std::string& category);

// The text with each block in the form its count takes in the language; the
// arguments are those the text will be filled with. A count that is not a
// whole number takes "other". nullopt when a block is malformed or names an
// argument the text is not given.
std::optional<std::string> withPluralForms(const std::string& text, const std::vector<std::string>& arguments,
                                           const std::string& language);

// The plural category of a count in a language, by ICU's rules ("one", "few", ...).
std::string pluralCategory(int64_t count, const std::string& language);
// Every category the language's rules distinguish.
std::set<std::string> pluralCategoriesOf(const std::string& language);

}  // namespace moorwick
