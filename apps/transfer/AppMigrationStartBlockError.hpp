#pragma once
// A running application that the user may quit before the move starts
// again, thrown as an error that carries the block the task center keeps.
#include "core/jobs/AppMigrationStartBlock.hpp"
#include "platform/portable/Error.hpp"

#include <string>
#include <vector>

namespace moorwick {

class AppMigrationStartBlockError : public Error {
public:
    explicit AppMigrationStartBlockError(AppMigrationStartBlock block);
    const AppMigrationStartBlock& block() const { return block_; }

    // Captures the identities of the source, the destination's parent and an
    // object at the destination, and the identifiers of the applications at
    // `applicationPaths` (relative to the source; unreadable ones skipped).
    static AppMigrationStartBlockError make(const std::string& source, const std::string& destination,
                                            const std::vector<std::string>& applicationPaths);

private:
    AppMigrationStartBlock block_;
};

}  // namespace moorwick
