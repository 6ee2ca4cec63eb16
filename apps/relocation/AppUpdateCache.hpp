#pragma once
// The updater caches of applications (`<identifier>` and
// `<identifier>.ShipIt` in the user's Library/Caches) may carry the update
// lock of an earlier protection; a transfer clears it there, so that a later
// update or removal of the application is not blocked by locked cache files.
// Only the user's own single-link items are unlocked, each after proving
// that the folder and the item are still the ones walked.
#include <functional>
#include <string>

namespace moorwick {

struct AppUpdateCache {
    std::string directory;

    // Returns how many caches had their lock cleared; throws the first failure.
    int unlockCaches(const std::string& url, bool isFolder, const std::function<void()>& recheckAdmission) const;

private:
    int unlockCaches(const std::string& app, const std::function<void()>& recheckAdmission) const;
    int unlockCache(const std::string& cache, const std::string& identifier,
                    const std::function<void()>& recheckAdmission) const;
};

}  // namespace moorwick
