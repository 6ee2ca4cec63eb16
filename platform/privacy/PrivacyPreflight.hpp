#pragma once
// The privacy database's preflight: what the system would answer if this
// program used a protected service now, without ever prompting the user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moorwick::privacy {

using Preflight = std::function<std::optional<int32_t>(const std::string& service)>;

// The raw answer for a service ("kTCCService..." name): 0 allowed, 1 denied,
// anything else undecided; nullopt when there is no privacy database to ask.
std::optional<int32_t> preflight(const std::string& service);

// Where this system keeps the person's privacy choices for the preflight to
// answer from: one line "<service> allow" or "<service> deny" each (the
// service's "kTCCService..." name), as the system settings record a switch
// turned on or off.
std::string decisionsFile();

// Tests replace the database's answer; an empty function restores the system's.
void setPreflight(Preflight preflight);

}  // namespace moorwick::privacy
