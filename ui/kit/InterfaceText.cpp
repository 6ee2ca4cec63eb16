#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/IsolatedValue.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"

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

QString displayedPath(const QString& path) { return displayedValue(path.toStdString()); }

QString displayedValue(const std::string& value) {
    // Asked of the language, not of the application: a view may set its
    // texts while the language changes, before the application turns round.
    // An isolate keeps both of its ends through a cut in the middle, as a
    // shortened path is cut.
    return QString::fromStdString(isolatedValue(oneLineText(value)));
}

}  // namespace moorwick
