#pragma once
// How the person at the world's machine answers the system's question
// whether a program may control another application (the Automation
// consent): the first Apple event a program sends to the Finder asks, and
// the answer is remembered in the user's consent file. Tests set it to drive
// both answers; the stand-ins read it, the broker alone writes it.
#include <string>

namespace moorwick::host {

enum class AutomationAnswer { allow, deny };

std::string automationAnswerName(AutomationAnswer answer);
// Throws HostError(invalidRequest) for an unknown name.
AutomationAnswer automationAnswerFromName(const std::string& name);

class AutomationPolicy {
public:
    explicit AutomationPolicy(std::string policyPath);

    // "allow" when no policy was set: the person clicks OK, as most do.
    AutomationAnswer current() const;
    void set(AutomationAnswer answer) const;

private:
    std::string policyPath_;
};

}  // namespace moorwick::host
