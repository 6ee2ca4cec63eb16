#pragma once
// What the refusal of a conflicting operation reads of the journal record of
// one signing or signature-restore operation: which operation, on which
// application, in which phase.
#include <optional>
#include <string>

namespace moorwick {

struct SignatureOperationSummary {
    enum class Phase { preparing, prepared, switching, committed, cleaning, cancelling, abandoned };

    std::string id;  // canonical UUID text
    std::string applicationPath;
    Phase phase = Phase::preparing;

    // The stored text of a phase ("preparing", "prepared", ...).
    static std::string phaseText(Phase phase);
    static std::optional<Phase> phaseFromText(const std::string& text);
};

}  // namespace moorwick
