#pragma once
// Where the running program's executable lies, and the application bundle
// around it (…/Moorwick.app/Contents/MacOS/Moorwick).
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

std::string currentExecutablePath();
// The bundle folder (ending in .app) holding the executable, or nullopt when
// the program does not run from a bundle (tests, tools).
std::optional<std::string> currentBundlePath();
// The command line the process was started with, program path first.
std::vector<std::string> processArguments();

}  // namespace moorwick
