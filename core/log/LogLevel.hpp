#pragma once
// How much an entry matters, and so where it goes: trace entries to the trace
// log and the unified log's debug type, warnings and errors to its error
// type, everything else to the text log as information. The word each level
// writes into its lines is part of the log's format: the diagnostics package
// and whoever reads the files find entries by it.
namespace moorwick {

enum class LogLevel {
    info,
    warn,
    error,
    trace,
    diag,      // the log's notes about itself (a rotation)
    disk,      // the facts of the drives, at launch
    perf,      // how long the stages of a data operation took
    strategy,  // how a move of an application was chosen
};

constexpr const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::trace: return "TRACE";
    case LogLevel::diag: return "DIAG";
    case LogLevel::disk: return "DISK";
    case LogLevel::perf: return "PERF";
    case LogLevel::strategy: return "STRATEGY";
    }
    return "INFO";
}

}  // namespace moorwick
