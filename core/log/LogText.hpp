#pragma once
// What a log entry says, kept in parts that tell the program's own words
// (its message templates and the texts it composes itself) from the values
// filled into them, each of a known kind. The log file keeps the parts, so
// that a share-safe copy can keep the words and the values known to be safe
// and replace everything that came from outside (command lines and their
// output, what a person typed, file contents, other programs' errors).
//
// A template is a string literal: `log("扫描完成")`. Anything else a caller
// has only at run time names its kind: `"无法挂载：" + log_text::outside(why)`.
// A text made at run time is not accepted as a template, so a caller cannot
// pass outside text for the program's words by accident.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace moorwick {

class Error;

enum class LogPartKind : char {
    own = 'o',         // the program's words
    number = 'n',      // a count, size, duration, process or user number
    code = 'c',        // a status or error code, a state, a flag, a locale, a version
    identifier = 'i',  // an identifier of the program's: operation, session, export, bundle
    path = 'p',        // a file-system path
    outside = 't',     // text from outside the program
};

struct LogPart {
    LogPartKind kind;
    std::string text;
    bool operator==(const LogPart&) const = default;
};

class LogText {
public:
    LogText() = default;
    // A template written in the program's source.
    template <size_t N>
    LogText(const char (&words)[N]) {  // NOLINT: implicit on purpose, string literals only
        append(LogPartKind::own, std::string(words, N > 0 && words[N - 1] == '\0' ? N - 1 : N));
    }

    // Words the program composes itself at run time: a translated template,
    // a formatted size, a literal chosen by a condition.
    static LogText own(std::string words) { return part(LogPartKind::own, std::move(words)); }
    static LogText part(LogPartKind kind, std::string text);

    const std::vector<LogPart>& parts() const { return parts_; }
    bool empty() const { return parts_.empty(); }
    std::string rendered() const;

    LogText& operator+=(const LogText& other);
    friend LogText operator+(LogText a, const LogText& b) { return a += b; }
    template <size_t N>
    friend LogText operator+(const char (&words)[N], const LogText& b) {
        return LogText(words) += b;
    }
    template <size_t N>
    friend LogText operator+(LogText a, const char (&words)[N]) {
        return a += LogText(words);
    }
    bool operator==(const LogText&) const = default;

private:
    void append(LogPartKind kind, std::string text);
    std::vector<LogPart> parts_;
};

namespace log_text {

inline LogText outside(std::string text) { return LogText::part(LogPartKind::outside, std::move(text)); }
inline LogText code(std::string text) { return LogText::part(LogPartKind::code, std::move(text)); }
inline LogText identifier(std::string text) { return LogText::part(LogPartKind::identifier, std::move(text)); }
inline LogText path(std::string text) { return LogText::part(LogPartKind::path, std::move(text)); }
template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer>>>
LogText number(Integer value) {
    return LogText::part(LogPartKind::number, std::to_string(value));
}
// A template of the translation tables (with %@ and its relatives) in the
// interface language, each placeholder filled with its value. A translation
// whose placeholders do not fit falls back to the Chinese template, as the
// interface does.
LogText localizedFormat(const std::string& key, const std::vector<LogText>& arguments);
// The key's translation, as the program's words.
LogText localized(const std::string& key);
// An error's text for the person reading it, as `localizedDescription`
// gives it: the template is the program's words when its translation tables
// hold it (or it is the system's text for a POSIX error), and its arguments
// are paths or outside text; any other error text is outside text.
LogText error(const Error& error);

}  // namespace log_text

// The value of a log detail: a text, or nothing (left out of the entry).
// It may carry the parts it was made of (an error's template and
// arguments); a plain text is of the kind its key gives it.
class LogValue {
public:
    LogValue() = default;
    LogValue(std::nullopt_t) {}
    LogValue(std::string text) : text_(std::move(text)) {}
    LogValue(const char* text) : text_(std::string(text)) {}
    LogValue(std::optional<std::string> text) : text_(std::move(text)) {}
    LogValue(const LogText& parts)
        : text_(parts.rendered()), parts_(std::make_shared<const LogText>(parts)) {}

    bool has_value() const { return text_.has_value(); }
    explicit operator bool() const { return text_.has_value(); }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return &*text_; }
    const std::string& value() const { return text_.value(); }
    std::string value_or(const std::string& fallback) const { return text_.value_or(fallback); }
    const std::optional<std::string>& text() const { return text_; }
    // The parts the value was made of; null for a plain text.
    const LogText* parts() const { return parts_.get(); }

    friend bool operator==(const LogValue& a, const LogValue& b) { return a.text_ == b.text_; }
    friend bool operator==(const LogValue& a, const std::string& b) { return a.text_ == b; }
    friend bool operator==(const LogValue& a, const char* b) { return a.text_ && *a.text_ == b; }
    friend bool operator==(const LogValue& a, std::nullopt_t) { return !a.text_; }

private:
    std::optional<std::string> text_;
    std::shared_ptr<const LogText> parts_;
};

}  // namespace moorwick
