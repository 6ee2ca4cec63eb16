#include "tools/host/broker/AutomationPolicy.hpp"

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
    if (name == "allow") return AutomationAnswer::allow;
    if (name == "deny") return AutomationAnswer::deny;
    throw HostError(HostErrorCode::invalidRequest, "unknown automation policy " + name + " (allow or deny)");
}

AutomationPolicy::AutomationPolicy(std::string policyPath) : policyPath_(std::move(policyPath)) {}

AutomationAnswer AutomationPolicy::current() const {
    std::ifstream in(policyPath_);
    std::string word;
    return (in >> word) && word == "deny" ? AutomationAnswer::deny : AutomationAnswer::allow;
}

void AutomationPolicy::set(AutomationAnswer answer) const {
    const std::string temporary = policyPath_ + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << automationAnswerName(answer) << "\n";
        if (!out) throw systemFailure("cannot write the automation policy", errno);
    }
    ::chmod(temporary.c_str(), 0644);
    if (::rename(temporary.c_str(), policyPath_.c_str()) != 0)
        throw systemFailure("cannot write the automation policy", errno);
}

}  // namespace moorwick::host
