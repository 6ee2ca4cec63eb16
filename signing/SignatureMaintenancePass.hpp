#pragma once
// The upkeep pass of the code signer: under both signing locks it settles
// the journaled operations whose outcome is unknown, walks the backup
// records (retire what can no longer restore anything or is no longer
// needed, take up interrupted moves, move local kept originals out) and
// finishes pending deletions of signature material. It throws only the
// cancellation of its task, which ends the run with the locks released: each
// problem becomes one failure entry in the log and one warning line, and the
// pass goes on with the next item unless reading an inventory failed.
//
// The pass is written against `Steps` so that what it decides (which record
// gets which action, in which order, what a failure becomes) does not depend
// on how the actions are carried out; `of` binds them to a code signer.
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "signing/CodeSigner.hpp"

#include <functional>
#include <string>
#include <vector>

namespace moorwick::signing {

// Whether a remount pause covers what a record touches; such a record is left
// for a later run.
bool pausesBlock(const DiskEjectionPauseStore::Snapshot& pauses, const SignatureBackup& backup);
bool pausesBlock(const DiskEjectionPauseStore::Snapshot& pauses, const SignatureMaterialDeletion& deletion);
bool pausesBlock(const DiskEjectionPauseStore::Snapshot& pauses, const SignatureOperationRecord& record);

class SignatureMaintenancePass {
public:
    struct Steps {
        std::function<void()> prepareServices;
        // [signature lock, global lock], waited for up to the seconds given.
        std::function<CodeSigner::Locks(double timeout)> acquireLocks;
        std::function<SignatureOperationStore::Inventory()> operationInventory;
        std::function<DiskEjectionPauseStore::Snapshot()> pauses;
        std::function<SignatureOperationResult(const SignatureOperationRecord&)> reconcile;
        // The backup record files, in the store's order.
        std::function<std::vector<std::string>()> recordFiles;
        std::function<SignatureBackup(const std::string& recordFile)> readRecord;
        std::function<bool(const SignatureBackup&, const std::string& recordFile)> retireUnrecoverable;
        std::function<void(const SignatureBackup&, const std::string& recordFile)> relocate;
        std::function<bool(const SignatureBackup&)> snapshotIsMissing;
        std::function<bool(const SignatureBackup&, const std::string& recordFile)> retireUnneeded;
        std::function<SignatureHistoryStore::DeletionInventory()> deletionInventory;
        std::function<void(const SignatureMaterialDeletion&)> finishDeletion;
    };

    static constexpr const char* logCategory = "signature_maintenance";

    // The actions of `signer`, its stores and its pause file.
    static Steps of(CodeSigner& signer);
    // The remount pauses a signer with this backup folder honours: the
    // program's own file for the default folder, else the one beside the folder.
    static std::string pauseFilePath(const std::string& backupDirectoryPath);

    // One run; the warnings in the order the problems occurred.
    static std::vector<std::string> run(const Steps& steps, double lockTimeout);
};

}  // namespace moorwick::signing
