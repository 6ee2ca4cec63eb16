#pragma once
// Opening addresses with the application the system assigns to them (the
// settings panes of the permission guides, web pages).
#include <functional>
#include <string>

namespace moorwick::workspace {

// True when an application took the address.
bool openURL(const std::string& url);

// Tests observe or refuse what is opened; an empty function restores the system's.
void setURLOpener(std::function<bool(const std::string& url)> opener);

}  // namespace moorwick::workspace
