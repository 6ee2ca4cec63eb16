#pragma once
// Regular expressions in ICU syntax over UTF-8 text. A pattern is compiled
// once and may be used from several threads at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace moorwick {

class IcuRegex {
public:
    struct Match {
        std::vector<std::optional<std::string>> groups;  // 0 = the whole match
        size_t begin = 0, end = 0;                        // byte offsets of the whole match
        const std::string& text() const { return *groups[0]; }
        std::string group(size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
        bool hasGroup(size_t i) const { return i < groups.size() && groups[i].has_value(); }
    };

    explicit IcuRegex(const std::string& pattern);
    ~IcuRegex();
    IcuRegex(const IcuRegex&) = delete;
    IcuRegex& operator=(const IcuRegex&) = delete;

    // The whole text matches.
    std::optional<Match> matchWhole(const std::string& text) const;
    // The pattern matches at the start of the text (not necessarily all of it).
    std::optional<Match> matchPrefix(const std::string& text) const;
    std::optional<Match> findFirst(const std::string& text) const;
    std::vector<Match> findAll(const std::string& text) const;
    bool contains(const std::string& text) const { return findFirst(text).has_value(); }
    // Each match replaced by the function's result, left to right; the text
    // between matches is copied unchanged.
    std::string replace(const std::string& text, const std::function<std::string(const Match&)>& replacement) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace moorwick
