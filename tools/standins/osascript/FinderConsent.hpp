#pragma once
// Sending the Finder Apple events needs the user's Automation consent, as on
// a Mac. A world starts with the question never asked: the first script asks
// it, the answer (the world's Automation policy, "allow" unless a test set
// "deny") is kept in the user's automationConsentFile (below the home
// folder), and a refusal fails the script with "Not authorized to send Apple
// events to Finder." (-1743). A line "com.apple.finder" (or "... allow") in
// that file allows, "com.apple.finder deny" refuses: a test writes it where
// the user would have changed the answer in the system settings.
namespace moorwick::standin {

inline constexpr const char* automationConsentFile = "Library/Application Support/com.apple.TCC/AppleEvents.consent";

// The user's answer, asked once when it never was.
bool finderConsented();

}  // namespace moorwick::standin
