#pragma once
// A text a person reads later, perhaps after the interface language has
// changed (a task's title and result, kept in the task list and its history):
// kept as the source template and the values filled into it, and rendered in
// the language current when it is shown. A plain text is shown as it is: a
// name or path, or a text rendered before these parts were kept (an old
// history).
#include <exception>
#include <string>
#include <vector>

namespace moorwick {

class Error;

class DisplayText {
public:
    // One run of the text: a template of the translation tables and its
    // values, a text shown as it is, or an error shown as its description.
    struct Piece {
        enum class Kind { translated, verbatim, error };
        Kind kind = Kind::verbatim;
        std::string text;  // the template (also the translation key), or the text itself
        std::vector<DisplayText> arguments;
        std::exception_ptr error;  // kind error: the failure, described when shown

        bool operator==(const Piece& other) const;
    };

    DisplayText() = default;
    // A text shown as it is (implicit: a rendered text stays what it was).
    DisplayText(std::string verbatim);             // NOLINT(google-explicit-constructor)
    DisplayText(const char* verbatim);             // NOLINT(google-explicit-constructor)
    // A template of the translation tables, filled with its values when shown.
    static DisplayText translated(std::string key, std::vector<DisplayText> arguments = {});
    // An error, described in the language current when it is shown.
    static DisplayText describing(std::exception_ptr error);
    explicit DisplayText(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    // The text in the interface language of now.
    std::string rendered() const;
    bool empty() const;
    // The same text with each error replaced by its template and values (a
    // description the error composes itself is kept as rendered now): what
    // a file can hold.
    DisplayText storable() const;
    const std::vector<Piece>& pieces() const { return pieces_; }

    DisplayText& operator+=(const DisplayText& other);
    friend DisplayText operator+(DisplayText a, const DisplayText& b) { return a += b; }
    bool operator==(const DisplayText&) const = default;

private:
    std::vector<Piece> pieces_;
};

}  // namespace moorwick
