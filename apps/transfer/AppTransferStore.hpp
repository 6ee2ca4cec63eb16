#pragma once
// The folder of application transfer journals: one record file per transfer
// (`<operation id>.plist`), the baseline manifests it writes for what it will
// verify later (`<operation id>-<name>.manifest`) and the archive of retired
// or abandoned transfers. The store alone writes these files.
//
// Every operation of one store runs under its recursive mutex. The change
// notification goes out only once the outermost hold of that mutex is
// released, so an observer that reads the store never waits on a writer.
#include "apps/transfer/AppTransferBaseline.hpp"
#include "apps/transfer/AppTransferRecord.hpp"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// One record file that cannot be read: left in place and reported, with
// every path still readable from it, which other operations treat as
// possibly owned by it.
struct AppTransferRecordIssue {
    std::string path;
    std::string appName;
    std::string message;
    std::vector<std::string> knownPaths;
    const std::string& id() const { return path; }
};

class AppTransferStore {
public:
    using BeforeRecordWrite = std::function<void(const AppTransferRecord&)>;

    struct Inventory {
        std::vector<AppTransferRecord> records;  // oldest first
        std::vector<AppTransferRecordIssue> issues;
    };

    // Without a folder: ~/Library/Application Support/Moorwick/app-transfers,
    // with the shared operation lock beside it. With one: `operation.lock` in it.
    explicit AppTransferStore(std::optional<std::string> directory = std::nullopt, BeforeRecordWrite beforeRecordWrite = {});
    static AppTransferStore& shared();

    const std::string& directoryPath() const { return directory_; }
    const std::string& operationLockPath() const { return operationLock_; }

    void save(const AppTransferRecord& record);
    // Throws ENOENT for a missing record.
    AppTransferRecord record(const std::string& operationID);
    void remove(const std::string& operationID);
    // The folder the record and manifests now lie in, or nullopt when the
    // operation had neither. Files are linked into the archive first and
    // leave the journal only afterwards, manifests before the record, so a
    // crash at any point leaves a complete set in one place; calling again
    // finishes an interrupted archive in the folder it began.
    std::optional<std::string> archive(const std::string& operationID, bool incomplete);
    Inventory inventory();

    void writeBaseline(const AppTransferBaseline& baseline, const std::string& name, const std::string& operationID);
    // The same, with `bytes` the baseline's binaryPropertyList() made
    // beforehand.
    void writeEncodedBaseline(const std::string& bytes, AppTransferBaseline baseline, const std::string& name,
                              const std::string& operationID);
    // Reads one manifest from storage under the store's mutex, and decodes
    // it unless its bytes are the ones this store last wrote or decoded
    // under that name.
    AppTransferBaseline readBaseline(const std::string& operationID, const std::string& name);
    // Refuses a name holding "/" or "..".
    std::string baselinePath(const std::string& operationID, const std::string& name) const;
    std::string recordPath(const std::string& operationID) const;

    // The bytes of one record file, read without following a link and only
    // while the path still names the object that was read. A file larger
    // than `maxBytes` (when not 0) is refused with EFBIG.
    static std::string recordData(const std::string& path, size_t maxBytes = 0);
    static AppTransferRecord decodeRecord(const std::string& data, const std::string& path);
    // lstat existence: true also for a dangling link; errors other than ENOENT are thrown.
    static bool exists(const std::string& path);

    // Held across several calls by steps that must see the journal unchanged.
    class Section {
    public:
        explicit Section(AppTransferStore& store);
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        AppTransferStore& store_;
    };

private:
    friend class Section;
    void prepareDirectory();
    std::vector<std::string> recordPaths();
    std::vector<std::string> manifestPaths(const std::string& operationID);
    void recheckAdmission();
    void noteChange();
    std::string archiveTarget(const std::string& operationID, bool incomplete, const std::vector<std::string>& items);

    std::string directory_;
    std::string operationLock_;
    std::string writerDirectory_;
    BeforeRecordWrite beforeRecordWrite_;
    std::recursive_mutex mutex_;
    int depth_ = 0;
    bool changed_ = false;
    // The manifests of one operation as last written or decoded, each with
    // the digest of its exact bytes. Decoding depends on those bytes alone,
    // and the bytes written decode to the baseline they were made from: a
    // manifest read whose bytes hash the same is not parsed again. The read
    // itself is never skipped, so what storage holds is still what is used.
    struct DecodedManifest {
        std::array<uint8_t, 32> bytes;
        AppTransferBaseline baseline;
    };
    std::string decodedOperation_;
    std::map<std::string, DecodedManifest> decodedManifests_;  // by name
    void rememberDecodedManifest(const std::string& operationID, const std::string& name,
                                 const std::array<uint8_t, 32>& digest, AppTransferBaseline baseline);
    void forgetDecodedManifests(const std::string& operationID);
};

// Whether the manifests a record relies on are still there.
namespace app_transfer_journal_integrity {
bool missingManifests(const AppTransferRecord& record, AppTransferStore& store, bool onlyConfirmedMissing);
void requireVerifiedManifests(const AppTransferRecord& record, AppTransferStore& store);
}  // namespace app_transfer_journal_integrity

}  // namespace moorwick
