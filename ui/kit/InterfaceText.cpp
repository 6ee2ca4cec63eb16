#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/IsolatedValue.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/OneLineText.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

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

bool applyInterfaceLanguage() {
    applyInterfaceLayoutDirection();
    // One translator for the whole run, replaced on every change: Qt's
    // widgets hear of the new table by the language change event its
    // installation sends, and retranslate themselves.
    static std::unique_ptr<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    std::string code = LanguageManager::effectiveLanguageCode(LanguageManager::shared().language(), LocalizationBundle::main());
    // The two renderings of our own stand on English and Simplified Chinese.
    if (code == "br") code = "en";
    if (code == "zh-martian") code = "zh-Hans";
    // Qt's own texts are English already.
    if (code.empty() || code == "en" || code.rfind("en-", 0) == 0 || code.rfind("en_", 0) == 0) return false;
    auto translator = std::make_unique<QTranslator>();
    // The locale's own fallbacks find "zh_CN" for "zh-Hans", "zh_TW" for
    // "zh-Hant" and "de" for "de-CH".
    if (!translator->load(QLocale(QString::fromStdString(code)), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    installed = std::move(translator);
    return true;
}

QString displayedPath(const QString& path) { return displayedValue(path.toStdString()); }

QString displayedValue(const std::string& value) {
    // Asked of the language, not of the application: a view may set its
    // texts while the language changes, before the application turns round.
    // An isolate keeps both of its ends through a cut in the middle, as a
    // shortened path is cut.
    return QString::fromStdString(isolatedValue(oneLineText(value)));
}

}  // namespace moorwick
