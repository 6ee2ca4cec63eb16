/*
 * Converts a signature operation's phase to its stored text and back; the way back compares
 * against phaseText's own answers, so each spelling is written once.
 */
#include "core/locks/SignatureOperationSummary.hpp"

namespace moorwick {

std::string SignatureOperationSummary::phaseText(Phase phase) {
    switch (phase) {
        case Phase::preparing: return "preparing";
        case Phase::prepared: return "prepared";
        case Phase::switching: return "switching";
        case Phase::committed: return "committed";
        case Phase::cleaning: return "cleaning";
        case Phase::cancelling: return "cancelling";
        case Phase::abandoned: return "abandoned";
    }
    return {};
}

// The match is exact: "prepared" is found, "Prepared" and empty text are not. A new phase must
// join this list too, or its text reads as unknown.
std::optional<SignatureOperationSummary::Phase> SignatureOperationSummary::phaseFromText(const std::string& text) {
    for (Phase p : {Phase::preparing, Phase::prepared, Phase::switching, Phase::committed, Phase::cleaning,
                    Phase::cancelling, Phase::abandoned})
        if (phaseText(p) == text) return p;
    return std::nullopt;
}

}  // namespace moorwick
