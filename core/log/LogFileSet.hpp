#pragma once
// The six files derived from the main log file: the text and trace logs, one
// archived generation of each, the lock that serialises every process's
// work on them, and the operation summaries.
#include <string>

namespace moorwick {

enum class LogStreamKind { main, trace };

struct LogFileSet {
    std::string mainCurrent;
    std::string mainArchive;
    std::string traceCurrent;
    std::string traceArchive;
    std::string lockFile;
    std::string operationSummariesFile;

    // For Moorwick_Log.txt: Moorwick_Log.1.txt, Moorwick_Trace.txt,
    // Moorwick_Trace.1.txt, .Moorwick_Log.lock, .Moorwick_Log.operations.json.
    static LogFileSet forMainLog(const std::string& mainLogFile);

    const std::string& current(LogStreamKind stream) const {
        return stream == LogStreamKind::main ? mainCurrent : traceCurrent;
    }
    const std::string& archive(LogStreamKind stream) const {
        return stream == LogStreamKind::main ? mainArchive : traceArchive;
    }
};

}  // namespace moorwick
