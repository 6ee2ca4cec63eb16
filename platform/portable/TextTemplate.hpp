#pragma once
// Filling a text template that uses the platform's format placeholders
// ("%@", "%d", "%lld", "%s", "%1$@", "%%"). Templates come from translation
// files, so a template whose placeholders do not match its arguments is
// reported (nullopt) instead of being filled wrongly.
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// A template cut into its literal texts and its placeholders, each naming
// the argument (0-based) it takes; nullopt as for `fillTemplate`.
struct TemplatePiece {
    std::string text;                 // a literal text, when `argument` is empty
    std::optional<size_t> argument;
    bool integer = false;             // the placeholder takes a whole number ("%d", "%lld", "%u")
};
std::optional<std::vector<TemplatePiece>> templatePieces(const std::string& tmpl, size_t argumentCount);

std::optional<std::string> fillTemplate(const std::string& tmpl, const std::vector<std::string>& arguments);

// Where each placeholder of a template stands and which argument (0-based)
// it takes; nullopt when a placeholder is malformed or positions are mixed
// with sequential ones.
struct PlaceholderSpan {
    size_t begin = 0, end = 0;  // byte offsets; `end` is one past the conversion character
    size_t argument = 0;
    bool integer = false;
};
std::optional<std::vector<PlaceholderSpan>> placeholderSpans(const std::string& tmpl);

// Number of arguments a template consumes, or nullopt when it is malformed.
std::optional<size_t> templateArgumentCount(const std::string& tmpl);

}  // namespace moorwick
