#pragma once
// A task center of a test's own: its history, busy state and defaults in
// the test's folder, its jobs under the operation lock at `lockFile`.
#include "core/locks/OperationLock.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"

#include <memory>
#include <string>

namespace moorwick::test {

struct OwnTaskCenter {
    NotificationCenter notifications;
    AppOperationState state{notifications};
    UserDefaults defaults;
    MigrationTaskCenter center;

    OwnTaskCenter(const std::string& folder, const std::string& lockFile)
        : defaults(folder + "/defaults.plist"),
          center(MigrationTaskHistoryStore(folder + "/history.json"), &state,
                 [lockFile] { return std::make_unique<OperationLock>(lockFile, [] {}); }, nullptr, &defaults) {}
};

}  // namespace moorwick::test
