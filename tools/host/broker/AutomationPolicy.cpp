/*
 * Keeps one allow-or-deny answer as a word in a file: set writes the word and current reads it
 * back on every call. Nothing is cached, so a change shows at the next call, also through another
 * object on the same path.
 */
#include "tools/host/broker/AutomationPolicy.hpp"

#include "tools/host/broker/PolicyFile.hpp"
#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host {

std::string automationAnswerName(AutomationAnswer answer) {
    return answer == AutomationAnswer::deny ? "deny" : "allow";
}

AutomationAnswer automationAnswerFromName(const std::string& name) {
    // The match is exact: "Deny" or an empty name throws.
    if (name == "allow") return AutomationAnswer::allow;
    if (name == "deny") return AutomationAnswer::deny;
    throw HostError(HostErrorCode::invalidRequest, "unknown automation policy " + name + " (allow or deny)");
}

AutomationPolicy::AutomationPolicy(std::string policyPath) : policyPath_(std::move(policyPath)) {}

AutomationAnswer AutomationPolicy::current() const {
    // Only "deny" denies; no stored value, or any other word, counts as allow.
    return policy_file::read(policyPath_) == "deny" ? AutomationAnswer::deny : AutomationAnswer::allow;
}

void AutomationPolicy::set(AutomationAnswer answer) const {
    policy_file::write(policyPath_, automationAnswerName(answer), "automation policy");
}

}  // namespace moorwick::host
