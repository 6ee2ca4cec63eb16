#pragma once
// The owner's immutable and append-only flags. A Mac lets the owner of a
// file set and clear them; Linux keeps the inode flags for root. The broker makes
// the change for the world's user only on an object that user owns, reached
// without following any symbolic link, and never on anything but a file or
// a folder.
#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace moorwick::host {

// {"verb": "set-file-flags", "path": "/abs/path", "immutable": bool[, "append": bool]}
// -> {"immutable": bool, "append": bool} (append-only is left alone unless asked about). `peerUid` is the owner the object must have, as
// the broker sees owners (host ids); 0 for root of the world, who may on any.
nlohmann::json setFileFlags(const nlohmann::json& request, uid_t peerUid);

}  // namespace moorwick::host
