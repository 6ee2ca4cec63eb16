// Finishing or undoing an exclusion that stopped: the place of the
// application decides. Still in the library, the run goes forward (every
// portal switched to the library, records and protection carried along);
// back at its old place, every portal gets its old self back. Each portal
// step looks at what stands at the portal, its backup and its stage, so a
// recovery that is itself cut short can simply run again. Anything that is
// not provably the run's own stops the recovery and keeps the journal.
#include "apps/relocation/AppMigrationService.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferRename.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using Service = AppSearchExclusionService;
using Journal = Service::Journal;
using FileIdentity = Service::FileIdentity;

constexpr const char* kRecoveryConflict = textKey("应用存储路径存在冲突或已改变，未执行操作。");
constexpr const char* kRecoveryJournal = textKey("转换未完成，已保留应用和恢复记录：%@");

bool isRecordedApplication(const std::string& path, const Journal& journal) {
    auto id = FileIdentity::tryRead(path);
    if (!id || id->inode != journal.sourceIdentity.inode) return false;
    if (id->device == journal.sourceIdentity.device) return true;
    auto volume = volume_facts::volumeUUID(path);
    return volume && *volume == journal.volumeUUID;
}

}  // namespace

std::vector<std::string> AppMigrationService::finishInterruptedSearchExclusions(const std::string& externalRoot,
                                                                                const AppSearchRecordStore& store) const {
    const std::string library = Service::library(volume_facts::standardizedPath(externalRoot));
    struct stat st {};
    if (::lstat(library.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    PortalChange change = beginPortalChange(library);
    return finishInterruptedSearchExclusionsWhileLocked(library, store);
}

std::vector<std::string> AppMigrationService::finishInterruptedSearchExclusionsWhileLocked(
    const std::string& library, const AppSearchRecordStore& store) const {
    std::vector<std::string> kept;
    std::vector<std::string> files;
    try {
        files = Service::journalFiles(library);
    } catch (const Error& e) {
        return {localizedDescription(e)};
    }
    const auto volume = volume_facts::volumeUUID(library);
    for (const auto& file : files) {
        try {
            struct stat st {};
            if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Service::failure(kRecoveryConflict);
            auto bytes = small_file::read(file);
            if (!bytes) throw lastPosixError(file);
            const Journal journal = Journal::decode(*bytes);
            if (!journal.hasValidScope(library, volume)) throw Service::failure(kRecoveryConflict);
            recoverSearchExclusion(journal, file, store);
        } catch (const std::exception& e) {
            const auto* known = dynamic_cast<const Error*>(&e);
            const Error error = known ? *known : asError(e);
            AppLogger::shared().logError("未完成的应用索引排除无法自动收尾，保留恢复记录", &error, std::nullopt, {},
                                         {{"journal", file}});
            kept.push_back(localizedFormat(kRecoveryJournal, {file}));
        }
    }
    return kept;
}

// One stopped exclusion and the steps that finish or undo it.
struct AppMigrationService::SearchExclusionRecovery {
    const AppMigrationService& service;
    const Journal& journal;
    const std::string& file;
    const AppSearchRecordStore& store;

    // Forward: the portal ends up the new one, aimed at the library; a new
    // portal built before the stop is used when it is one of the
    // application's new place; anything else there stops us.
    void switchPortal(const Journal::Portal& p, const std::optional<FileIdentity>& atLocal, bool oldAtLocal,
                      bool oldInBackup) const {
        const bool newAtLocal = atLocal && !oldAtLocal && localPortalKind(p.local, journal.destination);
        if (newAtLocal) return;
        if (atLocal && !oldAtLocal) throw Service::failure(kRecoveryConflict);
        if (!oldAtLocal && !oldInBackup) throw Service::failure(kRecoveryConflict);
        if (path_entry::exists(p.stage) && !localPortalKind(p.stage, journal.destination)) throw Service::failure(kRecoveryConflict);
        if (!path_entry::exists(p.stage)) {
            const std::string original = oldAtLocal ? p.local : p.backup;
            const auto kind = localPortalKind(original, journal.source).value_or(LocalPortalKind::stubPortal);
            service.recheckWriterAdmission();
            if (!path_entry::exists(p.stageFolder()) && ::mkdir(p.stageFolder().c_str(), 0755) != 0)
                throw lastPosixError(p.stageFolder());
            if (kind == LocalPortalKind::stubPortal) service.createStubPortal(p.stage, journal.destination, false);
            else service.createLocalPortal(p.stage, journal.destination, kind, std::nullopt);
        }
        if (oldAtLocal) {
            service.recheckWriterAdmission();
            AppTransferRename::moveExclusively(p.local, p.backup);
        }
        service.recheckWriterAdmission();
        AppTransferRename::moveExclusively(p.stage, p.local);
        DurableFile::syncDirectory(path_components::parent(p.local));
        faultPoint("exclusion.recovery.switched");
    }

    // Backward: the old portal comes back, the new one and its stage go.
    void restorePortal(const Journal::Portal& p, const std::optional<FileIdentity>& atLocal, bool oldAtLocal,
                       bool oldInBackup) const {
        if (!oldAtLocal) {
            if (!oldInBackup) throw Service::failure(kRecoveryConflict);
            if (atLocal) {
                // Only a new portal of the library may give way to the old one.
                if (!localPortalKind(p.local, journal.destination)) throw Service::failure(kRecoveryConflict);
                service.removeExclusionOwnedItem(p.local, *atLocal);
            }
            service.recheckWriterAdmission();
            AppTransferRename::moveExclusively(p.backup, p.local);
            DurableFile::syncDirectory(path_components::parent(p.local));
            faultPoint("exclusion.recovery.restored");
        }
        if (const auto staged = FileIdentity::tryRead(p.stage)) {
            if (!localPortalKind(p.stage, journal.destination)) throw Service::failure(kRecoveryConflict);
            service.removeExclusionOwnedItem(p.stage, *staged);
        }
        if (path_entry::exists(p.stageFolder()) && ::rmdir(p.stageFolder().c_str()) != 0)
            throw lastPosixError(p.stageFolder());
        DurableFile::syncDirectory(path_components::parent(p.local));
    }

    void settlePortals(bool forward) const {
        for (const auto& p : journal.portals) {
            const FileIdentity old = recoveredPortalIdentity(p, journal.source);
            const auto atLocal = FileIdentity::tryRead(p.local);
            const bool oldAtLocal = atLocal && *atLocal == old;
            const bool oldInBackup = FileIdentity::tryRead(p.backup) == old;
            if (forward) switchPortal(p, atLocal, oldAtLocal, oldInBackup);
            else restorePortal(p, atLocal, oldAtLocal, oldInBackup);
        }
    }

    // The records follow whatever still names the old place.
    void carryRecordsForward() const {
        std::vector<AppSearchRecord> snapshots;
        for (const auto& r : store.loadRecords())
            if (r.externalPath == journal.source) snapshots.push_back(r);
        store.retarget(journal.source, journal.destination, snapshots);
        AppUpdateProtectionStore protection(*service.transferStore_);
        if (journal.updateProtectionRelocation) {
            std::optional<AppUpdateProtectionRelocation> current;
            {
                AppTransferStore::Section section(*service.transferStore_);
                current = protection.matchingRecord(journal.destination);
            }
            if (!current) protection.commitSameObjectMove(*journal.updateProtectionRelocation, journal.destination);
        }
        const auto& facts = service.signatureFacts_;
        if (journal.signatureFactRelocation && facts.commitRelocation &&
            !(facts.stillDescribes && facts.stillDescribes(*journal.signatureFactRelocation, journal.destination)))
            facts.commitRelocation(*journal.signatureFactRelocation, journal.destination);
        std::vector<std::string> locals;
        for (const auto& p : journal.portals) locals.push_back(p.local);
        service.completeSearchExclusion(journal, file, locals);
        ignoreFailure<Error>([&] {
            service.synchronizeDockShortcuts(journal.source, journal.destination, "search-exclusion-recovery");
        });
    }

    // Protection resumes at the old place, and the journal goes.
    void closeUndone() const {
        if (journal.updateProtectionRelocation) {
            service.recheckWriterAdmission();
            AppUpdateProtectionStore(*service.transferStore_).resume(journal.source, true);
        }
        service.recheckWriterAdmission();
        if (::unlink(file.c_str()) != 0) throw lastPosixError(file);
        DurableFile::syncDirectory(path_components::parent(file));
    }
};

void AppMigrationService::recoverSearchExclusion(const Journal& journal, const std::string& file,
                                                 const AppSearchRecordStore& store) const {
    const bool forward = isRecordedApplication(journal.destination, journal);
    if (!forward && !isRecordedApplication(journal.source, journal)) throw Service::failure(kRecoveryConflict);
    const std::string target = forward ? journal.destination : journal.source;

    const SearchExclusionRecovery recovery{*this, journal, file, store};
    recovery.settlePortals(forward);
    if (forward) recovery.carryRecordsForward();
    else recovery.closeUndone();
    AppLogger::shared().logContext("已收尾未完成的应用索引排除",
                                   {{"journal", file}, {"outcome", forward ? "finished" : "rolled_back"},
                                    {"app", target}},
                                   LogLevel::info);
}

}  // namespace moorwick
