/*
 * Turns the numeric answer of the privacy preflight into three states and their log words; no
 * answer, or a number other than 0 and 1, becomes unknown rather than denied.
 */
#include "privileged/exchange/AppManagementPermission.hpp"

#include "platform/privacy/PrivacyPreflight.hpp"

namespace moorwick::AppManagementPermission {

State currentState() {
    auto answer = privacy::preflight("kTCCServiceSystemPolicyAppBundles");
    if (!answer) return State::unknown;
    if (*answer == 0) return State::granted;
    if (*answer == 1) return State::denied;
    return State::unknown;
}

std::string caseName(State state) {
    switch (state) {
        case State::granted: return "granted";
        case State::denied: return "denied";
        case State::unknown: break;
    }
    return "unknown";
}

}  // namespace moorwick::AppManagementPermission
