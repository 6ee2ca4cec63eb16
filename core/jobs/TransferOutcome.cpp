/*
 * Words the result of a finished move in the current interface language, with the place shortened
 * and the size formatted before both are filled into the sentence.
 */
#include "core/jobs/TransferOutcome.hpp"

#include "core/jobs/DataTransferProgress.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"

namespace moorwick::transfer_outcome {

std::string shown(const std::string& place) { return path_components::abbreviatingHome(place, user_paths::home()); }

// A count of zero or less picks the sentence without a size.
std::string movedOut(const std::string& destination, int64_t bytes) {
    return bytes > 0 ? localizedFormat("已移到「%@」，本机释放了 %@。", {shown(destination), LocalizedByteCountFormatter::string(bytes)})
                     : localizedFormat("已移到「%@」。", {shown(destination)});
}

std::string movedBack(const std::string& destination, int64_t bytes) {
    return bytes > 0
               ? localizedFormat("已移回「%@」，在本机占用 %@。", {shown(destination), LocalizedByteCountFormatter::string(bytes)})
               : localizedFormat("已移回「%@」。", {shown(destination)});
}

// The progress total wins whenever it is positive: 800 against a measured 500 gives 800, while a
// total of 0 gives 500.
int64_t carriedBytes(const DataTransferProgress& progress, int64_t measured) {
    const auto snapshot = progress.snapshot();
    return snapshot.totalBytes > 0 ? snapshot.totalBytes : measured;
}

}  // namespace moorwick::transfer_outcome
