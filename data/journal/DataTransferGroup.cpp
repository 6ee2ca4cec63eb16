/*
 * Links transfer records that follow one another on the same data folder into groups, and answers
 * questions about a group and about one task's operations. groups() finds the connected records
 * and hands each set to the constructor, which orders them, picks the current record and decides
 * linearity. retainedCopies() and resumeTransfer() read that result and change nothing.
 * DataTaskRecoveryScope works apart from the groups, from recorded IDs and tags first and creation
 * times second.
 */
#include "data/journal/DataTransferGroup.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace moorwick {
namespace {

using R = DataTransferRecord;

// The operation ID breaks ties between equal creation times, so the order, and with it the current
// record, does not depend on how the input was ordered.
bool createdBefore(const R& a, const R& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.operationID < b.operationID;
}

}  // namespace

// The list must not be empty, since the fallback for a missing head takes the last transfer;
// groups() seeds every component with one record.
DataTransferGroup::DataTransferGroup(const std::vector<R>& records) {
    std::map<std::string, const R*> byID;
    for (const auto& r : records) byID.emplace(r.operationID, &r);
    std::vector<const R*> sorted;
    for (const auto& r : records) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(), [](const R* a, const R* b) { return createdBefore(*a, *b); });

    // Every record comes after the record it follows; unrelated records keep creation order.
    std::set<std::string> placed;
    // A predecessor is placed before the record itself. The ID is marked before the recursion, so
    // a cycle such as A after B and B after A ends on the second visit to A, and a repeated ID is
    // placed once.
    std::function<void(const R*)> place = [&](const R* r) {
        if (!placed.insert(r->operationID).second) return;
        if (r->priorOperationID)
            if (auto it = byID.find(*r->priorOperationID); it != byID.end()) place(it->second);
        transfers.push_back(*r);
    };
    for (const R* r : sorted) place(r);

    std::set<std::string> followed;
    for (const auto& r : transfers)
        if (r.priorOperationID) followed.insert(*r.priorOperationID);
    // Nobody follows a head, so the recursion never pulls it forward and the heads stay in
    // creation order. If B and C both follow A, the heads are B and C, and the later one becomes
    // current.
    std::vector<const R*> heads;
    for (const auto& r : transfers)
        if (!followed.count(r.operationID)) heads.push_back(&r);
    if (heads.empty()) {
        currentTransfer = transfers.back();
        isLinear = false;
        return;
    }
    currentTransfer = *heads.back();
    // A predecessor outside the group counts as none, so a chain whose first link was left out
    // still has one root. In a closed cycle there is no root at all.
    size_t roots = std::count_if(transfers.begin(), transfers.end(),
                                 [&](const R& r) { return !r.priorOperationID || !byID.count(*r.priorOperationID); });
    isLinear = heads.size() == 1 && roots == 1;
}

std::vector<DataTransferGroup> DataTransferGroup::groups(const std::vector<R>& records) {
    std::vector<const R*> candidates;
    for (const auto& r : records)
        if (!r.rollbackCompletedAt) candidates.push_back(&r);
    std::map<std::string, const R*> byID;
    for (const R* r : candidates) byID.emplace(r->operationID, r);
    // Links run both ways, so the walk below reaches the whole component from whichever member it
    // starts at. Different standardized paths cut a link even when the ID matches.
    std::map<std::string, std::vector<std::string>> links;
    for (const R* r : candidates) {
        if (!r->priorOperationID || *r->priorOperationID == r->operationID) continue;
        auto p = byID.find(*r->priorOperationID);
        if (p == byID.end()) continue;
        if (journal_path::standardized(r->originalPath) != journal_path::standardized(p->second->originalPath)) continue;
        links[r->operationID].push_back(p->first);
        links[p->first].push_back(r->operationID);
    }
    std::sort(candidates.begin(), candidates.end(), [](const R* a, const R* b) { return createdBefore(*a, *b); });

    std::vector<DataTransferGroup> out;
    std::set<std::string> placed;
    for (const R* start : candidates) {
        if (placed.count(start->operationID)) continue;
        std::vector<R> component;
        std::vector<std::string> stack{start->operationID};
        while (!stack.empty()) {
            std::string id = stack.back();
            stack.pop_back();
            if (!placed.insert(id).second) continue;
            component.push_back(*byID[id]);
            for (const auto& next : links[id]) stack.push_back(next);
        }
        out.push_back(DataTransferGroup(component));
    }
    std::sort(out.begin(), out.end(), [](const DataTransferGroup& a, const DataTransferGroup& b) {
        const R& x = a.currentTransfer;
        const R& y = b.currentTransfer;
        return x.createdAt != y.createdAt ? x.createdAt > y.createdAt : x.operationID > y.operationID;
    });
    return out;
}

std::vector<DataTransferGroup::RetainedCopy> DataTransferGroup::retainedCopies() const {
    std::vector<RetainedCopy> out;
    for (const auto& r : transfers) {
        if (!r.isDataSwitchComplete() || r.retainedCopyRemovedAt) continue;
        // Here the volume itself is the copy, so it is named by its UUID and has no path.
        if (r.mode == R::Mode::mount && r.direction == R::Direction::restore && r.sourceIdentity.volumeUUID) {
            out.push_back({r, Storage::external, std::nullopt, r.sourceIdentity.volumeUUID});
        } else if (r.backupPath) {
            // A migration whose backup shares the original's parent is local: /Data/Notes kept as
            // /Data/Notes-old is, while a backup under another parent is external, as is that of a
            // restore.
            Storage storage = Storage::external;
            if (r.direction == R::Direction::migrate &&
                journal_path::parentOfStandardized(*r.backupPath) == journal_path::parentOfStandardized(r.originalPath))
                storage = Storage::local;
            out.push_back({r, storage, r.backupPath, std::nullopt});
        }
    }
    return out;
}

std::optional<R> DataTransferGroup::resumeTransfer() const {
    if (!isLinear) return std::nullopt;
    std::vector<const R*> pending;
    for (const auto& r : transfers)
        if (!r.isDataSwitchComplete()) pending.push_back(&r);
    if (pending.size() != 1) return std::nullopt;
    const R& p = *pending.front();
    if (p.cleanupDisposition || !(p.isVerifiedSwitchRecoverable() || p.isPreparationRecoverable())) return std::nullopt;
    if (p.operationID == currentTransfer.operationID) return p;
    // A migration whose switch was interrupted while a later restore of the
    // same folder already finished.
    const R& c = currentTransfer;
    if (c.mode == R::Mode::symlink && c.direction == R::Direction::restore && c.isDataSwitchComplete() &&
        p.direction == R::Direction::migrate && p.backupIdentity)
        return p;
    return std::nullopt;
}

std::set<std::string> DataTaskRecoveryScope::operationIDs(const std::vector<R>& transfers,
                                                          const std::vector<DataTransferMaterial>& materials) const {
    std::vector<const R*> candidates;
    for (const auto& t : transfers) candidates.push_back(&t);
    for (const auto& m : materials)
        if (m.recoveryRecord) candidates.push_back(&*m.recoveryRecord);
    std::set<std::string> out = dataOperationIDs.value_or(std::set<std::string>{});
    for (const R* c : candidates)
        if (c->migrationTaskID && *c->migrationTaskID == jobID) out.insert(c->operationID);
    // With a recorded operation list, tagged records are the sole addition; claiming by time is
    // for tasks that have a start but no list.
    if (dataOperationIDs || !startedAt) return out;

    // Records of a task that did not tag them are claimed by time, and only
    // where no other operation shares the folder.
    std::map<std::string, std::set<std::string>> operationsAtPath;
    for (const auto& t : transfers) operationsAtPath[t.originalPath].insert(t.operationID);
    for (const auto& m : materials) operationsAtPath[m.originalPath].insert(m.id);
    // The task's time may come back from its history file: one the clock
    // cannot add to its start (a day spared for the rounding) runs on past
    // every record since, instead of wrapping round to before the start; a
    // time below nothing, whatever its size, ends before the start.
    if (elapsed < 0) return out;
    const auto seconds = [](plist::Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); };
    const double room = seconds(plist::Date::max()) - seconds(*startedAt) - 86400;
    // The negated test also sends a NaN to the maximum date. Testing against the room left before
    // the cast keeps the microsecond count from overflowing.
    const plist::Date end =
        !(elapsed < room)
            ? plist::Date::max()
            : *startedAt + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(elapsed));
    // Both bounds are inclusive: a start at 100 s with 30 s elapsed claims records from 100 s to
    // 130 s. A record tagged for another task is not claimed.
    for (const R* c : candidates)
        if (!c->migrationTaskID && subjectPaths.count(c->originalPath) && operationsAtPath[c->originalPath].size() == 1 &&
            c->createdAt >= *startedAt && c->createdAt <= end)
            out.insert(c->operationID);
    return out;
}

}  // namespace moorwick
