/*
 * Keeps a text as a sequence of pieces and turns them into words only when asked. Rendering walks
 * the pieces in order and looks each template or error up in the language of that moment, going
 * down into arguments that are texts themselves. The storable form takes the same walk but yields
 * pieces again, with the live exceptions gone.
 */
#include "core/l10n/DisplayText.hpp"

#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/Error.hpp"

namespace moorwick {

// Errors compare by the exception object they point to, so two separately thrown failures with the
// same message are unequal.
bool DisplayText::Piece::operator==(const Piece& other) const {
    return kind == other.kind && text == other.text && arguments == other.arguments && error == other.error;
}

DisplayText::DisplayText(std::string verbatim) {
    // An empty string adds no piece, which keeps `empty()` true for it.
    if (!verbatim.empty()) pieces_.push_back({Piece::Kind::verbatim, std::move(verbatim), {}, nullptr});
}

DisplayText::DisplayText(const char* verbatim) : DisplayText(std::string(verbatim ? verbatim : "")) {}

DisplayText DisplayText::translated(std::string key, std::vector<DisplayText> arguments) {
    return DisplayText(std::vector<Piece>{{Piece::Kind::translated, std::move(key), std::move(arguments), nullptr}});
}

DisplayText DisplayText::describing(std::exception_ptr error) {
    std::string fallback;
    try {
        // Rethrown only to learn its type, so `error` must not be null. An `Error` needs no
        // fallback, as its own template and arguments can be read later; another standard
        // exception leaves its message. Anything else thrown passes on to the caller.
        std::rethrow_exception(error);
    } catch (const Error&) {
    } catch (const std::exception& other) {
        fallback = other.what();
    }
    return DisplayText(std::vector<Piece>{{Piece::Kind::error, std::move(fallback), {}, std::move(error)}});
}

std::string DisplayText::rendered() const {
    std::string out;
    for (const auto& piece : pieces_) {
        switch (piece.kind) {
            case Piece::Kind::verbatim: out += piece.text; break;
            case Piece::Kind::translated: {
                // Without arguments the template is only looked up, with no filling in of values.
                if (piece.arguments.empty()) {
                    out += localized(piece.text);
                    break;
                }
                std::vector<std::string> values;
                values.reserve(piece.arguments.size());
                // Arguments are rendered first, so a translated value inside a sentence follows
                // the same language as the sentence.
                for (const auto& argument : piece.arguments) values.push_back(argument.rendered());
                out += localizedFormat(piece.text, values);
                break;
            }
            case Piece::Kind::error: out += failureText(piece.error); break;
        }
    }
    return out;
}

// Counts pieces, not characters: a template that renders to nothing still makes the text
// non-empty.
bool DisplayText::empty() const { return pieces_.empty(); }

DisplayText DisplayText::storable() const {
    DisplayText out;
    for (const auto& piece : pieces_) {
        if (piece.kind == Piece::Kind::translated) {
            std::vector<DisplayText> arguments;
            for (const auto& argument : piece.arguments) arguments.push_back(argument.storable());
            out += translated(piece.text, std::move(arguments));
            continue;
        }
        if (piece.kind == Piece::Kind::verbatim) {
            out.pieces_.push_back(piece);
            continue;
        }
        try {
            std::rethrow_exception(piece.error);
        } catch (const Error& error) {
            // A description the error words itself has no template to keep, so it is fixed in the
            // language current now.
            if (!error.errorDescription().empty()) {
                out += DisplayText(localizedDescription(error));
                continue;
            }
            // A localizable argument becomes a template of its own and is translated at display,
            // while a path or name stays verbatim.
            std::vector<DisplayText> arguments;
            for (size_t i = 0; i < error.arguments().size(); ++i)
                arguments.push_back(error.isLocalizableArgument(i) ? translated(error.arguments()[i])
                                                                   : DisplayText(error.arguments()[i]));
            out += translated(error.sourceText(), std::move(arguments));
        } catch (const std::exception&) {
            // Uses the message `describing` saved in the piece, so it reads the same in every
            // language.
            out += DisplayText(piece.text);
        }
    }
    return out;
}

DisplayText& DisplayText::operator+=(const DisplayText& other) {
    pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    return *this;
}

}  // namespace moorwick
