#pragma once
// The translation keys of the sources: the Chinese string literals handed to
// a translation call (localized, localizedFormat, localizedTemplate, helpers
// named localized..., tr) or to the constructor of an error (a type named
// ...Error or ...Failure, also when a factory builds it with `return {...}`),
// whose source text is translated where it is shown. Chinese literals
// elsewhere (log messages written untranslated, patterns, native language
// names) are not keys.
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class SourceKeyExtractor {
public:
    // Literals of one C++ source text (comments, character literals and raw
    // strings are understood; adjacent literals are joined).
    struct Literal {
        std::string text;
        std::string callee;        // the function or type whose call holds the literal
        std::string calleeOwner;   // the word before the callee ("Error" in `Error failure(...)`)
    };
    static std::vector<Literal> literals(const std::string& source);
    static bool isTranslationKey(const Literal& literal);
    static bool containsChinese(const std::string& text);
    // Keys of every .cpp/.hpp file below the folders.
    static std::set<std::string> keysInFolders(const std::vector<std::string>& folders);
    // Every string literal of the .cpp/.hpp files below the folders, keys or not:
    // a table entry whose key is none of them can never be looked up.
    static std::set<std::string> literalsInFolders(const std::vector<std::string>& folders);
};

}  // namespace moorwick
