#pragma once
// Unicode questions about names a person typed: how many characters they see,
// the lowercase form that case-insensitive comparisons use, and whether a
// name hides control or format characters.
#include <optional>
#include <string>

namespace moorwick::unicode_text {

// The full Unicode lowercase mapping of the whole text (root locale).
std::string lowercased(const std::string& utf8);
// User-perceived characters (extended grapheme clusters), not bytes.
size_t characterCount(const std::string& utf8);
// The last `count` user-perceived characters of the text (all of it when shorter).
std::string lastCharacters(const std::string& utf8, size_t count);
// Whether any scalar is of general category Cc (control) or Cf (format).
bool containsControlOrFormat(const std::string& utf8);

}  // namespace moorwick::unicode_text

namespace moorwick::unicode_text {
// `utf8` without leading and trailing white space and line breaks in the
// Unicode sense (separators Z*, tab to carriage return, next line).
std::string trimmedWhitespace(const std::string& utf8);
}  // namespace moorwick::unicode_text

namespace moorwick::unicode_text {
// Whether the scalar that ends just before (or begins at) a byte offset is a
// letter, a mark or a number in the Unicode sense; nullopt at the text's edge.
std::optional<bool> isAlphanumericBefore(const std::string& utf8, size_t offset);
std::optional<bool> isAlphanumericAt(const std::string& utf8, size_t offset);
}  // namespace moorwick::unicode_text

namespace moorwick::unicode_text {
// The text as a reader takes it in when looking for words written with
// letters of one script dressed as another's: percent escapes of printable
// ASCII decoded, compatibility forms (full-width letters, mathematical
// alphabets, ligatures) in their plain form, invisible format characters
// and the marks set on ASCII letters dropped, and every other letter outside
// the CJK scripts that looks like ASCII written as that ASCII ("pаsswоrd"
// with Cyrillic а and о is "password"). Case is kept. Text with none of
// these comes back unchanged.
std::string lookAlikeSkeleton(const std::string& utf8);
}  // namespace moorwick::unicode_text
