/*
 * Runs the classifier on a fresh snapshot and journal, and keeps the result in one slot guarded by
 * a mutex. collect() passes its inventory to remember(), which replaces the slot and logs only on
 * a change. recent() copies the slot out, and the diagnostic section is rendered from that copy,
 * so rendering neither scans nor holds the lock.
 */
#include "core/volumes/VolumeStateReporting.hpp"

#include "core/jobs/Probe.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"

#include <ctime>
#include <mutex>

namespace moorwick::VolumeStateReporting {
namespace {

std::mutex lock;
std::optional<VolumeStateInventory>& recentSlot() {
    static std::optional<VolumeStateInventory> slot;
    return slot;
}

std::string iso8601(std::chrono::system_clock::time_point t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[32];
    // Whole seconds in UTC; the epoch reads 1970-01-01T00:00:00Z, 20 characters, which fits the
    // buffer.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// counts() leaves out states without findings, so a missing entry means zero.
int countOf(const std::map<VolumeStateClass, int>& counts, VolumeStateClass state) {
    auto it = counts.find(state);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

void collect(const JournalInspection& journal, const DiskUtility& disk) {
    auto unread = [](const char* what) {
        return [what](const std::exception& e) {
            AppLogger::shared().logContext(LogText::own(what), {{"error_description", std::string(e.what())}}, LogLevel::warn);
        };
    };
    // The fallback snapshot has complete set to false, so a failed listing still yields an
    // inventory, marked incomplete, instead of volumes reported as missing.
    const VolumeStateClassifier::Snapshot snapshot =
        probeOr([&] { return disk.volumeStateSnapshot(); }, VolumeStateClassifier::Snapshot{}, unread("无法读取数据卷状态"));
    auto read = probe([&] { return journal(); }, unread("无法读取容器挂载记录"));
    // Without the journal, recorded volumes would look like orphans, so one "journal_unreadable"
    // finding stands for the whole scan.
    if (!read) {
        VolumeStateInventory unreadable;
        unreadable.findings = {{VolumeStateClass::unreadable, "", std::nullopt, std::nullopt, "journal_unreadable"}};
        unreadable.scannedAt = std::chrono::system_clock::now();
        unreadable.complete = false;
        remember(unreadable);
        return;
    }
    remember(VolumeStateClassifier().inventory(*read, snapshot, std::chrono::system_clock::now()));
}

void remember(const VolumeStateInventory& inventory) {
    bool changed;
    {
        std::lock_guard guard(lock);
        auto& previous = recentSlot();
        // The scan time is left out of the comparison; otherwise each scan would count as a change
        // and be logged.
        changed = !previous || previous->findings != inventory.findings || previous->complete != inventory.complete;
        previous = inventory;
    }
    // The lock is released by now, so logging does not hold up recent().
    if (!changed) return;
    auto counts = inventory.counts();
    std::string categories;
    // Lists zero counts too, as in "A=2, B=0, C=1", so log entries keep the same shape.
    for (auto state : allVolumeStateClasses())
        categories += (categories.empty() ? "" : ", ") + rawValue(state) + "=" + std::to_string(countOf(counts, state));
    AppLogger::shared().logContext("数据卷状态盘点",
                                   {{"categories", categories},
                                    {"complete", inventory.complete ? "true" : "false"},
                                    {"total", std::to_string(inventory.findings.size())}},
                                   LogLevel::info);
}

std::vector<std::string> diagnosticSection(const std::optional<VolumeStateInventory>& inventory) {
    if (!inventory) return {"volume_state_inventory", "  state: not_scanned"};
    std::vector<std::string> lines{"volume_state_inventory",
                                   inventory->complete ? "  state: scanned" : "  state: incomplete",
                                   "  scanned_at: " + iso8601(inventory->scannedAt)};
    auto counts = inventory->counts();
    for (auto state : allVolumeStateClasses())
        lines.push_back("  " + rawValue(state) + ": " + std::to_string(countOf(counts, state)));
    for (auto residue : {InterruptedResidueKind::entryAvailable, InterruptedResidueKind::awaitingRecovery}) {
        int n = 0;
        // A finding without a residue equals neither kind. These two counts split state E, so they
        // must not be added to the total.
        for (const auto& f : inventory->findings) n += f.residue == residue;
        lines.push_back("  " + rawValue(residue) + ": " + std::to_string(n));
    }
    lines.push_back("  total: " + std::to_string(inventory->findings.size()));
    return lines;
}

std::optional<VolumeStateInventory> recent() {
    // The copy is made before the guard is released, so a later remember() cannot change what the
    // caller holds.
    std::lock_guard guard(lock);
    return recentSlot();
}

std::vector<std::string> currentDiagnosticSection() { return diagnosticSection(recent()); }

}  // namespace moorwick::VolumeStateReporting
