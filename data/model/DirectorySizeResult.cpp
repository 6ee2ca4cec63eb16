/*
 * Chooses the size text from the byte count and the read issues, from complete count to nothing
 * readable.
 */
#include "data/model/DirectorySizeResult.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"

#include <algorithm>

namespace moorwick {

std::string DirectorySizeResult::formattedSize() const {
    const std::string formatted = LocalizedByteCountFormatter::string(bytes, byte_units::all);
    if (readIssues.empty()) return formatted;
    // A paused volume's mount point simply has nothing to count.
    if (bytes == 0 && std::all_of(readIssues.begin(), readIssues.end(),
                                  [](const DataDirReadIssue& issue) { return issue.isExpectedMountPause(); }))
        return "—";
    // Zero bytes with at least one issue that is not an expected pause ends here, even if other
    // issues are pauses.
    if (bytes <= 0) return localized("无法读取");
    return localizedFormat("至少 %@", {formatted});
}

}  // namespace moorwick
