#pragma once
// The translation keys of the sources: the Chinese string literals handed to
// a translation call (localized, localizedFormat, localizedTemplate, helpers
// named localized..., tr), marked with textKey (a text kept in a table or
// returned, and translated where it is shown), given a name that is then
// handed on in one of these ways, handed to a helper of the
// sources that passes that parameter on to a translation call (found by
// reading the helper's body), or handed to the constructor of an error (a
// type named ...Error or ...Failure, also when a factory builds it with
// `return {...}`), whose source text is translated where it is shown.
// Chinese literals elsewhere (log messages written untranslated, patterns,
// native language names) are not keys.
#include <set>
#include <string>
#include <utility>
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
        int argument = 0;          // which argument of that call holds it, from 0
        size_t begin = 0;          // where the literal (its first piece) starts in the source
        size_t end = 0;            // just past its last piece
    };
    static std::vector<Literal> literals(const std::string& source);
    // Where a source uses a literal through the name it declared it with
    // (`constexpr const char* kBusy = "...";` then `localized(kBusy)`): one
    // entry per use, holding the literal's text and the call around the use.
    static std::vector<Literal> constantUses(const std::string& source);

    // A function or lambda, by its unqualified name, and which of its
    // arguments (from 0) it hands to a translation call as the key.
    using Helper = std::pair<std::string, int>;
    // The helpers a source defines: functions and lambdas that pass one of
    // their parameters, unchanged, as the key of a translation call or of a
    // helper already `known`.
    static std::set<Helper> translatingHelpers(const std::string& source, const std::set<Helper>& known = {});

    static bool isTranslationKey(const Literal& literal, const std::set<Helper>& helpers = {});
    static bool containsChinese(const std::string& text);
    // Keys of every .cpp/.hpp file below the folders (helpers are gathered
    // from all of them first).
    static std::set<std::string> keysInFolders(const std::vector<std::string>& folders);
    // Every string literal of the .cpp/.hpp files below the folders, keys or not:
    // a table entry whose key is none of them can never be looked up.
    static std::set<std::string> literalsInFolders(const std::vector<std::string>& folders);
};

}  // namespace moorwick
