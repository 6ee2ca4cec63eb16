#pragma once
// Bookmarks of files and folders, as Dock tiles and Finder aliases carry
// them. Ours is a small binary property list (format marker, path, device,
// inode and the volume's UUID when known); resolving it never mounts a volume
// and never asks the user, and a bookmark whose item moved away does not
// resolve.
#include "platform/plist/PropertyList.hpp"

#include <string>

namespace moorwick::bookmark {

// Throws the POSIX error of the path when the item cannot be examined.
plist::Data create(const std::string& path);
// The path the bookmark leads to; throws a cocoa fileReadCorruptFile error
// for data that is no bookmark and fileNoSuchFile when nothing is there.
std::string resolve(const plist::Data& data);
// The recorded path without looking at the disk; throws like `resolve` for
// data that is no bookmark.
std::string recordedPath(const plist::Data& data);

}  // namespace moorwick::bookmark
