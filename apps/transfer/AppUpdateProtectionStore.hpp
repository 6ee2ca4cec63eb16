#pragma once
// The records of update-protected application folders, and the owner's
// immutable flag they control. A record lists the folder and every object
// inside it whose flag the program set, each with its identity, and is
// written before any flag is set; the program lifts exactly those flags,
// only on objects it can prove are the recorded ones, and never touches an
// object that was immutable before it came. Records live in
// `update-protection/` of the transfer journal folder, and every operation
// runs under the transfer store's mutex.
#include "apps/transfer/AppTransferRecord.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppUpdateProtectionRelocation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// One record file that cannot be read or fails validation: left in place,
// with what could still be read from it.
struct AppUpdateProtectionRecordIssue {
    std::string path;
    std::optional<std::string> recordID;
    std::optional<std::string> recordPath;
    std::optional<DataPathIdentity> identity;
    std::string detail;

    // The issue in the form unreadable transfer records are shown in.
    AppTransferRecordIssue diagnostic() const;
};

// The caller's evidence when it adopts a lock found already set.
struct AppUpdateProtectionAdoption {
    std::optional<std::string> managedLocalEntry;
    std::optional<std::string> sameApplicationSource;
};

class AppUpdateProtectionStore {
public:
    struct Inventory {
        std::vector<AppUpdateProtectionRelocation> records;  // file-name order
        std::vector<AppUpdateProtectionRecordIssue> issues;
    };

    explicit AppUpdateProtectionStore(AppTransferStore& transferStore);

    const std::string& directoryPath() const { return directory_; }

    Inventory inventory();
    // The record of the application folder at `path` (identity captured
    // without following a final link); a damaged record that may concern it refuses.
    std::optional<AppUpdateProtectionRelocation> matchingRecord(const std::string& path);
    void forget(const std::string& path, const DataPathIdentity& identity);

    void protect(const std::string& path);
    std::optional<AppUpdateProtectionRelocation> adoptLegacyLock(const std::string& path,
                                                                 const AppUpdateProtectionAdoption& evidence);
    void suspendForExchange(const AppUpdateProtectionRelocation& record, const std::string& path);
    void resume(const std::string& path, bool requiringRecord);
    void commitSameObjectMove(const AppUpdateProtectionRelocation& record, const std::string& path);
    void commitExchange(const AppUpdateProtectionRelocation& record, const std::string& path);
    AppUpdateProtectionRelocation rebaseExchangePath(const AppUpdateProtectionRelocation& record, const std::string& path,
                                                     const DataPathIdentity& parentIdentity);

    AppUpdateProtectionRelocation decode(const std::string& data, const std::string& filePath) const;
    static std::optional<std::string> normalizedPath(const std::string& path);
    void rejectIssues(const std::vector<AppUpdateProtectionRecordIssue>& issues, const std::string& path,
                      const std::optional<DataPathIdentity>& identity, const std::optional<std::string>& recordID) const;
    AppUpdateProtectionRelocation currentRecord(const AppUpdateProtectionRelocation& record, const std::string& path,
                                                const DataPathIdentity& identity);

private:
    void setProtection(bool enabled, const AppUpdateProtectionRelocation& record, const std::string& root);
    std::vector<AppUpdateProtectionRelocation::Entry> unlockableEntries(const std::string& path);
    void writeRecord(const AppUpdateProtectionRelocation& record);
    std::string recordFile(const std::string& id) const { return directory_ + "/" + id + ".plist"; }
    void recheckAdmission() const;

    AppTransferStore& transferStore_;
    std::string directory_;
    std::string writerDataDirectory_;
};

}  // namespace moorwick
