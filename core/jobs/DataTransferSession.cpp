/*
 * Adds up how long each phase of one data operation ran, net of the phases nested in it, and how
 * many bytes were read for hashing. In the header, run() binds a session into the task context and
 * measure() binds a phase; as a measure() scope ends, it calls record(). One mutex guards the
 * sums, and the outermost run() logs them before end() gives memory back.
 */
#include "core/jobs/DataTransferSession.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/processes/ProcessMemory.hpp"

#include <algorithm>
#include <cstdio>

namespace moorwick {

std::string DataTransferSession::rawValue(Phase phase) {
    switch (phase) {
        case Phase::preparation: return "preparation";
        case Phase::scan: return "scan";
        case Phase::copy: return "copy";
        case Phase::verification: return "verification";
        case Phase::switching: return "switching";
        case Phase::cleanup: return "cleanup";
    }
    return {};
}

std::optional<DataTransferSession::Phase> DataTransferSession::phaseFromRawValue(const std::string& raw) {
    for (Phase p : allPhases)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

// An operation starts with every passphrase verified recently, and keeps them
// for its whole run even when the process-wide entries expire meanwhile.
DataTransferSession::DataTransferSession(std::function<double()> clock)
    : clock_(clock ? std::move(clock) : std::function<double()>(&systemUptime)),
      volumePassphrases_(makeSeededOperationPassphraseCache()) {}

void DataTransferSession::record(Phase phase, double elapsed, std::optional<Phase> parent) {
    std::lock_guard lock(lock_);
    // A nested phase is debited from its parent before the parent's own time arrives: a 3 s copy
    // inside a 10 s preparation first gives copy 3 and preparation -3, and the later +10 leaves
    // preparation at 7.
    durations_[phase] += elapsed;
    if (parent) durations_[*parent] -= elapsed;
}

void DataTransferSession::recordHashReadBytes(int64_t count) {
    std::lock_guard lock(lock_);
    hashReadBytes_ += count;
}

std::map<std::string, double> DataTransferSession::measurements() const {
    std::lock_guard lock(lock_);
    std::map<std::string, double> out;
    for (Phase p : allPhases) {
        auto it = durations_.find(p);
        // A parent that is still running can stand below zero, like the -3 in record(), hence the
        // floor.
        out[rawValue(p)] = std::max(it == durations_.end() ? 0.0 : it->second, 0.0);
    }
    out["hashReadBytes"] = static_cast<double>(hashReadBytes_);
    return out;
}

void DataTransferSession::logMeasurements() const {
    LogDetails details;
    for (const auto& [key, value] : measurements()) {  // std::map keeps keys in ascending order
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", value);
        details.emplace_back(key, std::string(text));
    }
    // The figures are informative; losing them must not turn a finished operation into a failure.
    ignoreFailure<std::exception>([&] {
        // run() logs from a destructor, possibly during unwinding, where an escaping exception
        // would terminate the program.
        AppLogger::shared().logContext("数据操作分阶段耗时", details, LogLevel::perf);
    });
}

void DataTransferSession::end() { process_memory::giveBackFreeMemory(); }

void DataTransferSession::beginPreparingStage() {
    if (auto progress = TaskContext::current().progress) progress->begin(DataTransferStage::preparing, "", "", "");
}

}  // namespace moorwick
