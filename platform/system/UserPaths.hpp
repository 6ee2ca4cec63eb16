#pragma once
// The user's folders, derived from HOME as the program sees them on a Mac.
#include <string>

namespace moorwick::user_paths {

std::string home();                    // $HOME, else the password database's entry
std::string library();                 // ~/Library
std::string preferences();             // ~/Library/Preferences
std::string applicationSupport();      // ~/Library/Application Support/Moorwick
std::string caches();                  // ~/Library/Caches/Moorwick
std::string launchAgents();            // ~/Library/LaunchAgents
std::string temporary();               // $TMPDIR, else /tmp
std::string userName();                // the login name of the effective user
std::string userFullName();            // the effective user's full name; empty when none is recorded

// Creates a folder and its missing parents (mode 0755 for new folders), each
// new entry forced to disk in its parent; throws moorwick::Error on failure.
void createDirectories(const std::string& path, unsigned mode = 0755);

}  // namespace moorwick::user_paths
