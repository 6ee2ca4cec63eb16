#pragma once
// The stages of a data or application operation and the kinds of check a
// verifying stage performs, with their interface texts (translated on every read).
#include <cstdint>
#include <string>

namespace moorwick {

enum class DataTransferStage { waiting, preparing, scanning, copying, synchronizing, verifying, switching, cleaning, recovering };

std::string title(DataTransferStage stage);
std::string explanation(DataTransferStage stage);
// The stage's case name ("waiting", "copying"...), as failure logs record it.
const char* caseName(DataTransferStage stage);

enum class DataTransferVerification {
    copyResult,
    sourceUnchanged,
    dataBeforeSwitch,
    activeDataBeforeCleanup,
    retainedCopy,
    relocatedApplication,
    existingDestinationApplication,
};

std::string title(DataTransferVerification kind);
std::string explanation(DataTransferVerification kind);
// Where the check starts inside its unit's progress, and how much of it it covers.
double startWeight(DataTransferVerification kind);
double weight(DataTransferVerification kind);

// The progress report of every copy, handed to progress handlers.
struct FileCopyProgress {
    int64_t copiedBytes = 0;
    int64_t totalBytes = 0;
    std::string currentFile;
    bool showsByteProgress = true;
    DataTransferStage stage = DataTransferStage::copying;
    std::string detail;
    bool operator==(const FileCopyProgress&) const = default;
};

}  // namespace moorwick
