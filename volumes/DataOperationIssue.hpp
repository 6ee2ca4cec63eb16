#pragma once
// Whether a failed data-volume operation should lead the person to the access
// permission settings: the data screen then offers "访问权限设置" beside the
// failure. It looks through the errors the volume operations wrap (the
// operation behind an automatic rollback, its recovery) and through the
// underlying errors, a few levels deep, for a denial of the privacy system;
// a cancelled or missing administrator approval is no such denial.
#include "platform/portable/Error.hpp"

namespace moorwick {

struct DataOperationIssue {
    static constexpr int depthLimit = 5;
    static bool needsAccessPermission(const Error& error, int depth = 0);
};

}  // namespace moorwick
