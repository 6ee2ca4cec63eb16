#pragma once
// The sample applications the screens show: real bundles in a folder of the
// renderer's own, each with an Info.plist and an icon file drawn for it, so
// the program's icon loader reads them as it reads any installed application.
#include <string>

namespace moorwick::screen_samples {

// Makes "<folder>/<bundle name>" with the identifier and an icon of its own;
// answers its path. Throws std::runtime_error when a file cannot be written.
std::string makeApplication(const std::string& folder, const std::string& bundleName, const std::string& identifier);

}  // namespace moorwick::screen_samples
