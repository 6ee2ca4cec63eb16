#pragma once
// Replacing a whole file in one step: the bytes go to a temporary file in the
// same folder (so the rename stays on one volume) that then replaces the
// target. A reader sees the old file or the new one, never a partial one.
// Not forced to stable storage: the log's files are rebuilt from scratch
// when lost.
#include <string>

namespace moorwick {

// Throws moorwick::Error. `mode` applies to the new file.
void replaceFileAtomically(const std::string& path, const std::string& bytes, unsigned mode = 0644);

}  // namespace moorwick
