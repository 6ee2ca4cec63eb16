#pragma once
// How the task views write a job: its shown title, its running time, the
// icon of its application or category, its start time and the symbol of
// its result. Plain functions over the job's values, no widgets.
#include "tasks/MigrationJob.hpp"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>
#include <set>
#include <string>

namespace moorwick::task_presentation {

// A job's title without a leading "正在" (the views show what the job is,
// not that it runs).
std::string displayTitle(const std::string& title);
// Running time: "m:ss" below an hour, "h:mm:ss" from an hour on (hours are
// not limited to a day). Negative, not-a-number and infinite times count as 0.
std::string taskDuration(double seconds);
// The application the job concerns: of the claimed paths in ascending order
// the first whose extension is "app" in any case; only for application and
// application-data jobs.
std::optional<std::string> appIconPath(MigrationCategory category, const std::set<std::string>& paths);
// The symbol of a job without an application icon, by category.
std::string categorySymbol(MigrationCategory category);
// The source text of a category's screen ("应用", "应用数据"...).
std::string categoryTitle(MigrationCategory category);
// The symbol of a finished job's result.
std::string resultIcon(MigrationJob::Status status, bool guardianPaused);

// The locale the interface formats numbers and times with.
QLocale formattingLocale();
// A fraction as a whole percentage ("42%"); not clamped.
QString percentText(double fraction, const QLocale& locale);
// Hour, minute and second, with the day-half marker where the locale uses one.
QString startTimeText(const QDateTime& start, const QLocale& locale);
// The start date and time for the tooltip: numeric date, standard time.
QString startDateTimeText(const QDateTime& start, const QLocale& locale);
QDateTime toDateTime(MigrationJob::Clock::time_point point);

}  // namespace moorwick::task_presentation
