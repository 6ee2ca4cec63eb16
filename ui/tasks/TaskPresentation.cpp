/*
 * Turns single job values into the texts, symbol names and dates that the task views show. Numbers
 * and times follow the interface's formatting locale, not the system's. Symbol names and category
 * titles are returned as plain strings, which the caller draws or translates.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/tasks/TaskPresentation.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace moorwick::task_presentation {

// The prefix is compared and cut in bytes, which is sound because it is removed whole: "正在迁移"
// becomes "迁移". A title shorter than the prefix is returned unchanged.
std::string displayTitle(const std::string& title) {
    static const std::string running = "正在";
    if (title.compare(0, running.size(), running) == 0) return title.substr(running.size());
    return title;
}

// Fractions of a second are cut off, not rounded: 75.9 gives "1:15", and 3675 gives "1:01:15".
std::string taskDuration(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    // An infinite time is clamped below the largest whole number, so that the conversion is defined.
    const auto s = static_cast<long long>(std::min(std::trunc(seconds), 9.2e18));
    // In the digits the language writes its counts and sizes with, beside them.
    const auto digits = [](long long value) { return localizedCount(value); };
    // The leading zero also goes through the localized digits, so that both places use the same
    // script.
    const auto twoDigits = [&](long long value) { return (value < 10 ? digits(0) : "") + digits(value); };
    if (s < 3600) return digits(s / 60) + ":" + twoDigits(s % 60);
    return digits(s / 3600) + ":" + twoDigits((s / 60) % 60) + ":" + twoDigits(s % 60);
}

std::optional<std::string> appIconPath(MigrationCategory category, const std::set<std::string>& paths) {
    if (category != MigrationCategory::apps && category != MigrationCategory::appData) return std::nullopt;
    // A std::set is already in ascending order of its texts.
    for (const auto& path : paths) {
        // Trailing slashes are trimmed only for the comparison; the path is returned as it was
        // given. "/A/Foo.app/" is examined as "Foo.app" and matches.
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const auto slash = trimmed.find_last_of('/');
        const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        const auto dot = name.find_last_of('.');
        // A name without a dot has no extension, and a dot in first place marks a hidden file, so
        // ".app" alone is not taken for an application.
        if (dot == std::string::npos || dot == 0) continue;
        if (ascii_case::lowercased(name.substr(dot + 1)) == "app") return path;
    }
    return std::nullopt;
}

// There is no default label, so a compiler can warn when a new category is not handled.
// Applications share the fallback after the switch.
std::string categorySymbol(MigrationCategory category) {
    switch (category) {
        case MigrationCategory::appData: return "externaldrive.fill";
        case MigrationCategory::tools: return "wrench.and.screwdriver.fill";
        case MigrationCategory::directories: return "folder.fill";
        case MigrationCategory::apps: break;
    }
    return "app.fill";
}

std::string categoryTitle(MigrationCategory category) {
    switch (category) {
        case MigrationCategory::appData: return textKey("应用数据");
        case MigrationCategory::tools: return textKey("工具目录");
        case MigrationCategory::directories: return textKey("目录迁移");
        case MigrationCategory::apps: break;
    }
    return textKey("应用");
}

// guardianPaused matters only for a cancelled job, where it shows a pause instead of a cross.
// Queued and running jobs have no result and get the plain circle.
std::string resultIcon(MigrationJob::Status status, bool guardianPaused) {
    using S = MigrationJob::Status;
    switch (status) {
        case S::completed: return "checkmark.circle";
        case S::attention: return "exclamationmark.circle.fill";
        case S::cancelled: return guardianPaused ? "pause.circle" : "xmark.circle";
        case S::incomplete: return "archivebox";
        case S::queued:
        case S::running: break;
    }
    return "circle";
}

QLocale formattingLocale() {
    // QLocale names join their parts with an underscore, so "zh-Hans" is handed over as "zh_Hans".
    return QLocale(QString::fromStdString(LanguageManager::shared().formattingLocale()).replace('-', '_'));
}

QString percentText(double fraction, const QLocale& locale) {
    // Rounded to the nearest whole: 0.426 gives 43 followed by the locale's percent sign.
    return locale.toString(std::round(fraction * 100), 'f', 0) + locale.percent();
}

QString startTimeText(const QDateTime& start, const QLocale& locale) {
    const QString shortFormat = locale.timeFormat(QLocale::ShortFormat);
    // The short format serves only to learn whether the locale splits the day into halves, since
    // it may lack the seconds. 15:04:05 is then written as 3:04:05 with the marker, otherwise as
    // 15:04:05.
    const bool dayHalves = shortFormat.contains(QLatin1String("AP"), Qt::CaseInsensitive) ||
                           shortFormat.contains(QLatin1Char('a'));
    return locale.toString(start.time(), dayHalves ? QStringLiteral("h:mm:ss AP") : QStringLiteral("HH:mm:ss"));
}

QString startDateTimeText(const QDateTime& start, const QLocale& locale) {
    return locale.toString(start.date(), QLocale::ShortFormat) + QLatin1Char(' ') + startTimeText(start, locale);
}

QDateTime toDateTime(MigrationJob::Clock::time_point point) {
    // Parts below a millisecond are dropped. The count is handed to Qt as milliseconds since 1970,
    // so the job's clock has to count from that epoch.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

}  // namespace moorwick::task_presentation
