/*
 * Builds the error for a move held up by a running application, recording which objects stood at
 * both ends so that they can be recognized later.
 */
#include "apps/transfer/AppMigrationStartBlockError.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>

namespace moorwick {

// The path is taken from the member because the parameter has already been moved from.
AppMigrationStartBlockError::AppMigrationStartBlockError(AppMigrationStartBlock block)
    : Error("Moorwick.AppMigrationStartBlock", 1, "应用正在运行，迁移尚未开始。应用仍在原位置。"), block_(std::move(block)) {
    withPath(block_.source);
}

AppMigrationStartBlockError AppMigrationStartBlockError::make(const std::string& source, const std::string& destination,
                                                              const std::vector<std::string>& applicationPaths) {
    AppMigrationStartBlock block;
    block.source = source;
    block.destination = destination;
    block.sourceIdentity = DataPathIdentity::capture(source);
    // The parent is captured in every case, since the destination itself may not exist yet and
    // then has no identity.
    block.destinationParentIdentity = DataPathIdentity::capture(path_components::parent(destination));
    if (AppTransferStore::exists(destination)) block.destinationIdentity = DataPathIdentity::capture(destination);
    for (const auto& p : applicationPaths) {
        // An empty relative path stands for the source itself, while "Tool.app" becomes an item
        // below it.
        std::string app = p.empty() ? source : path_components::appending(source, p);
        block.applicationPaths.push_back(app);
        auto identifier = CodeSigningQueries::bundleIdentifier(app);
        // Identifiers are kept once each, so the two lists do not match by position: three
        // applications of which two share an identifier give three paths and two identifiers.
        if (identifier && std::find(block.identifiers.begin(), block.identifiers.end(), *identifier) == block.identifiers.end())
            block.identifiers.push_back(*identifier);
    }
    return AppMigrationStartBlockError(std::move(block));
}

}  // namespace moorwick
