#pragma once
// The name a benchmark books a moment of a transfer to: the stage its
// progress shows, and for a verifying stage which check it is (the seal of
// the source, the seal of the copy, or one of the tree's re-checks), told
// apart by the step title each check shows.
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferStage.hpp"
#include "core/l10n/Localization.hpp"

#include <string>
#include <utility>

namespace moorwick::test {

inline std::string transferPhaseName(const DataTransferProgress::Snapshot& state) {
    std::string name = caseName(state.stage);
    if (state.stage != DataTransferStage::verifying) return name;
    if (state.stepTitle == localized("正在检查原应用签名")) return name + ":source-seal";
    if (state.stepTitle == localized("正在检查新位置的应用签名")) return name + ":copy-seal";
    const std::pair<DataTransferVerification, const char*> checks[] = {
        {DataTransferVerification::copyResult, ":copy"},
        {DataTransferVerification::sourceUnchanged, ":source"},
        {DataTransferVerification::dataBeforeSwitch, ":before-switch"},
        {DataTransferVerification::activeDataBeforeCleanup, ":before-cleanup"},
        {DataTransferVerification::retainedCopy, ":retained-copy"},
        {DataTransferVerification::relocatedApplication, ":relocated-application"},
        {DataTransferVerification::existingDestinationApplication, ":existing-destination"},
    };
    for (const auto& [kind, suffix] : checks)
        if (state.stepTitle == title(kind)) return name + suffix;
    return name;
}

}  // namespace moorwick::test
