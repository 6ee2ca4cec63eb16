/*
 * Derives each text and number of the progress card from the stored snapshot, without changing it.
 * shownStage settles which stage to name, and the title and explanation fall back to it when the
 * job gives no text of its own. Times are differences between marks inside the snapshot, never the
 * current clock, so the same snapshot gives the same times.
 */
#include "ui/data-browser/DataDirProgressModel.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/Localization.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace moorwick {

namespace {

std::string bytes(int64_t count) { return LocalizedByteCountFormatter::string(count, byte_units::all); }

std::string filled(const char* templateText, const std::vector<std::string>& arguments) {
    return localizedFormat(templateText, arguments);
}

}  // namespace

// Cleanup is tested before the switch because both marks can be set. A job that tracks its switch
// but has not entered it yet may already report switching; it is then shown as verifying if
// copying has started, else as preparing.
DataTransferStage DataDirProgressModel::shownStage() const {
    const auto& s = snapshot;
    if (s.hasEnteredCleanup) return DataTransferStage::cleaning;
    if (s.hasEnteredEntrySwitch) return DataTransferStage::switching;
    if (s.stage == DataTransferStage::switching && s.tracksEntrySwitchBoundaries)
        return s.hasStartedCopy ? DataTransferStage::verifying : DataTransferStage::preparing;
    return s.stage;
}

// Uses the reported stage, not the shown one. The total is checked before the division, and 150 of
// 100 bytes gives 1.0.
std::optional<double> DataDirProgressModel::copyFraction() const {
    if (snapshot.stage != DataTransferStage::copying || snapshot.totalBytes <= 0) return std::nullopt;
    const double f = static_cast<double>(snapshot.copiedBytes) / static_cast<double>(snapshot.totalBytes);
    return std::min(1.0, std::max(0.0, f));
}

std::string DataDirProgressModel::targetText() const {
    if (snapshot.directoryPath.empty()) return {};
    const std::string last = path_components::lastComponent(snapshot.directoryPath);
    const auto dot = last.find_last_of('.');
    // Only the text after the last dot counts, in any letter case: "Demo.APP" is an application,
    // "app" without a dot is a folder.
    const bool app = dot != std::string::npos && ascii_case::lowercased(last.substr(dot + 1)) == "app";
    return filled(app ? "当前应用：%@" : "当前目录：%@",
                  {PartialWeChatMigrationPolicy::displayMemberLabel(snapshot.directoryPath)});
}

std::optional<std::string> DataDirProgressModel::counterText() const {
    if (snapshot.unitCount < 2) return std::nullopt;
    // unitIndex counts from 0, hence the added 1.
    return filled("%lld / %lld", {std::to_string(snapshot.unitIndex + 1), std::to_string(snapshot.unitCount)});
}

std::string DataDirProgressModel::stageTitle() const {
    return snapshot.stepTitle.empty() ? title(shownStage()) : snapshot.stepTitle;
}

std::string DataDirProgressModel::explanation() const {
    return snapshot.detail.empty() ? moorwick::explanation(shownStage()) : snapshot.detail;
}

std::optional<DataDirProgressModel::Statistics> DataDirProgressModel::statistics() const {
    const auto& s = snapshot;
    if (s.stage == DataTransferStage::copying) {
        Statistics line;
        line.left = s.totalBytes < 1 ? localizedFormat("已复制 %@", {bytes(s.copiedBytes)})
                                     : localizedFormat("已复制 %@ / %@", {bytes(s.copiedBytes), bytes(s.totalBytes)});
        const double idle = idleTime();
        // After 3 idle seconds the last rate is stale, so it is dropped while the copied amount
        // stays.
        if ((idle < rateFreshSeconds) && s.copyBytesPerSecond && *s.copyBytesPerSecond > 0) {
            // Converting a double beyond the int64_t range is undefined, so the rate is capped at
            // 2^62, which fits.
            const double capped = std::min(*s.copyBytesPerSecond, std::ldexp(1.0, 62));
            line.right = localizedFormat("%@/秒", {bytes(static_cast<int64_t>(capped))});
        }
        return line;
    }
    // Either count is enough: 0 items with 100 bytes read still gives a line.
    if (s.completedItems < 1 && s.readBytes < 1) return std::nullopt;
    Statistics line;
    line.left = filled("当前步骤已处理 %lld 项", {std::to_string(s.completedItems)});
    if (s.readBytes > 0) line.right = localizedFormat("已读取 %@", {bytes(s.readBytes)});
    return line;
}

std::optional<std::string> DataDirProgressModel::stallNotice() const {
    if (idleTime() < stallAfterSeconds) return std::nullopt;
    return localizedFormat("已 %@ 未收到新的文件进度，正在等待当前步骤返回。", {duration(idleTime())});
}

std::string DataDirProgressModel::elapsedText() const {
    return localizedFormat("已用时 %@", {duration(snapshot.sampledAt - snapshot.startedAt)});
}

std::string DataDirProgressModel::stageElapsedText() const {
    return localizedFormat("此阶段 %@", {duration(snapshot.sampledAt - snapshot.stageStartedAt)});
}

// Fractions are cut off, not rounded: 75.9 gives 1:15 and 3661 gives 1:01:01. The leading number
// is not padded.
std::string DataDirProgressModel::duration(double seconds) {
    const long long s = static_cast<long long>(std::max(0.0, seconds));
    std::ostringstream text;
    text << std::setfill('0');
    if (s < 3600)
        text << s / 60 << ':' << std::setw(2) << s % 60;
    else
        text << s / 3600 << ':' << std::setw(2) << (s / 60) % 60 << ':' << std::setw(2) << s % 60;
    return text.str();
}

}  // namespace moorwick
