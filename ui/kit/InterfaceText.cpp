#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"

#include <QGuiApplication>

namespace moorwick {

QString localizedText(const char* source) { return QString::fromStdString(localized(source)); }
QString localizedText(const std::string& source) { return QString::fromStdString(localized(source)); }

QString localizedTextFormat(const char* source, const std::vector<std::string>& arguments) {
    return QString::fromStdString(localizedFormat(source, arguments));
}

Qt::LayoutDirection interfaceLayoutDirection() {
    return LanguageManager::shared().layoutDirection() == LayoutDirection::rightToLeft ? Qt::RightToLeft
                                                                                       : Qt::LeftToRight;
}

void applyInterfaceLayoutDirection() { QGuiApplication::setLayoutDirection(interfaceLayoutDirection()); }

QString displayedPath(const QString& path) {
    // Asked of the language, not of the application: a view may set its
    // texts while the language changes, before the application turns round.
    // Left-to-right marks rather than an isolate: a path cut in the middle
    // keeps both of its ends, so both marks survive the elision.
    if (path.isEmpty() || interfaceLayoutDirection() != Qt::RightToLeft) return path;
    const QChar mark(0x200E);
    return mark + path + mark;
}

}  // namespace moorwick
