#pragma once
// Shortcut folders left under earlier names of the shortcuts slot: counting
// the program's aliases in them, telling which can simply go, and moving
// every owned alias with its marker into the current shortcuts folder. Only
// what the program owns moves; anything else stays, and so does its folder.
// Nothing here fails or logs: problems become counts and failure texts.
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

struct ShortcutInspection {
    int aliasCount = 0;
    std::vector<std::string> directoriesWithAliases;
    std::vector<std::string> cleanableDirectories;
};

struct ShortcutRelocationReport {
    int movedCount = 0;
    // "<application folder>/<marker file>" per marker that could not be handled.
    std::vector<std::string> failures;
    std::vector<std::string> removedDirectories;
    std::vector<std::string> keptDirectories;
};

namespace legacy_shortcut_folders {

ShortcutInspection inspect(const std::string& externalRoot, const UserDefaults& defaults);
ShortcutRelocationReport relocate(const std::string& externalRoot, const UserDefaults& defaults);
// Holds nothing but ".DS_Store" files and managed read-me files, directly or
// in subfolders one level down.
bool isCleanable(const std::string& folder);

}  // namespace legacy_shortcut_folders
}  // namespace moorwick
