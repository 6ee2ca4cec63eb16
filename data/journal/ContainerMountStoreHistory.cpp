// The end of a data folder's journal history: detaching a forcibly unbound
// link's records into preserved materials, removing preserved restore
// material step by step, finding where the data lives now along a chain of
// transfers, and pruning chains whose retained copies are all gone.
#include "data/journal/ContainerMountStore.hpp"

#include <algorithm>
#include <set>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
using R = DataTransferRecord;
using Document = ContainerMountStore::Document;

}  // namespace

// Moves the whole symlink history of one path out of the live records. The caller hands over the
// transfers and link it last read, and they must equal what the journal holds now. The order
// matters: compare, run the disk check, add the materials, and only then erase the records they
// stand for.
void ContainerMountStore::detachSymlinkHistory(const std::string& path, const std::vector<R>& given,
                                               const std::optional<ManagedDataLinkRecord>& link,
                                               const std::string& reason, const Check& verifyingFilesystem) {
    mutate([&](Document& d) {
        std::vector<R> history;
        for (const auto& t : d.transfers)
            if (t.originalPath == path) history.push_back(t);
        std::vector<ManagedDataLinkRecord> links;
        for (const auto& l : d.managedLinks)
            if (l.originalPath == path) links.push_back(l);
        std::set<std::string> detached;
        for (const auto& t : given) detached.insert(t.operationID);

        // Equal counts plus finding each journal transfer in the given list catches a difference
        // on either side: with two given and three stored the size fails, and with one stored
        // record changed the lookup fails.
        bool matches = !reason.empty() && history.size() == given.size();
        for (const auto& t : history)
            matches = matches && t.mode == R::Mode::symlink && std::find(given.begin(), given.end(), t) != given.end();
        matches = matches && (link ? links.size() == 1 && links.front() == *link : links.empty());
        // A transfer that stays must not continue from one that goes, or its priorOperationID
        // would name a record no longer in the journal. Links between two detached transfers are
        // fine, as both leave together.
        matches = matches && std::none_of(d.transfers.begin(), d.transfers.end(), [&](const R& t) {
                      return !detached.count(t.operationID) && t.priorOperationID && detached.count(*t.priorOperationID);
                  });
        // A link at another path that names a detached operation blocks the change for the same
        // reason.
        matches = matches && std::none_of(d.managedLinks.begin(), d.managedLinks.end(), [&](const auto& l) {
                      return l.originalPath != path && detached.count(l.operationID);
                  });
        if (!matches) throw StoreError::conflict("Symlink history changed or belongs to another path");
        if (verifyingFilesystem) verifyingFilesystem();

        auto hasMaterial = [&](const std::string& id) {
            return std::any_of(d.preservedMaterials.begin(), d.preservedMaterials.end(),
                               [&](const DataTransferMaterial& m) { return m.id == id; });
        };
        for (const auto& t : history) {
            // Materials are looked up by id and the first match wins, so a second one under the
            // same id could not be reached.
            if (hasMaterial(t.operationID)) throw StoreError::conflict("Transfer already has preserved material");
            d.preservedMaterials.push_back(DataTransferMaterial::fromTransfer(t, reason));
        }
        // A link made by one of the detached transfers is described by that
        // transfer's material already.
        if (link && !detached.count(link->operationID)) {
            if (hasMaterial(link->operationID)) throw StoreError::conflict("Link already has preserved material");
            // Pruning erases transfers without touching managed links, so a link can outlive its
            // transfer. Its material is then built from the link alone and carries no recovery
            // record, which makes checkpointPreservedRemoval refuse it.
            DataTransferMaterial m;
            m.id = link->operationID;
            m.appName = link->appName;
            m.mode = R::Mode::symlink;
            m.direction = R::Direction::migrate;
            m.originalPath = link->originalPath;
            m.paths = {link->destinationPath};
            m.reason = reason;
            m.createdAt = link->createdAt;
            d.preservedMaterials.push_back(std::move(m));
        }
        std::erase_if(d.transfers, [&](const R& t) { return detached.count(t.operationID) > 0; });
        std::erase_if(d.managedLinks, [&](const auto& l) { return l.originalPath == path; });
    });
}

std::optional<DataTransferMaterial> ContainerMountStore::preservedMaterial(const std::string& id) const {
    return read<std::optional<DataTransferMaterial>>([&](const Document& d) -> std::optional<DataTransferMaterial> {
        for (const auto& m : d.preservedMaterials)
            if (m.id == id) return m;
        return std::nullopt;
    });
}

// Records the removal baseline in the material's recovery record. Callers must go on with the
// returned material: later steps compare the whole record, so the one passed in no longer matches.
DataTransferMaterial ContainerMountStore::checkpointPreservedRemoval(const plist::Data& baseline,
                                                                     const DataTransferMaterial& expected) {
    DataTransferMaterial updated = expected;
    mutate([&](Document& d) {
        auto stored = std::find(d.preservedMaterials.begin(), d.preservedMaterials.end(), expected);
        // The baseline can be set only once; a repeat with the updated material is refused here,
        // and one with the old material is not found.
        if (stored == d.preservedMaterials.end() || !expected.recoveryRecord ||
            expected.recoveryRecord->preparationRemovalBaseline)
            throw StoreError::conflict("Preserved removal checkpoint changed");
        R record = *expected.recoveryRecord;
        record.preparationRemovalBaseline = baseline;
        record.preparationRemovalParentIdentity = record.preparationParentIdentity;
        DataTransferMaterial u = expected;
        u.recoveryRecord = record;
        for (auto& p : record.materialPaths()) u.paths.push_back(std::move(p));
        // Sorting comes first because unique drops only neighbouring duplicates: /a, /c joined by
        // /b, /c ends as /a, /b, /c.
        std::sort(u.paths.begin(), u.paths.end());
        u.paths.erase(std::unique(u.paths.begin(), u.paths.end()), u.paths.end());
        *stored = u;
        updated = u;
    });
    return updated;
}

void ContainerMountStore::removePreservedMaterialRecord(const DataTransferMaterial& material) {
    mutate([&](Document& d) {
        auto stored = std::find_if(d.preservedMaterials.begin(), d.preservedMaterials.end(),
                                   [&](const auto& m) { return m.id == material.id; });
        // A material that is already gone is a conflict too, not a silent success.
        if (stored == d.preservedMaterials.end() || !(*stored == material))
            throw StoreError::conflict("Preserved material summary changed");
        d.preservedMaterials.erase(stored);
    });
}

// Walks forward from a completed transfer to the last one that continues it. If B follows A and C
// follows B but was rolled back, C is ignored and the answer is B.
R ContainerMountStore::completedLocation(const std::string& operationID) const {
    return read<R>([&](const Document& d) {
        auto first = std::find_if(d.transfers.begin(), d.transfers.end(),
                                  [&](const R& t) { return t.operationID == operationID; });
        if (first == d.transfers.end() || !first->isDataSwitchComplete()) throw StoreError::missingTransfer(operationID);
        R current = *first;
        std::set<std::string> visited{operationID};
        while (true) {
            std::vector<const R*> successors;
            for (const auto& t : d.transfers)
                if (t.priorOperationID && *t.priorOperationID == current.operationID && !t.rollbackCompletedAt)
                    successors.push_back(&t);
            if (successors.empty()) return current;
            const R& next = *successors.front();
            // Two live successors, a cycle, an unfinished switch or a location that does not
            // follow on leave the place of the data undecided, so this throws instead of answering
            // with the last good step.
            if (successors.size() > 1 || !visited.insert(next.operationID).second || !next.isDataSwitchComplete() ||
                !next.followsLocation(current))
                throw StoreError::conflict("Current data location is not a completed identity chain");
            current = next;
        }
    });
}

// Drops a transfer once its own retained copy and those of its recorded predecessors are gone. If
// B follows A and only B's copy is removed, both stay; once A's is removed too, both go in one
// pass.
void ContainerMountStore::pruneRemovedTransfers(Document& d) {
    std::map<std::string, R> byID;
    // The lookup holds copies because erase_if shifts elements of the vector while the predicate
    // is still running.
    for (const auto& t : d.transfers) byID.emplace(t.operationID, t);
    auto removable = [&](const R& r) {
        if (!r.retainedCopyRemovedAt) return false;
        const R* c = &r;
        std::set<std::string> visited{r.operationID};
        while (true) {
            if (!c->priorOperationID) return true;
            auto it = byID.find(*c->priorOperationID);
            // A predecessor may have been pruned earlier while its successor still kept a copy, so
            // a missing one ends the chain.
            if (it == byID.end()) return true;
            // A cycle has no end to prove, so its records are kept.
            if (!visited.insert(*c->priorOperationID).second) return false;
            if (!it->second.retainedCopyRemovedAt) return false;
            c = &it->second;
        }
    };
    std::erase_if(d.transfers, removable);
}

}  // namespace moorwick
