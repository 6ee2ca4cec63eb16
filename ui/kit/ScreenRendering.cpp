/*
 * Puts a catalogued screen on show and examines its widget tree for texts that are cut off or too
 * faint. EntryLanguage sets the shared language state, show builds and settles the widget, capture
 * turns it into an image, and the two checks walk its descendants and return one sentence per
 * finding. clippedTexts compares geometry with size hints, so it needs settled layouts but no
 * picture. lowContrastTexts looks up pixels by widget position, so its image must show the same
 * widget in the same size and state.
 */
#include "ui/kit/ScreenRendering.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/SystemLanguages.hpp"

#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/PaintedTextFit.hpp"
#include "ui/kit/StyledButton.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace moorwick::screen_rendering {
namespace {

bool insideScrollArea(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (qobject_cast<const QScrollArea*>(p)) return true;
    return false;
}

bool shownWithin(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        // A child whose parent is hidden does not report itself as hidden, hence the walk up
        // through the ancestors.
        if (p->isHidden()) return false;
        if (p == top) return true;
    }
    return true;
}

std::string describeWidget(const QWidget* w, const QString& text) {
    QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    return (name + QStringLiteral(" \"") + text.left(60) + QStringLiteral("\"")).toStdString();
}

double luminance(const QColor& c) {
    // Undoes the sRGB transfer curve, because the weights below apply to linear light; black comes
    // out as 0 and white as 1.
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The part of `w` that shows within `top`: its rectangle cut by every ancestor's.
QRect visibleRect(const QWidget* w, const QRect& local, const QWidget* top) {
    QRect r(w->mapTo(top, local.topLeft()), local.size());
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        r &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
    // A label 300 wide at x 0 in a viewport 200 wide keeps x 0 to 199. Without any overlap the
    // result is empty, with width and height 0.
    return r & top->rect();
}

// Whether something drawn above `w` (an overlay, a scrim) hides its middle.
bool covered(const QWidget* w, const QRect& area, QWidget* top) {
    const QWidget* found = top->childAt(area.center());
    if (!found) return false;
    // childAt answers the deepest child at that point, so a hit on the widget's own child or on a
    // container around it does not count as covering; a widget from another branch does.
    return !(found == w || w->isAncestorOf(found) || found->isAncestorOf(w));
}

// The text of a widget and the part of it where that text is drawn, or none.
std::optional<std::pair<QString, QRect>> drawnText(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty() || !label->pixmap().isNull()) return std::nullopt;
        return std::pair{label->text(), label->contentsRect()};
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (button->text().isEmpty()) return std::nullopt;
        return std::pair{button->text(), button->rect()};
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        const QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
        // The other echo modes may draw a mask or nothing in place of the text.
        if (text.isEmpty() || edit->echoMode() != QLineEdit::Normal) return std::nullopt;
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->contentsRect();
        // The style takes this width off each side of the rectangle, so a frameless field passes
        // 0.
        option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        return std::pair{text, edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit)};
    }
    return std::nullopt;
}

}  // namespace

EntryLanguage::EntryLanguage(const ScreenEntry& entry, const std::string& code)
    : code_(code), followsSystem_(entry.followsSystemLanguage) {
    if (!followsSystem_) {
        LanguageManager::shared().setLanguage(code_);
        return;
    }
    std::string locale = code_;
    // "en-GB" becomes "en_GB", the form locale names use.
    std::replace(locale.begin(), locale.end(), '-', '_');
    // The override has to stand before the system's language is chosen, so that this choice
    // resolves to `code_`.
    SystemLanguages::setOverride(SystemLanguages::Override{{code_}, locale});
    LanguageManager::shared().setLanguage(LanguageManager::systemLanguage);
}

EntryLanguage::~EntryLanguage() {
    if (!followsSystem_) return;
    // The language is chosen by its code while the override still stands, so that dropping the
    // override afterwards does not bring back the real system's languages.
    LanguageManager::shared().setLanguage(code_);
    SystemLanguages::setOverride(std::nullopt);
}

double contrastRatio(const QColor& a, const QColor& b) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    // Black and white give 1.05 / 0.05 = 21 and equal colours give 1; the swap above makes the
    // order of the arguments irrelevant.
    return (la + 0.05) / (lb + 0.05);
}

std::vector<std::string> lowContrastTexts(QWidget* top, const QImage& picture) {
    std::vector<std::string> out;
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    // Widget coordinates are logical while the image may hold device pixels: an image 800 wide of
    // a widget 400 wide gives 2.
    const double scale = top->width() > 0 ? double(image.width()) / top->width() : 1.0;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!shownWithin(w, top) || !w->isEnabled() || w->width() <= 0) continue;
        auto text = drawnText(w);
        if (!text) continue;
        const QRect area = visibleRect(w, text->second, top);
        // A text that a scrolling edge cuts through shows less than a line of
        // it: it is scrolled away, not faint.
        const int line = std::min(w->fontMetrics().height(), text->second.height());
        // A label 10 high with a font 16 high has to show just 10 rows to be judged, but areas
        // under 4 in either direction are passed over.
        if (area.width() < 4 || area.height() < std::max(4, line) || covered(w, area, top)) continue;
        // QRect's right and bottom are inclusive, hence the + 1 before scaling and the - 1 after:
        // x 10 to 14 at scale 2 becomes 20 to 29, ten pixels for five.
        const QRect pixels(QPoint(int(area.left() * scale), int(area.top() * scale)),
                           QPoint(int((area.right() + 1) * scale) - 1, int((area.bottom() + 1) * scale) - 1));
        std::unordered_map<QRgb, int> counts;
        for (int y = pixels.top(); y <= pixels.bottom() && y < image.height(); ++y)
            for (int x = pixels.left(); x <= pixels.right() && x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
        // One single colour means that nothing stands out from the background, so there is no
        // ratio to compute.
        if (counts.size() < 2) {
            out.push_back(describeWidget(w, text->first) + " cannot be seen at all");
            continue;
        }
        QRgb background = 0;
        int most = -1;
        for (const auto& [colour, n] : counts)
            if (n > most) most = n, background = colour;
        double best = 1.0;
        // Smoothed glyph edges are blends of text and background, so the largest ratio comes from
        // the pixels nearest the full text colour.
        for (const auto& [colour, n] : counts) best = std::max(best, contrastRatio(QColor(colour), QColor(background)));
        if (best < minimumTextContrast)
            out.push_back(describeWidget(w, text->first) + " has a contrast of " + QString::number(best, 'f', 2).toStdString() +
                          ":1 against " + QColor(background).name().toStdString());
    }
    return out;
}

void settleLayouts() {
    // Each enclosing layout asks to run on the next pass of the event loop:
    // a deeply nested window needs several passes.
    for (int i = 0; i < 12; ++i) {
        // Timers and other pending handlers run in these passes too, so a screen's own code may
        // change it during the call.
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

QWidget* show(const ScreenEntry& entry) {
    applyInterfaceLanguage();
    QWidget* widget = entry.build();
    // Set before showing, so that the first layout already runs in the reading direction; children
    // without a direction of their own inherit it.
    widget->setLayoutDirection(interfaceLayoutDirection());
    widget->show();
    settleLayouts();
    // The hook may change texts or sizes, so the layouts are settled a second time before the
    // caller measures anything.
    if (entry.afterShow) {
        entry.afterShow(widget);
        settleLayouts();
    }
    return widget;
}

QImage capture(QWidget* widget) {
    // grab renders at the widget's device pixel ratio, so the image can be larger than the
    // widget's logical size.
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    return image.convertToFormat(QImage::Format_RGB888);
}

std::vector<std::string> clippedTexts(QWidget* top) {
    std::vector<std::string> out;
    const QRect window = top->rect();
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!shownWithin(w, top) || w->width() <= 0) continue;
        // Skips the check against the window's edges as well, not just the one for cut texts.
        if (w->property("elidesText").toBool()) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
            if (label->wordWrap()) {
                // The height is asked for at the label's present width, since wrapping decides the
                // number of lines; one pixel of slack absorbs rounding.
                if (label->heightForWidth(label->width()) > label->height() + 1)
                    out.push_back(describeWidget(label, label->text()) + " is cut at the bottom");
            } else if (label->sizeHint().width() > label->width() + 1 || label->sizeHint().height() > label->height() + 1) {
                out.push_back(describeWidget(label, label->text()) + " is cut off");
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            // A styled button's hint holds room beside the title it may give up.
            const auto* styled = dynamic_cast<const StyledButton*>(button);
            // A bordered StyledButton with a title 60 wide hints at least 60 + 2 x 14 = 88, yet it
            // may shrink to the plain push button's hint, which minimumSizeHint returns.
            const int needed = styled ? styled->minimumSizeHint().width() : button->sizeHint().width();
            if (!button->text().isEmpty() && needed > button->width() + 1)
                out.push_back(describeWidget(button, button->text()) + " is narrower than its title");
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
            // Rows drawn by a delegate hold their texts in no widget of their own.
            if (const auto* fit = dynamic_cast<const PaintedTextFit*>(view->itemDelegate())) {
                for (int row = 0; row < view->model()->rowCount(); ++row) {
                    const QModelIndex index = view->model()->index(row, 0);
                    const QRect rect = view->visualRect(index);
                    // A row the view gives no place, such as a hidden one, has no rectangle to
                    // measure its texts against.
                    if (rect.isEmpty()) continue;
                    for (const QString& text : fit->cutTexts(rect, index))
                        out.push_back(describeWidget(view, text) + " is cut where its row draws it");
                }
            }
        }
        if (!insideScrollArea(w, top)) {
            QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
            // Content of a scroll area may reach past the window, so it is exempt. For others, a
            // window 400 wide accepts x from -1 to 400.
            if (!window.adjusted(-1, -1, 1, 1).contains(r))
                out.push_back(describeWidget(w, QString()) + " lies outside its window");
        }
    }
    return out;
}

}  // namespace moorwick::screen_rendering
