#pragma once
// Finds out which file-system features a destination would lose (access
// control lists, hard links, resource forks, permission bits) by trying each
// on the destination itself with small temporary files that are removed again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct StorageCapabilities {
    enum class Missing { acl, hardlinks, resourceFork, permissions };

    bool supportsACL = false;
    bool supportsHardlinks = false;
    bool supportsResourceFork = false;
    bool supportsPermissions = false;

    std::vector<Missing> missing() const;
    bool operator==(const StorageCapabilities&) const = default;
};

std::string rawValue(StorageCapabilities::Missing m);
std::optional<StorageCapabilities::Missing> missingFromRaw(const std::string& raw);

namespace StorageCapabilityProbe {
// Nothing when the destination cannot be probed (unreachable, read-only,
// immutable, not writable for the user, or a test failed for another reason).
// Results are cached for 5 s per directory identity.
std::optional<StorageCapabilities> probe(const std::string& destination);
// Where a destination is probed: beside the outermost application bundle on
// its path, in its nearest existing folder.
std::string existingAncestorOutsideApplication(const std::string& destination);
}  // namespace StorageCapabilityProbe

}  // namespace moorwick
