/*
 * Shows the interface language as a flag and a name on a painted pill and offers the other
 * languages in an instant popup menu. The constructor fills the menu from the catalog's three
 * lists and observes the operation state. A pick goes through choose_, deferred to the main
 * thread, while the operation state's changes come back as refresh(). That method reads the
 * language anew, sets the text and disables the pill while an operation runs; sizeHint() and
 * paintEvent() both work from that text.
 */
#include "ui/onboarding/LanguageSwitcher.hpp"

#include "core/l10n/AppLanguageCatalog.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace moorwick {

// The catalog decides what is a language: a code it has no option for gets the globe here and the
// "Auto" name in currentLanguageName(), so the two stay in step.
std::string LanguageSwitcher::currentLanguageFlag(const std::string& code) {
    const auto option = AppLanguageCatalog::option(code);
    return option ? option->flag : "\xF0\x9F\x8C\x90";  // U+1F310, the globe
}

std::string LanguageSwitcher::currentLanguageName(const std::string& code) {
    const auto option = AppLanguageCatalog::option(code);
    if (!option) return localized("Auto");
    return option->menuName();
}

LanguageSwitcher::LanguageSwitcher(AppOperationState* operations, std::function<void(const std::string&)> choose,
                                   QWidget* parent)
    : QToolButton(parent), operations_(operations ? operations : &AppOperationState::shared()),
      choose_(std::move(choose)) {
    // An empty function would throw when called, so choose_ is filled before an action can reach
    // it.
    if (!choose_) choose_ = [](const std::string& code) { LanguageManager::shared().setLanguage(code); };
    setPopupMode(QToolButton::InstantPopup);
    setCursor(Qt::PointingHandCursor);
    setFont(systemFont(12));
    auto* menu = new QMenu(this);
    auto pick = [this](const std::string& code) {
        // The menu closes first: a new language may rebuild the window around this button.
        QPointer<LanguageSwitcher> self(this);
        runOnMainThread([self, code] {
            if (self) self->choose_(code);
        });
    };
    menu->addAction(localizedText("跟随系统 (System)"), this, [pick] { pick(LanguageManager::systemLanguage); });
    auto add = [&](const AppLanguageOption& option) {
        // The action outlives the loop, so it holds its own copy of the code and of pick, not a
        // reference to the option.
        menu->addAction(QString::fromStdString(option.flag + " " + option.menuName()),
                        this, [pick, code = option.code] { pick(code); });
    };
    for (const auto& option : AppLanguageCatalog::primaryLanguages()) add(option);
    menu->addSeparator();
    menu->addSection(localizedText("AI Translated"));
    for (const auto& option : AppLanguageCatalog::aiTranslatedLanguages()) add(option);
    menu->addSection(localizedText("文字转写"));
    for (const auto& option : AppLanguageCatalog::renderedLanguages()) add(option);
    setMenu(menu);
    QPointer<LanguageSwitcher> self(this);
    // The guarded pointer is checked when the deferred call runs, since the button may be gone by
    // then.
    observer_ = operations_->addObserver([self] {
        runOnMainThread([self] {
            if (self) self->refresh();
        });
    });
    refresh();
}

// The operation state is not owned and must outlive the button, as it is still called here.
LanguageSwitcher::~LanguageSwitcher() { operations_->removeObserver(observer_); }

// The label follows LanguageManager, not the picked code, so a custom choose_ changes it only by
// setting the language there.
void LanguageSwitcher::refresh() {
    const std::string code = LanguageManager::shared().language();
    setText(QString::fromStdString(currentLanguageFlag(code) + " " + currentLanguageName(code)));
    setAccessibleName(text());
    setEnabled(!operations_->isBusy());
    // sizeHint() measures the text, so layouts have to ask for it again after a change.
    updateGeometry();
    update();
}

QSize LanguageSwitcher::sizeHint() const {
    const QFontMetrics metrics(font());
    // A text 50 wide in a font 15 high asks for 74 × 27.
    return {metrics.horizontalAdvance(text()) + 20 + 4, metrics.height() + 12};
}

void LanguageSwitcher::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The larger inset at the bottom leaves room for the shadow, drawn one point lower. A height
    // of 27 gives a pill 25 high with corners of 12.5.
    const QRectF pill = QRectF(rect()).adjusted(1, 0.5, -1, -1.5);
    QPainterPath shape;
    shape.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.fillPath(shape.translated(0, 1), QColor(0, 0, 0, 13));
    const bool dark = appearanceOf(this) == Appearance::dark;
    p.fillPath(shape, dark ? QColor(58, 58, 60, 235) : QColor(255, 255, 255, 235));
    QColor stroke = SystemColors::primary().resolve(this);
    stroke.setAlphaF(0.1);
    p.setPen(QPen(stroke, 1));
    p.drawPath(shape);
    QColor textColor = SystemColors::primaryLabel().resolve(this);
    if (!isEnabled()) textColor.setAlphaF(0.4);
    p.setPen(textColor);
    p.setFont(font());
    p.drawText(pill, Qt::AlignCenter, text());
}

}  // namespace moorwick
