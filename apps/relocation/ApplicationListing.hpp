#pragma once
// The applications a folder holds directly, as the moves see a folder of
// applications: its ".app" children.
#include <string>
#include <vector>

namespace moorwick::application_listing {

// Names of the ".app" children of a folder (extension in any case), sorted;
// throws the POSIX error when the folder cannot be listed.
std::vector<std::string> applicationNames(const std::string& folder);

}  // namespace moorwick::application_listing
