#pragma once
// Portal maintenance: finding the managed portals behind an entry of the
// local list and keeping the portal records in step with them. The main
// window calls it after every completed transfer, when a portal is deleted
// and on every scan of the local list (when stale stubs are rebuilt too).
// The identity tests here prove from a stub's own Info.plist that it was
// made for a given external application.
#include "stub-launcher/shared/TauriUpdateSupport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppListTransfer;
class AppMigrationService;
class AppSearchRecordStore;

class AppPortalMaintenance {
public:
    // One managed portal and the application it leads to (standardized paths).
    struct Entry {
        std::string localPath;
        std::string externalPath;
        bool operator==(const Entry&) const = default;
    };
    struct RefreshCounts {
        int updated = 0;
        int skipped = 0;
        bool operator==(const RefreshCounts&) const = default;
    };
    // Posted, with the portal's path, whenever a stub portal was rebuilt.
    static constexpr const char* presentationDidChange = "Moorwick.portalPresentationDidChange";

    // The portals behind a list entry: a stub, link or hybrid portal, or every
    // such portal inside a folder mirror. Never fails: what cannot be read
    // yields no entries.
    static std::vector<Entry> entries(const std::string& url);
    // Records every entry; the first store failure is thrown.
    static void rememberEntries(const std::string& url, bool explicitOperation, const AppSearchRecordStore& store);
    // After a move out, a link or a move back; throws the first store failure.
    static void recordCompletedTransfer(const AppListTransfer& transfer, const AppSearchRecordStore& store);
    // Records the entries and rebuilds their stale stubs, only while no
    // portal change runs or ran since the caller's scan (`expectedGeneration`)
    // and the operation lock is free; never waits and never throws. `service`
    // unset: a relocation service with its defaults.
    static RefreshCounts refreshEntries(const std::string& url, uint64_t expectedGeneration, bool force,
                                        const AppSearchRecordStore& store,
                                        const AppMigrationService* service = nullptr);
    // The entry still leads to the external copy (and volume) its record names;
    // true when nothing is remembered, false when the records cannot be read.
    static bool matchesRememberedTarget(const Entry& entry, const AppSearchRecordStore& store);
    // Every record at or below a deleted portal no longer expects a local entry.
    static void recordDeletion(const std::string& url, const AppSearchRecordStore& store);

    // The stub at `localPath` names the external application's identifier
    // (and, when recorded, its volume UUID).
    static bool targetIdentityMatches(const std::string& localPath, const std::string& externalPath);
    // The identifier a stub was prepared for as a Tauri launch portal, or
    // nothing; the caller may pass the external application's known mode.
    static std::optional<std::string> preparedTauriIdentifier(const std::string& localPath,
                                                              const std::string& externalPath,
                                                              std::optional<TauriUpdateSupport::Mode> knownUpdaterMode);
};

}  // namespace moorwick
