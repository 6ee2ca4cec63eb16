#include "ui/kit/AppTypography.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/LocalizationBundle.hpp"

#include <QApplication>

#include <string>

namespace moorwick {

namespace {
// Thai draws with hairline strokes that, at the smallest caption size, never
// reach the text's full colour: its captions start a size up.
bool hairlineInterfaceScript() {
    std::string code = LanguageManager::shared().language();
    if (code == LanguageManager::systemLanguage)
        code = LanguageManager::effectiveLanguageCode(code, LocalizationBundle::main());
    return code == "th";
}
}  // namespace

bool interfaceScriptHasHairlines() { return hairlineInterfaceScript(); }

QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QApplication::font();
    if (size < 11 && hairlineInterfaceScript()) size = 11;
    font.setPixelSize(static_cast<int>(size + 0.5));
    font.setWeight(weight);
    return font;
}

namespace AppDialogTypography {
QFont title() { return systemFont(14, QFont::DemiBold); }
QFont body() { return systemFont(13, QFont::Normal); }
}  // namespace AppDialogTypography

}  // namespace moorwick
