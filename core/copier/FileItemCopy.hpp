#pragma once
// Copies one regular file or one symbolic link the way the platform's file
// manager does: the data (holes stay holes), extended attributes, access
// control list, owner and group where allowed, permissions and times. The
// destination must not exist (EEXIST). A failed copy removes the partial
// destination it created. Errors are POSIX errors naming the failing path.
#include <string>

namespace moorwick::file_item_copy {

void copyItem(const std::string& source, const std::string& destination);

}  // namespace moorwick::file_item_copy
