#pragma once
// The refusal of a privileged request that does not describe what its mode
// may do: the file's corrupt-format error, so the user reads one plain text.
#include "platform/portable/Error.hpp"

namespace moorwick::PrivilegedAppTransfer {

inline Error malformedRequest() {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "未能读取授权请求，因为它的格式不正确。");
}

}  // namespace moorwick::PrivilegedAppTransfer
